// Repositories as people have them: shallow and partial clones, linked worktrees, submodules,
// repositories in a newer object format, and the configurations that change how git keeps its
// index. git is the oracle: every fixture is made with the git CLI and compared with what git
// itself prints on the same repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/git2.h"
#include "core/history.h"
#include "core/session.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;
using testing::TestRepo;
using testing::must_open;
using Lines = std::vector<std::string>;

Lines lines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// git -C dir ARGS, failing the test when git fails.
std::string git_in(const fs::path& dir, const std::vector<std::string>& args, std::string_view input = {}) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = testing::run_command(argv, {}, input);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "git" << cmd << " failed (" << r.exit_code << "): " << r.err;
  }
  return r.out;
}

std::vector<Commit> load_ok(const fs::path& dir) {
  auto repo = git2::discover(dir);
  EXPECT_TRUE(repo.ok());
  if (!repo.ok()) return {};
  auto commits = history::load(repo->get(), 32768, {});
  EXPECT_TRUE(commits.ok()) << (commits.ok() ? "" : commits.error().text());
  return commits.ok() ? *commits : std::vector<Commit>{};
}

// "<id> <parent ids>" per commit, recovered from the rows as varnel-log prints them: each outgoing
// lane is answered by the next row below whose node sits there with an incoming edge.
Lines walked(const std::vector<Commit>& commits) {
  Lines out;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    std::string line = commits[i].id.hex();
    for (std::uint32_t lane : commits[i].row.outgoing) {
      for (std::size_t j = i + 1; j < commits.size(); ++j) {
        if (commits[j].row.lane == lane && commits[j].row.has_incoming) {
          line += " " + commits[j].id.hex();
          break;
        }
      }
    }
    out.push_back(line);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Shallow clones

// Sixty commits on main with a two-commit side branch merged every tenth commit, an unmerged
// topic branch and a tag; committer times one minute apart.
struct MergyHistory {
  TestRepo repo;
  MergyHistory() {
    for (int i = 1; i <= 60; ++i) {
      const std::string n = std::to_string(i);
      if (i % 10 == 0) {
        repo.git({"switch", "--quiet", "-c", "side" + n, "HEAD~3"});
        repo.commit_files("side " + n + " a", {{"side/" + n + ".txt", "a\n"}});
        repo.commit_files("side " + n + " b", {{"side/" + n + ".txt", "b\n"}});
        repo.git({"switch", "--quiet", "main"});
        repo.git({"merge", "--quiet", "--no-ff", "--no-commit", "side" + n});
        repo.commit("merge side " + n);
      } else {
        repo.commit_files("main " + n, {{"f" + std::to_string(i % 7) + ".txt", n + "\n"}, {"count", n + "\n"}});
      }
      if (i == 45) repo.git({"tag", "-a", "-m", "t", "v45"});
    }
    repo.git({"switch", "--quiet", "-c", "topic", "HEAD~5"});
    repo.commit_files("topic work", {{"topic.txt", "t\n"}});
    repo.git({"switch", "--quiet", "main"});
  }
  std::string url() const { return "file://" + repo.dir().string(); }
};

// The history takes a few seconds to build: every shallow clone test clones the same one.
class ShallowClone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { source_ = new MergyHistory(); }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static const MergyHistory& source() { return *source_; }

 private:
  static inline MergyHistory* source_ = nullptr;
};

TEST_F(ShallowClone, WalkOrderAndParentsAreGits) {
  struct Case {
    const char* name;
    std::vector<std::string> clone;   // extra clone arguments
    std::vector<std::string> deepen;  // a later fetch in the clone, if any
  };
  const Case cases[] = {
      {"depth 1", {"--depth", "1"}, {}},
      {"depth 2", {"--depth", "2"}, {}},
      {"depth 50", {"--depth", "50"}, {}},
      {"depth 2 of every branch", {"--depth", "2", "--no-single-branch"}, {}},
      {"depth 1 deepened by 12", {"--depth", "1"}, {"fetch", "--quiet", "--deepen", "12"}},
      // Committer times run from 1700000060 by one minute; this cuts through the merges.
      {"shallow since", {"--shallow-since", "@1700003000", "--no-single-branch"}, {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path clone = tmp.path() / "clone";
    std::vector<std::string> args{"clone", "--quiet"};
    args.insert(args.end(), c.clone.begin(), c.clone.end());
    args.push_back(source().url());
    args.push_back(clone.string());
    git_in(tmp.path(), args);
    if (!c.deepen.empty()) git_in(clone, c.deepen);
    ASSERT_TRUE(fs::exists(clone / ".git" / "shallow")) << c.name;  // the case really is shallow

    const auto commits = load_ok(clone);
    const Lines expected = lines(git_in(clone, {"log", "--all", "--date-order", "--format=%H %P"}));
    EXPECT_EQ(walked(commits), expected) << c.name;

    // The session shows the count, never an error, and a cut-off commit diffs against nothing.
    Session s = must_open(clone);
    EXPECT_EQ(s.message, std::to_string(expected.size()) + (expected.size() == 1 ? " commit" : " commits")) << c.name;
    const std::string cut = lines(git_in(clone, {"rev-list", "--all", "--max-parents=0"})).front();
    const auto it = std::find_if(s.commits.begin(), s.commits.end(), [&](const Commit& k) { return k.id.hex() == cut; });
    ASSERT_NE(it, s.commits.end()) << c.name;
    s.select(Selection::commit(static_cast<std::size_t>(it - s.commits.begin())));
    Lines files;
    for (const FileChange& f : s.commit_files) {
      EXPECT_EQ(f.kind, ChangeKind::Added) << c.name << ": " << f.path;
      files.push_back(f.path);
    }
    EXPECT_EQ(files, lines(git_in(clone, {"show", "--format=", "--name-only", cut}))) << c.name;
    // The details still name the parents the commit object records.
    Lines recorded;
    for (const std::string& line : lines(git_in(clone, {"cat-file", "commit", cut})))
      if (line.starts_with("parent ")) recorded.push_back(line.substr(7, 8));
    ASSERT_TRUE(s.details.has_value()) << c.name;
    EXPECT_EQ(s.details->parents, recorded) << c.name;
    EXPECT_FALSE(recorded.empty()) << c.name;
  }
}

TEST_F(ShallowClone, PathLimitTreatsTheCutOffCommitAsARoot) {
  TempDir tmp;
  const fs::path clone = tmp.path() / "clone";
  // The topic branch has no merges near its tip, where git's simplification and ours differ.
  git_in(tmp.path(), {"clone", "--quiet", "--depth", "3", "--branch", "topic", source().url(), clone.string()});
  auto repo = git2::discover(clone);
  ASSERT_TRUE(repo.ok());
  for (const std::string& path : {std::string("count"), std::string("topic.txt"), std::string("f3.txt")}) {
    auto commits = history::load(repo->get(), 32768, Paths::from_list({path}));
    ASSERT_TRUE(commits.ok()) << commits.error().text();
    // git keeps the cut-off commit when the path exists in its tree, as it does for any root.
    EXPECT_EQ(walked(*commits), lines(git_in(clone, {"log", "--all", "--date-order", "--format=%H %P", "--parents",
                                                     "--", path})))
        << path;
  }
}

TEST_F(ShallowClone, ALinkedWorktreeReadsItsRepositorysShallowFile) {
  TempDir tmp;
  const fs::path clone = tmp.path() / "clone";
  const fs::path linked = tmp.path() / "linked";
  git_in(tmp.path(), {"clone", "--quiet", "--depth", "2", "--no-single-branch", source().url(), clone.string()});
  git_in(clone, {"worktree", "add", "--quiet", linked.string(), "origin/topic"});
  Session s = must_open(linked);
  EXPECT_EQ(walked(s.commits), lines(git_in(linked, {"log", "--all", "--date-order", "--format=%H %P"})));
  EXPECT_EQ(s.message, std::to_string(s.commits.size()) + " commits");
}

// ---------------------------------------------------------------------------------------------
// Partial clones

// How many `git fetch` runs (ours, or git's own lazy ones) the trace file records.
std::size_t fetches_in(const fs::path& trace) {
  std::ifstream in(trace);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("built-in: git fetch") != std::string::npos;
  return n;
}

struct PartialSource {
  TestRepo repo;
  PartialSource() {
    repo.git({"config", "uploadpack.allowFilter", "true"});
    repo.commit_files("one", {{"src/a.txt", "a1\na2\na3\n"}, {"src/b.txt", "b\n"}, {"doc/c.txt", "c\n"}});
    repo.commit_files("two", {{"src/a.txt", "a1\nA2\na3\n"}, {"src/deep/d.txt", "d\n"}, {"doc/c.txt", "c2\n"}});
    repo.commit_files("three", {{"src/b.txt", "b\nb2\n"}, {"e.txt", "e\n"}});
    repo.git({"mv", "e.txt", "renamed.txt"});
    repo.commit("four");  // a pure rename of a blob that the clone's checkout never fetches
    repo.commit_files("five", {{"renamed.txt", "e2\n"}});
  }
};

TEST(PartialClone, HistoryDiffsAndWorkingDiffsFetchWhatIsMissingInOneRun) {
  PartialSource source;
  const std::string url = "file://" + source.repo.dir().string();
  struct Case {
    const char* filter;
    std::size_t fetches;  // runs for selecting "two": its trees (when missing), then its blobs
  };
  for (const Case& c : {Case{"blob:none", 1}, Case{"tree:0", 2}}) {
    SCOPED_TRACE(c.filter);
    TempDir tmp;
    const fs::path clone = tmp.path() / "clone";
    git_in(tmp.path(), {"clone", "--quiet", std::string("--filter=") + c.filter, url, clone.string()});
    const std::string two = lines(git_in(clone, {"rev-parse", "HEAD~3"})).front();
    ASSERT_FALSE(lines(git_in(clone, {"rev-list", "--objects", "--missing=print", "--all"})).empty());

    Session s = must_open(clone);
    EXPECT_EQ(s.message, "5 commits");
    EXPECT_EQ(walked(s.commits), lines(git_in(clone, {"log", "--all", "--date-order", "--format=%H %P"})));

    const fs::path trace = tmp.path() / "trace";
    setenv("GIT_TRACE", trace.c_str(), 1);
    s.select(Selection::commit(3));
    unsetenv("GIT_TRACE");
    EXPECT_EQ(fetches_in(trace), c.fetches);
    Lines files;
    for (const FileChange& f : s.commit_files) files.push_back(f.path);
    EXPECT_EQ(files, lines(git_in(clone, {"show", "--format=", "--name-only", two})));
    ASSERT_EQ(s.diffs.size(), 3u);
    EXPECT_EQ(s.diffs[1].label, "src/a.txt");
    ASSERT_EQ(s.diffs[1].hunks.size(), 1u);
    EXPECT_EQ(s.diffs[1].hunks[0].header, "@@ -1,3 +1,3 @@");
    EXPECT_EQ(s.diffs[1].hunks[0].lines, (std::vector<Line>{{LineKind::Context, "a1"}, {LineKind::Removed, "a2"},
                                                            {LineKind::Added, "A2"}, {LineKind::Context, "a3"}}));

    // The working-tree diff is git's, which fetches for itself.
    {
      std::ofstream f(clone / "src" / "b.txt", std::ios::binary);
      f << "b\nb2\nb3\n";
    }
    s.select(Selection::side(Side::Unstaged));
    ASSERT_EQ(s.diffs.size(), 1u);
    ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
    EXPECT_EQ(s.diffs[0].hunks[0].lines.back(), (Line{LineKind::Added, "b3"}));
  }
}

TEST(PartialClone, AnUnreachableRemoteNamesTheMissingObjectAndNothingElseFails) {
  PartialSource source;
  TempDir tmp;
  const fs::path moved = tmp.path() / "gone";
  const fs::path clone = tmp.path() / "clone";
  git_in(tmp.path(), {"clone", "--quiet", "--filter=blob:none", "file://" + source.repo.dir().string(), clone.string()});
  const std::string old_blob = lines(git_in(source.repo.dir(), {"rev-parse", "HEAD~3:src/b.txt"})).front();
  fs::rename(source.repo.dir(), moved);  // the promisor remote is no longer there

  Session s = must_open(clone);
  EXPECT_EQ(s.message, "5 commits");
  // A pure rename reads no blob, so even a missing one leaves nothing to say.
  s.select(Selection::commit(1));
  ASSERT_EQ(s.commit_files.size(), 1u);
  EXPECT_EQ(s.commit_files[0].kind, ChangeKind::Renamed);
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_TRUE(s.diffs[0].hunks.empty());
  s.select(Selection::commit(2));
  ASSERT_TRUE(s.details);
  EXPECT_EQ(s.message, "5 commits");
  ASSERT_EQ(s.commit_files.size(), 2u);
  EXPECT_EQ(s.commit_files[1].path, "src/b.txt");
  ASSERT_EQ(s.diffs.size(), 2u);
  EXPECT_EQ(s.diffs[1].hunks, (std::vector<Hunk>{Hunk{"object " + old_blob +
                                                          " is missing from this partial clone and its promisor "
                                                          "remote could not be reached; once it can be, run: git "
                                                          "cat-file -t " + old_blob,
                                                      {},
                                                      std::nullopt}}));
  fs::rename(moved, source.repo.dir());
  // Back in reach: the next selection fetches and shows git's hunks.
  s.select(Selection::commit(2));
  ASSERT_EQ(s.diffs.size(), 2u);
  ASSERT_EQ(s.diffs[1].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[1].hunks[0].lines.back(), (Line{LineKind::Added, "b2"}));
}

// ---------------------------------------------------------------------------------------------
// Linked worktrees

TEST(LinkedWorktree, EachWorktreeShowsStagesAndCommitsItsOwn) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  repo.git({"branch", "feature"});
  TempDir tmp;
  const fs::path linked = tmp.path() / "linked";
  repo.git({"worktree", "add", "--quiet", linked.string(), "feature"});
  repo.write("a.txt", "a\nmain edit\n");
  {
    std::ofstream f(linked / "b.txt", std::ios::binary);
    f << "b\nlinked edit\n";
  }

  Session main_s = must_open(repo.dir());
  Session linked_s = must_open(linked);
  ASSERT_TRUE(linked_s.workdir);
  EXPECT_TRUE(fs::equivalent(*linked_s.workdir, linked));
  for (auto [s, dir, branch] : {std::tuple<Session*, fs::path, std::string>{&main_s, repo.dir(), "main"},
                                {&linked_s, linked, "feature"}}) {
    EXPECT_EQ(s->raw_status, git_in(dir, {"status", "--porcelain=v1", "-z"})) << branch;
    EXPECT_EQ(s->branches.current, std::optional<std::string>(branch));
    EXPECT_EQ(s->branches.locals, (Lines{"feature", "main"})) << branch;  // the common repository's
    ASSERT_TRUE(s->head) << branch;
    EXPECT_EQ(s->head->hex(), lines(git_in(dir, {"rev-parse", "HEAD"})).front()) << branch;
  }
  ASSERT_EQ(linked_s.changes.unstaged.size(), 1u);
  EXPECT_EQ(linked_s.changes.unstaged[0].path, "b.txt");

  // Staging and committing act on the linked worktree's index and branch only.
  linked_s.select(Selection::side(Side::Unstaged));
  linked_s.stage(Side::Unstaged, 0);
  EXPECT_EQ(linked_s.message, "staged b.txt");
  EXPECT_EQ(git_in(linked, {"diff", "--cached", "--name-only"}), "b.txt\n");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  linked_s.commit("linked work");
  EXPECT_EQ(linked_s.message.rfind("[feature ", 0), 0u) << linked_s.message;
  EXPECT_EQ(lines(repo.git({"log", "-1", "--format=%s", "feature"})).front(), "linked work");
  EXPECT_EQ(lines(repo.git({"log", "-1", "--format=%s", "main"})).front(), "base");
  EXPECT_EQ(linked_s.commits[0].summary, "linked work");
  EXPECT_EQ(linked_s.raw_status, git_in(linked, {"status", "--porcelain=v1", "-z"}));

  // The main worktree's HEAD did not move, so its poll loads no history; its status is its own.
  main_s.poll();
  EXPECT_EQ(main_s.history_loads, 1u);
  EXPECT_EQ(main_s.raw_status, repo.git({"status", "--porcelain=v1", "-z"}));

  // A branch checked out in the other worktree: git refuses, and its words are the message.
  const CommandResult refused = repo.try_git({"switch", "--", "feature"});
  ASSERT_NE(refused.exit_code, 0);
  main_s.switch_to("feature");
  EXPECT_EQ(main_s.message, lines(refused.err).back());
  EXPECT_NE(main_s.message.find("already checked out"), std::string::npos) << main_s.message;
  EXPECT_EQ(main_s.branches.current, std::optional<std::string>("main"));
}

// ---------------------------------------------------------------------------------------------
// Submodules

TEST(Submodules, StatusDiffsAndStagingAsGitShowsThem) {
  TestRepo lib;
  const std::string first = lib.commit_files("lib one", {{"lib.txt", "1\n"}});
  const std::string second = lib.commit_files("lib two", {{"lib.txt", "2\n"}});
  TestRepo super;
  super.commit_files("base", {{"README", "r\n"}});
  for (const char* name : {"moved", "dirty", "asleep"})
    super.git({"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", lib.dir().string(), name});
  super.commit("add submodules");
  const fs::path moved = super.dir() / "moved";
  git_in(moved, {"checkout", "--quiet", first});
  {
    std::ofstream f(super.dir() / "dirty" / "lib.txt", std::ios::binary);
    f << "local edit\n";
  }
  // An uninitialised submodule: registered, its folder empty.
  super.git({"submodule", "--quiet", "deinit", "--force", "asleep"});

  Session s = must_open(super.dir());
  EXPECT_EQ(s.raw_status, super.git({"status", "--porcelain=v1", "-z"}));
  ASSERT_EQ(s.changes.unstaged.size(), 2u);  // the uninitialised one shows nothing, as in git
  EXPECT_EQ(s.changes.unstaged[0], (Entry{"dirty", "dirty", ChangeKind::Modified, {}}));
  EXPECT_EQ(s.changes.unstaged[1], (Entry{"moved", "moved", ChangeKind::Modified, {}}));

  // Their diffs are git's "Subproject commit" lines.
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.diffs.size(), 2u);
  const std::vector<Line> dirty{{LineKind::Removed, "Subproject commit " + second},
                                {LineKind::Added, "Subproject commit " + second + "-dirty"}};
  const std::vector<Line> moving{{LineKind::Removed, "Subproject commit " + second},
                                 {LineKind::Added, "Subproject commit " + first}};
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[0].hunks[0].lines, dirty);
  ASSERT_EQ(s.diffs[1].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[1].hunks[0].lines, moving);

  // Staging the moved one goes through git add: the index records the submodule's new commit.
  s.stage(Side::Unstaged, 1);
  EXPECT_EQ(s.message, "staged moved");
  EXPECT_EQ(lines(super.git({"ls-files", "-s", "moved"})).front(), "160000 " + first + " 0\tmoved");
  EXPECT_EQ(s.raw_status, super.git({"status", "--porcelain=v1", "-z"}));
  s.commit("move the submodule");
  EXPECT_EQ(s.commits[0].summary, "move the submodule");

  // The history is the superproject's alone; the commit lists the pointer as a change with no
  // lines, since a submodule entry names no blob.
  EXPECT_EQ(walked(s.commits), lines(super.git({"log", "--all", "--date-order", "--format=%H %P"})));
  s.select(Selection::commit(0));
  ASSERT_EQ(s.commit_files.size(), 1u);
  EXPECT_EQ(s.commit_files[0].path, "moved");
  EXPECT_EQ(s.commit_files[0].kind, ChangeKind::Modified);
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_TRUE(s.diffs[0].hunks.empty());
}

// ---------------------------------------------------------------------------------------------
// Configurations that change how git keeps its index and files

TEST(IndexConfigurations, StatusStagingAndCommitAsGitAddPatch) {
  struct Case {
    const char* name;
    std::string eol;  // the line end of the work tree's files
    std::vector<std::vector<std::string>> before;  // git commands before the first commit
    std::vector<std::vector<std::string>> after;   // and after it
  };
  const Case cases[] = {
      {"commit-graph", "\n", {}, {{"commit-graph", "write", "--reachable"}}},
      {"split index", "\n", {}, {{"config", "core.splitIndex", "true"}, {"update-index", "--split-index"}}},
      {"untracked cache", "\n", {}, {{"config", "core.untrackedCache", "true"}, {"update-index", "--untracked-cache"}}},
      // A hook that reports everything as possibly changed, so git still looks at every file.
      {"fsmonitor hook", "\n", {}, {{"config", "core.fsmonitor", ".git/fsmonitor-all"}}},
      {"sparse checkout", "\n", {}, {{"sparse-checkout", "set", "--cone", "dir"}}},
      {"autocrlf with CRLF files", "\r\n", {{"config", "core.autocrlf", "true"}}, {}},
  };
  auto text = [](const std::vector<std::string>& rows, const std::string& eol) {
    std::string out;
    for (const auto& r : rows) out += r + eol;
    return out;
  };
  const std::vector<std::string> base{"one", "two", "3", "4", "5", "6", "7", "8", "9", "10", "eleven", "twelve"};
  std::vector<std::string> edited = base;
  edited[1] = "TWO";
  edited[10] = "ELEVEN";
  std::vector<std::string> first_hunk = base;  // what staging only the first hunk leaves in the index
  first_hunk[1] = "TWO";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    {
      std::ofstream hook(repo.dir() / ".git" / "fsmonitor-all", std::ios::binary);
      hook << "#!/bin/sh\nprintf 'token\\0/\\0'\n";
    }
    fs::permissions(repo.dir() / ".git" / "fsmonitor-all", fs::perms::owner_all);
    for (const auto& args : c.before) repo.git(args);
    repo.commit_files("base", {{"a.txt", text(base, c.eol)}, {"b.txt", "b" + c.eol}, {"dir/c.txt", "c" + c.eol},
                               {"other/d.txt", "d" + c.eol}});
    for (const auto& args : c.after) repo.git(args);
    repo.write("a.txt", text(edited, c.eol));
    repo.write("b.txt", "b" + c.eol + "more" + c.eol);
    repo.write("new.txt", "new" + c.eol);

    Session s = must_open(repo.dir());
    EXPECT_EQ(s.raw_status, repo.git({"status", "--porcelain=v1", "-z"}));
    ASSERT_EQ(s.changes.unstaged.size(), 3u) << s.raw_status;

    // The first hunk of a.txt, as `git add -p` answering "y" then "n" stages it.
    s.select(Selection::side(Side::Unstaged));
    ASSERT_GE(s.diffs.size(), 1u);
    ASSERT_EQ(s.diffs[0].label, "a.txt");
    ASSERT_EQ(s.diffs[0].hunks.size(), 2u);
    s.apply_hunk(Side::Unstaged, *s.diffs[0].hunks[0].patch_text);
    EXPECT_EQ(s.message, "staged hunk");
    const std::string ours = repo.git({"show", ":a.txt"});
    EXPECT_EQ(ours, text(first_hunk, "\n"));
    repo.git({"reset", "--quiet"});
    repo.git({"add", "-p", "--", "a.txt"}, "y\nn\n");
    EXPECT_EQ(repo.git({"show", ":a.txt"}), ours);

    // A whole file, then the commit.
    s.reload_changes();
    const auto b = std::find_if(s.changes.unstaged.begin(), s.changes.unstaged.end(),
                                [](const Entry& e) { return e.path == "b.txt"; });
    ASSERT_NE(b, s.changes.unstaged.end());
    s.stage(Side::Unstaged, static_cast<std::size_t>(b - s.changes.unstaged.begin()));
    EXPECT_EQ(s.message, "staged b.txt");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\nb.txt\n");
    s.commit("partly");
    EXPECT_EQ(s.message.rfind("[main ", 0), 0u) << s.message;
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), text(first_hunk, "\n"));
    EXPECT_EQ(repo.git({"show", "HEAD:b.txt"}), "b\nmore\n");
    EXPECT_EQ(s.raw_status, repo.git({"status", "--porcelain=v1", "-z"}));
    EXPECT_EQ(s.commits.size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// SHA-256 repositories

TEST(Sha256Repository, OneClearLineFromAnyPlaceInIt) {
  testing::pin_git_environment();
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  const fs::path bare = tmp.path() / "bare.git";
  git_in(tmp.path(), {"init", "--quiet", "--object-format=sha256", work.string()});
  git_in(tmp.path(), {"init", "--quiet", "--bare", "--object-format=sha256", bare.string()});
  fs::create_directories(work / "sub" / "dir");
  const fs::path real = fs::canonical(tmp.path());
  const std::string work_line =
      "This repository uses SHA-256 object names, which Varnel cannot read yet: '" + (real / "work").string() + "'";
  for (const fs::path& from : {work, work / "sub" / "dir"}) {
    auto s = Session::create(from);
    ASSERT_FALSE(s.ok()) << from;
    EXPECT_EQ(s.error().text(), work_line) << from;
  }
  auto limited = Session::limited({work / "sub" / "dir" / "gone.txt"});
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text(), work_line);
  auto b = Session::create(bare);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "This repository uses SHA-256 object names, which Varnel cannot read yet: '" +
                                  (real / "bare.git").string() + "'");
  // Opened from a running session, the line shows and the repository in use stays.
  TestRepo other;
  other.commit_files("one", {{"a.txt", "a\n"}});
  Session s = must_open(other.dir());
  s.open(work);
  EXPECT_EQ(s.message, work_line);
  EXPECT_EQ(s.commits.size(), 1u);
}

}  // namespace
}  // namespace varnel
