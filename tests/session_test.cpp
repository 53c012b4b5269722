// The session's lifecycle, refresh and polling, and its rows, selection and navigation, driven
// through Session alone on throwaway repositories; git itself answers what the session should show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/session.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestRepo;
using testing::must_open;
using testing::chomp;

// "line 1\n" ... "line n\n": a new file of n lines diffs as n added lines.
std::string numbered_lines(int n, const std::string& tag = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += tag + " " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> labels(const std::vector<FileDiff>& diffs) {
  std::vector<std::string> out;
  for (const auto& d : diffs) out.push_back(d.label);
  return out;
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

std::size_t lines_in(const FileDiff& d) {
  std::size_t n = 0;
  for (const auto& h : d.hunks) n += h.lines.size();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(SessionLifecycle, CreateLoadsHistoryBranchesStatusAndMessage) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "a\n"}});
  repo.commit_files("second", {{"b.txt", "b\n"}});
  repo.git({"tag", "v1"});
  repo.git({"branch", "side"});
  repo.commit_files("third", {{"a.txt", "a2\n"}});
  repo.write("a.txt", "a3 changed\n");
  repo.write("new.txt", "n\n");
  repo.write("b.txt", "b staged\n");
  repo.git({"add", "b.txt"});

  Session s = must_open(repo.dir() / ".");
  const auto count = chomp(repo.git({"rev-list", "--count", "--all"}));
  EXPECT_EQ(s.message, count + " commits");
  ASSERT_EQ(s.commits.size(), 3u);
  EXPECT_EQ(s.commits.front().id.hex(), repo.head());
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), repo.head());
  EXPECT_EQ(s.branches.current, std::optional<std::string>("main"));
  EXPECT_EQ(s.branches.locals, (std::vector<std::string>{"main", "side"}));
  EXPECT_EQ(s.branches.tags, (std::vector<std::string>{"v1"}));
  EXPECT_EQ(s.raw_status, repo.git({"status", "--porcelain=v1", "-z"}));
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"a.txt", "new.txt"}));
  EXPECT_EQ(paths_of(s.changes.staged), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_FALSE(s.selection);
  EXPECT_FALSE(s.opened);
  EXPECT_FALSE(s.details);
  EXPECT_TRUE(s.diffs.empty());
  EXPECT_EQ(s.more_files, 0u);
  EXPECT_EQ(s.name(), repo.dir().filename().string());
  ASSERT_TRUE(s.workdir);
  EXPECT_TRUE(fs::equivalent(*s.workdir, repo.dir()));
}

TEST(SessionLifecycle, DiscoveryFailureIsReturnedByCreateAndShownByOpen) {
  TempDir outside;
  auto failed = Session::create(outside.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("Could not find a git repository"), std::string::npos)
      << failed.error().text();

  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  Session s = must_open(repo.dir());
  const auto commits_before = s.commits.size();
  s.open(outside.path());
  EXPECT_EQ(s.message, failed.error().text());
  ASSERT_TRUE(s.workdir);
  EXPECT_TRUE(fs::equivalent(*s.workdir, repo.dir()));
  EXPECT_EQ(s.commits.size(), commits_before);
  EXPECT_EQ(s.history_loads, 1u);
}

TEST(SessionLifecycle, OpenReplacesTheRepositoryDropsTheLimitAndStaleDetails) {
  TestRepo first;
  first.commit_files("one", {{"a.txt", "a\n"}});
  first.commit_files("two", {{"b.txt", "b\n"}});
  TestRepo second;
  second.commit_files("only", {{"z.txt", "z\n"}});

  auto limited = Session::limited({first.dir() / "a.txt"});
  ASSERT_TRUE(limited.ok()) << limited.error().text();
  Session& s = *limited;
  EXPECT_EQ(s.message, "1 commit touching a.txt");
  s.select(Selection::commit(0));
  ASSERT_TRUE(s.details);

  s.open(second.dir());
  ASSERT_TRUE(s.workdir);
  EXPECT_TRUE(fs::equivalent(*s.workdir, second.dir()));
  EXPECT_TRUE(s.paths.empty());
  EXPECT_EQ(s.message, "1 commit");
  ASSERT_EQ(s.commits.size(), 1u);
  EXPECT_EQ(s.commits[0].summary, "only");
  EXPECT_FALSE(s.selection);
  // Details of a commit of the first repository have no place beside the second one's history.
  EXPECT_FALSE(s.details);
  EXPECT_EQ(s.name(), second.dir().filename().string());
}

TEST(SessionLifecycle, LimitedSessionDiscoversFromAFileAndCountsTouchingCommits) {
  EXPECT_EQ(Session::limited({}).error().text(), "no path given");

  TestRepo repo;
  // Twelve commits touch a.txt or dir/, four touch neither.
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    if (i % 4 == 3)
      repo.commit_files("other " + n, {{"other.txt", n + "\n"}});
    else if (i % 2 == 0)
      repo.commit_files("a " + n, {{"a.txt", n + "\n"}});
    else
      repo.commit_files("dir " + n, {{"dir/f.txt", n + "\n"}});
  }
  const auto expected = chomp(repo.git({"rev-list", "--count", "HEAD", "--", "a.txt", "dir"}));
  ASSERT_EQ(expected, "12");

  // A file path: discovery starts from its directory.
  auto s = Session::limited({repo.dir() / "a.txt", repo.dir() / "dir"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->paths.list(), (std::vector<std::string>{"a.txt", "dir"}));
  EXPECT_EQ(s->commits.size(), 12u);
  EXPECT_EQ(s->message, "12 commits touching a.txt, dir");

  // A file in a subdirectory: discovery walks up from dir/.
  auto sub = Session::limited({repo.dir() / "dir" / "f.txt"});
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->paths.list(), (std::vector<std::string>{"dir/f.txt"}));
  EXPECT_EQ(sub->message, chomp(repo.git({"rev-list", "--count", "HEAD", "--", "dir/f.txt"})) +
                              " commits touching dir/f.txt");

  // The status is limited too.
  repo.write("other.txt", "changed outside the limit\n");
  repo.write("a.txt", "changed inside the limit\n");
  s->reload_changes();
  EXPECT_EQ(paths_of(s->changes.unstaged), (std::vector<std::string>{"a.txt"}));

  // The history of a deleted folder: discovery starts from the nearest ancestor that is left,
  // and the limit still names the gone file.
  repo.git({"rm", "--quiet", "-r", "dir"});
  repo.commit("remove dir");
  ASSERT_FALSE(fs::exists(repo.dir() / "dir"));
  auto gone = Session::limited({repo.dir() / "dir" / "f.txt"});
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  EXPECT_EQ(gone->paths.list(), (std::vector<std::string>{"dir/f.txt"}));
  EXPECT_EQ(gone->message, chomp(repo.git({"rev-list", "--count", "HEAD", "--", "dir/f.txt"})) +
                               " commits touching dir/f.txt");
  EXPECT_EQ(gone->commits.front().summary, "remove dir");

  TempDir outside;
  auto missing = Session::limited({outside.path() / "nothing.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("Could not find a git repository"), std::string::npos);
}

TEST(SessionLifecycle, BareRepositoryIsNeverRefreshedAndActionsDoNothing) {
  TestRepo source;
  source.commit_files("one", {{"a.txt", "a\n"}});
  TestRepo bare(true);
  source.git({"push", "--quiet", bare.dir().string(), "main"});

  Session s = must_open(bare.dir());
  EXPECT_FALSE(s.workdir);
  EXPECT_EQ(s.name(), "varnel");
  EXPECT_EQ(s.message, "1 commit");
  EXPECT_EQ(s.changes, Changes{});
  EXPECT_TRUE(s.raw_status.empty());
  EXPECT_TRUE(s.working_rows().empty());
  EXPECT_EQ(s.rows(), 1u);

  // Another commit arrives: polling a bare repository never reloads.
  source.commit_files("two", {{"b.txt", "b\n"}});
  source.git({"push", "--quiet", bare.dir().string(), "main"});
  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.commits.size(), 1u);

  const std::string before = s.message;
  s.select(Selection::side(Side::Unstaged));
  EXPECT_EQ(s.file_order().size(), 0u);
  s.stage(Side::Unstaged, 0);
  s.apply_hunk(Side::Unstaged, "diff --git a/a.txt b/a.txt\n");
  s.commit("message");
  s.create_branch("feature");
  s.switch_to("main");
  EXPECT_EQ(s.message, before);
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(chomp(bare.git({"for-each-ref", "--format=%(refname)", "refs/heads"})), "refs/heads/main");

  // Opened in place of a repository with a work tree, the bare one keeps none of its changes.
  source.write("dirty.txt", "x\n");
  Session t = must_open(source.dir());
  ASSERT_FALSE(t.changes.unstaged.empty());
  t.open(bare.dir());
  EXPECT_FALSE(t.workdir);
  EXPECT_EQ(t.changes, Changes{});
  EXPECT_TRUE(t.raw_status.empty());
}

TEST(SessionLifecycle, UnbornHeadStaysAbsentAndTheFirstPollDoesNotReload) {
  TestRepo repo;
  repo.write("new.txt", "n\n");
  Session s = must_open(repo.dir());
  EXPECT_FALSE(s.head);
  EXPECT_TRUE(s.commits.empty());
  EXPECT_EQ(s.message, "0 commits");
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"new.txt"}));
  EXPECT_EQ(s.changes.unstaged[0].kind, ChangeKind::Untracked);

  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_FALSE(s.head);

  // The first commit is a move of HEAD from absent to present.
  repo.commit("root");
  s.poll();
  EXPECT_EQ(s.history_loads, 2u);
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), repo.head());
  EXPECT_EQ(s.message, "1 commit");
}

TEST(SessionLifecycle, QuietPollRunsNoHistoryLoadAndKeepsEverything) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"a.txt", "a\nb\n"}});
  repo.write("a.txt", "a\nb\nc\n");
  Session s = must_open(repo.dir());
  s.select(Selection::commit(0));
  const auto diffs_before = s.diffs.size();
  ASSERT_EQ(diffs_before, 1u);
  s.message = "kept";

  for (int i = 0; i < 3; ++i) s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.selection, Selection::commit(0));
  EXPECT_EQ(s.diffs.size(), diffs_before);
  EXPECT_EQ(s.message, "kept");

  // A status change with a commit row selected re-parses the lists and leaves the commit's view.
  repo.write("b.txt", "new\n");
  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(s.selection, Selection::commit(0));
  EXPECT_EQ(s.opened, FileRef::commit(0));
  EXPECT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.message, "kept");
}

TEST(SessionLifecycle, OutsideEditIsPickedUpByPollKeepingTheSelection) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}});
  repo.write("a.txt", "a\nmore\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(labels(s.diffs), (std::vector<std::string>{"a.txt"}));

  // b.txt changes outside: the status text changes, so the lists and the open side's diffs follow.
  repo.write("b.txt", "b\nedited outside\n");
  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.raw_status, repo.git({"status", "--porcelain=v1", "-z"}));
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));
  ASSERT_EQ(labels(s.diffs), (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(s.diffs[1].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[1].hunks[0].lines.back(), (Line{LineKind::Added, "edited outside"}));

  // The focus on the second file survives a change that adds a file after it.
  s.open_file(FileRef::working(Side::Unstaged, 1));
  repo.write("c.txt", "c\nalso edited\n");
  s.poll();
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 1));
  EXPECT_EQ(labels(s.diffs), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(s.history_loads, 1u);
}

TEST(SessionLifecycle, PollAndReloadNeverWriteTheIndexButAWriteRefreshesIt) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "same\n"}});
  Session s = must_open(repo.dir());

  // Same content, older time stamp: a status that may take optional locks refreshes the stat
  // cache in the index; the poll must leave the index alone so that it never holds its lock.
  const fs::path file = repo.dir() / "a.txt";
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(5));
  const std::string index = repo.read(".git/index");
  s.poll();
  EXPECT_EQ(repo.read(".git/index"), index);
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_TRUE(s.changes.unstaged.empty());

  s.reload_changes();
  s.reload();
  EXPECT_EQ(repo.read(".git/index"), index);
  EXPECT_TRUE(s.changes.unstaged.empty());
  // One of the user's own writes (here a branch, which leaves the index's entries alone) ends
  // with a status run that may refresh it.
  s.create_branch("topic");
  EXPECT_NE(repo.read(".git/index"), index);
  EXPECT_TRUE(s.changes.unstaged.empty());
}

TEST(SessionLifecycle, PollThatEmptiesTheSelectedSideNeverWritesTheIndexNorTheMessage) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "same\n"}, {"b.txt", "b\n"}});
  repo.write("a.txt", "changed\n");
  repo.write("b.txt", "b\nstaged\n");
  repo.git({"add", "b.txt"});
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  s.message = "staged hunk";  // what the user's last action said

  // a.txt goes back to its committed content with an older stamp: the unstaged side empties, the
  // poll moves the selection to the staged row, and the status and diffs that this runs must
  // neither refresh the stale stat data into the index nor touch the message line.
  const fs::path file = repo.dir() / "a.txt";
  repo.write("a.txt", "same\n");
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(5));
  const std::string index = repo.read(".git/index");
  s.poll();
  EXPECT_EQ(s.selection, Selection::side(Side::Staged));
  EXPECT_EQ(labels(s.diffs), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(repo.read(".git/index"), index);
  EXPECT_EQ(s.message, "staged hunk");
  EXPECT_EQ(s.history_loads, 1u);
}

TEST(SessionLifecycle, NameIsTheWorkTreesLastComponentDecoded) {
  TempDir root;
  const fs::path dir = root.path() / "caf\xE9 repo";
  testing::run_command({"git", "init", "--quiet", dir.string()});
  Session s = must_open(dir);
  EXPECT_EQ(s.name(), "caf\uFFFD repo");
}

TEST(SessionLifecycle, OutsideCommitIsPickedUpByPollKeepingTheSelectedCommit) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"a.txt", "a\nb\n"}});
  Session s = must_open(repo.dir());
  s.select(Selection::commit(1));
  ASSERT_TRUE(s.details);
  const Details shown = *s.details;

  repo.git({"branch", "outside"});  // not seen until the next full reload
  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.branches.locals, (std::vector<std::string>{"main"}));

  repo.commit_files("three", {{"c.txt", "c\n"}});
  s.poll();
  EXPECT_EQ(s.history_loads, 2u);
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), repo.head());
  EXPECT_EQ(s.commits.size(), 3u);
  EXPECT_EQ(s.message, "3 commits");
  EXPECT_EQ(s.branches.locals, (std::vector<std::string>{"main", "outside"}));
  // The selected commit is still listed, one row down: it stays selected, details and all.
  EXPECT_EQ(s.selection, Selection::commit(2));
  EXPECT_EQ(s.opened, FileRef::commit(0));
  EXPECT_FALSE(s.commit_files.empty());
  EXPECT_FALSE(s.diffs.empty());
  ASSERT_TRUE(s.details);
  EXPECT_EQ(*s.details, shown);
  // Nothing moved since: the next poll is quiet again.
  s.poll();
  EXPECT_EQ(s.history_loads, 2u);
}

TEST(SessionLifecycle, FailedHistoryLoadShowsItsErrorInsteadOfTheCount) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.git({"switch", "--quiet", "--create", "broken"});
  const std::string lost = repo.commit_files("lost parent", {{"b.txt", "b\n"}});
  repo.commit_files("tip", {{"b.txt", "b2\n"}});
  repo.git({"switch", "--quiet", "main"});
  repo.remove(".git/objects/" + lost.substr(0, 2) + "/" + lost.substr(2));
  repo.write("a.txt", "a\nchanged\n");

  Session s = must_open(repo.dir());
  EXPECT_TRUE(s.commits.empty());
  EXPECT_NE(s.message.find(lost), std::string::npos) << s.message;
  EXPECT_EQ(s.message.find("commits"), std::string::npos) << s.message;
  // Branches and status still loaded.
  EXPECT_EQ(s.branches.locals, (std::vector<std::string>{"broken", "main"}));
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"a.txt"}));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), repo.head());
}

TEST(SessionLifecycle, FailingStatusEmptiesTheListsAndShowsGitsError) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.write("a.txt", "changed\n");
  Session s = must_open(repo.dir());
  ASSERT_FALSE(s.changes.unstaged.empty());

  // A corrupt index makes git status fail; the session shows git's own text.
  repo.write(".git/index", "not an index");
  const auto expected = repo.try_git({"status", "--porcelain=v1", "-z"});
  ASSERT_NE(expected.exit_code, 0);
  s.reload_changes();
  EXPECT_EQ(s.changes, Changes{});
  EXPECT_EQ(s.raw_status, "");
  EXPECT_FALSE(s.message.empty());
  EXPECT_NE(expected.err.find(s.message), std::string::npos) << s.message;

  // A full reload shows the error instead of the commit count; a poll never shows it.
  s.reload();
  EXPECT_NE(expected.err.find(s.message), std::string::npos) << s.message;
  s.message = "quiet";
  s.poll();
  EXPECT_EQ(s.message, "quiet");
}

// ---------------------------------------------------------------------------------------------
// Rows and selection

TEST(SessionRows, WorkingRowsComeFirstThenCommits) {
  TestRepo repo;
  for (int i = 0; i < 10; ++i) repo.commit_files("c" + std::to_string(i), {{"f.txt", std::to_string(i) + "\n"}});
  repo.write("u1.txt", "u\n");
  repo.write("f.txt", "changed\n");
  repo.write("s.txt", "s\n");
  repo.git({"add", "s.txt"});
  Session s = must_open(repo.dir());

  EXPECT_EQ(s.working_rows(), (std::vector<Side>{Side::Unstaged, Side::Staged}));
  EXPECT_EQ(s.rows(), 12u);
  EXPECT_EQ(s.selection_at(0), Selection::side(Side::Unstaged));
  EXPECT_EQ(s.selection_at(1), Selection::side(Side::Staged));
  EXPECT_EQ(s.selection_at(2), Selection::commit(0));
  EXPECT_EQ(s.selection_at(11), Selection::commit(9));
  EXPECT_EQ(s.selection_at(12), std::nullopt);
  EXPECT_EQ(s.row_of(Selection::commit(9)), 11u);
  EXPECT_EQ(s.row_of(Selection::commit(10)), std::nullopt);
  EXPECT_EQ(s.row_of(Selection::side(Side::Staged)), 1u);
  for (std::size_t r = 0; r < s.rows(); ++r) EXPECT_EQ(s.row_of(*s.selection_at(r)), r);

  // Only staged files: the staged row is row 0 and the unstaged side has no row.
  repo.git({"add", "-A"});
  s.reload_changes();
  EXPECT_EQ(s.working_rows(), (std::vector<Side>{Side::Staged}));
  EXPECT_EQ(s.selection_at(0), Selection::side(Side::Staged));
  EXPECT_EQ(s.row_of(Selection::side(Side::Unstaged)), std::nullopt);
  EXPECT_EQ(s.rows(), 11u);

  // A clean work tree: row 0 is the newest commit.
  repo.git({"reset", "--quiet", "--hard"});
  repo.git({"clean", "-fdq"});
  s.reload_changes();
  EXPECT_TRUE(s.working_rows().empty());
  EXPECT_EQ(s.selection_at(0), Selection::commit(0));
  EXPECT_EQ(s.rows(), 10u);
}

TEST(SessionRows, StepMovesOneRowAndStopsAtBothEnds) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"a.txt", "b\n"}});
  repo.write("a.txt", "dirty\n");
  Session s = must_open(repo.dir());
  ASSERT_EQ(s.rows(), 3u);

  // No selection: either direction selects row 0.
  s.step(Direction::Up);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  s.step(Direction::Up);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  s.step(Direction::Down);
  EXPECT_EQ(s.selection, Selection::commit(0));
  EXPECT_EQ(s.details->message, "two\n");
  s.step(Direction::Down);
  EXPECT_EQ(s.selection, Selection::commit(1));
  const auto files = s.commit_files;
  s.step(Direction::Down);  // past the last row: nothing changes
  EXPECT_EQ(s.selection, Selection::commit(1));
  EXPECT_EQ(s.commit_files, files);
  s.step(Direction::Up);
  EXPECT_EQ(s.selection, Selection::commit(0));

  // A reload keeps the commit selected; with nothing selected, Down selects row 0.
  s.reload();
  EXPECT_EQ(s.selection, Selection::commit(0));
  s.selection.reset();
  s.step(Direction::Down);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));

  // A selection without a row (a side that emptied) starts again at row 0.
  s.select(Selection::side(Side::Staged));
  EXPECT_EQ(s.row_of(*s.selection), std::nullopt);
  s.step(Direction::Up);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
}

TEST(SessionSelect, CommitRowLoadsDetailsFilesAndTheFirstDiff) {
  TestRepo repo;
  repo.commit_files("base", {{"keep.txt", "k\n"}, {"old.txt", numbered_lines(20)}});
  repo.write("z.txt", "zed\n");
  repo.write("a.txt", "first\nsecond\n");
  repo.git({"add", "-A"});
  repo.git({"mv", "old.txt", "new.txt"});
  repo.commit("change\n\nwith a body\n");
  Session s = must_open(repo.dir());

  s.select(Selection::commit(0));
  ASSERT_TRUE(s.details);
  const std::string raw = repo.git({"cat-file", "commit", "HEAD"});
  EXPECT_EQ(s.details->message, raw.substr(raw.find("\n\n") + 2));
  EXPECT_EQ(s.details->parents, (std::vector<std::string>{s.commits[1].id.short_hex()}));
  std::vector<std::string> files;
  for (const auto& f : s.commit_files) files.push_back(f.path);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "old.txt → new.txt", "z.txt"}));
  EXPECT_EQ(s.opened, FileRef::commit(0));
  EXPECT_EQ(s.file_order(), (std::vector<FileRef>{FileRef::commit(0), FileRef::commit(1), FileRef::commit(2)}));
  // Small files: the whole order fits in the budget.
  ASSERT_EQ(labels(s.diffs), files);
  EXPECT_EQ(s.diffs[0].kind, ChangeKind::Added);
  EXPECT_EQ(s.diffs[1].kind, ChangeKind::Renamed);
  EXPECT_EQ(s.diffs[0].file, FileRef::commit(0));
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[0].hunks[0].lines, (std::vector<Line>{{LineKind::Added, "first"}, {LineKind::Added, "second"}}));
  EXPECT_TRUE(s.diffs[1].hunks.empty());  // a pure rename has no lines
  EXPECT_EQ(s.more_files, 0u);

  // The root commit, and an index with no commit.
  s.select(Selection::commit(1));
  EXPECT_EQ(s.details->parents, std::vector<std::string>{});
  EXPECT_EQ(s.commit_files.size(), 2u);
  s.select(Selection::commit(7));
  EXPECT_EQ(s.selection, Selection::commit(7));
  EXPECT_TRUE(s.commit_files.empty());
  EXPECT_FALSE(s.opened);
  EXPECT_TRUE(s.diffs.empty());

  // A working-tree row drops the details.
  repo.write("dirty.txt", "d\n");
  s.select(Selection::side(Side::Unstaged));
  EXPECT_FALSE(s.details);
  EXPECT_TRUE(s.commit_files.empty());
}

TEST(SessionSelect, WorkingRowRunsTheStatusAgainAndOpensItsFirstFile) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a\nchanged\n");
  Session s = must_open(repo.dir());
  ASSERT_EQ(s.changes.unstaged.size(), 1u);

  // Made after the last status run, with no poll in between.
  repo.write("0-new.txt", "one\ntwo\nthree\n");
  s.select(Selection::side(Side::Unstaged));
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"0-new.txt", "a.txt"}));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));
  ASSERT_EQ(labels(s.diffs), (std::vector<std::string>{"0-new.txt", "a.txt"}));
  EXPECT_EQ(s.diffs[0].kind, ChangeKind::Untracked);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[0].hunks[0].lines.size(), 3u);
  EXPECT_FALSE(s.diffs[0].hunks[0].patch_text);
  ASSERT_EQ(s.diffs[1].hunks.size(), 1u);
  EXPECT_TRUE(s.diffs[1].hunks[0].patch_text);
  EXPECT_EQ(s.file_order(),
            (std::vector<FileRef>{FileRef::working(Side::Unstaged, 0), FileRef::working(Side::Unstaged, 1)}));

  // An empty side is selected with nothing opened.
  s.select(Selection::side(Side::Staged));
  EXPECT_EQ(s.selection, Selection::side(Side::Staged));
  EXPECT_FALSE(s.opened);
  EXPECT_TRUE(s.diffs.empty());
  EXPECT_TRUE(s.file_order().empty());
}

// ---------------------------------------------------------------------------------------------
// The line budget and file navigation

TEST(SessionDiffs, LineBudgetStopsOnceMoreThan2047LinesAreLoaded) {
  struct Case {
    const char* name;
    std::vector<int> sizes;  // lines of each new file, in path order
    std::size_t loaded;
    std::size_t more;
  };
  const Case cases[] = {
      {"a huge first file is loaded alone", {3000, 5, 5, 5}, 1, 3},
      {"eleven 300-line files", std::vector<int>(11, 300), 7, 4},
      {"exactly 2047 lines take one more file", {2047, 1, 1}, 2, 1},
      {"everything fits", {1000, 1000, 47}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.commit_files("base", {{"README", "r\n"}});
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%02zu.txt", i);
      repo.write(name, numbered_lines(c.sizes[i]));
    }
    repo.commit("files");
    Session s = must_open(repo.dir());
    s.select(Selection::commit(0));
    EXPECT_EQ(s.diffs.size(), c.loaded);
    EXPECT_EQ(s.more_files, c.more);
    EXPECT_EQ(s.diffs.size() + s.more_files, c.sizes.size());
    for (std::size_t i = 0; i < s.diffs.size(); ++i) {
      EXPECT_EQ(s.diffs[i].file, FileRef::commit(i));
      EXPECT_EQ(lines_in(s.diffs[i]), static_cast<std::size_t>(c.sizes[i]));
    }
  }
}

TEST(SessionDiffs, FilesWithoutLinesCountAsOneLineEach) {
  // Binary files and pure renames show no lines, yet each costs a read and a row: thousands of
  // them must stop at the budget like any other files, 2048 loaded and the rest counted.
  constexpr int kFiles = 2100;
  auto write_all = [](TestRepo& repo, const std::string& prefix, const std::string& content) {
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
      repo.write(name, content + std::to_string(i));
    }
  };
  {
    SCOPED_TRACE("binary files in a commit");
    TestRepo repo;
    write_all(repo, "b", std::string("bin\0", 4));
    repo.commit("binaries");
    Session s = must_open(repo.dir());
    s.select(Selection::commit(0));
    EXPECT_EQ(s.diffs.size(), 2048u);
    EXPECT_EQ(s.more_files, std::size_t{kFiles} - 2048);
    EXPECT_EQ(s.diffs[0].hunks.size(), 1u);  // "binary file"
  }
  {
    SCOPED_TRACE("pure renames in a commit");
    TestRepo repo;
    write_all(repo, "old", "same text ");
    repo.commit("base");
    for (int i = 0; i < kFiles; ++i) {
      char from[32], to[32];
      std::snprintf(from, sizeof from, "old%04d", i);
      std::snprintf(to, sizeof to, "new%04d", i);
      fs::rename(repo.dir() / from, repo.dir() / to);
    }
    repo.commit("renames");
    Session s = must_open(repo.dir());
    s.select(Selection::commit(0));
    ASSERT_EQ(s.commit_files.size(), std::size_t{kFiles});
    EXPECT_EQ(s.commit_files[0].kind, ChangeKind::Renamed);
    EXPECT_EQ(s.diffs.size(), 2048u);
    EXPECT_EQ(s.more_files, std::size_t{kFiles} - 2048);
    EXPECT_TRUE(s.diffs[0].hunks.empty());
  }
  {
    SCOPED_TRACE("untracked binary files");
    TestRepo repo;
    repo.commit_files("base", {{"README", "r\n"}});
    write_all(repo, "u", std::string("bin\0", 4));
    Session s = must_open(repo.dir());
    s.select(Selection::side(Side::Unstaged));
    EXPECT_EQ(s.diffs.size(), 2048u);
    EXPECT_EQ(s.more_files, std::size_t{kFiles} - 2048);
  }
}

TEST(SessionDiffs, LineBudgetAppliesToWorkingFilesToo) {
  TestRepo repo;
  repo.commit_files("base", {{"README", "r\n"}});
  for (int i = 0; i < 11; ++i) repo.write("u" + std::to_string(10 + i) + ".txt", numbered_lines(300));
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  EXPECT_EQ(s.diffs.size(), 7u);
  EXPECT_EQ(s.more_files, 4u);
  EXPECT_EQ(s.diffs[6].file, FileRef::working(Side::Unstaged, 6));
  EXPECT_EQ(lines_in(s.diffs[6]), 300u);
}

TEST(SessionDiffs, OpeningAndSteppingThroughFilesMovesTheLoadedWindow) {
  TestRepo repo;
  repo.commit_files("base", {{"README", "r\n"}});
  for (int i = 0; i < 11; ++i) repo.write("f" + std::to_string(10 + i) + ".txt", numbered_lines(300, "f" + std::to_string(i)));
  repo.commit("eleven files");
  Session s = must_open(repo.dir());

  // Nothing open yet: the first step opens the first file.
  s.select(Selection::commit(0));
  s.opened.reset();
  s.step_file(Direction::Down);
  EXPECT_EQ(s.opened, FileRef::commit(0));
  s.step_file(Direction::Up);  // at the first file: nothing happens
  EXPECT_EQ(s.opened, FileRef::commit(0));

  // A loaded file: only the focus moves.
  s.open_file(FileRef::commit(5));
  EXPECT_EQ(s.opened, FileRef::commit(5));
  EXPECT_EQ(s.diffs.size(), 7u);
  EXPECT_EQ(s.diffs.front().file, FileRef::commit(0));

  // Outside the window: reloaded from 0, still missing, so the window starts at the file.
  s.open_file(FileRef::commit(9));
  EXPECT_EQ(s.opened, FileRef::commit(9));
  ASSERT_EQ(s.diffs.size(), 2u);
  EXPECT_EQ(s.diffs[0].file, FileRef::commit(9));
  EXPECT_EQ(s.diffs[1].file, FileRef::commit(10));
  EXPECT_EQ(s.diffs[0].hunks[0].lines[0].text, "f9 1");
  EXPECT_EQ(s.more_files, 0u);

  s.step_file(Direction::Down);
  EXPECT_EQ(s.opened, FileRef::commit(10));
  s.step_file(Direction::Down);  // the last file: nothing happens
  EXPECT_EQ(s.opened, FileRef::commit(10));
  ASSERT_EQ(s.diffs.size(), 2u);

  // Stepping back to file 8: the window from 0 ends at file 6, so it is rebuilt from file 8.
  s.step_file(Direction::Up);
  EXPECT_EQ(s.opened, FileRef::commit(9));
  s.step_file(Direction::Up);
  EXPECT_EQ(s.opened, FileRef::commit(8));
  ASSERT_EQ(s.diffs.size(), 3u);
  EXPECT_EQ(s.diffs[0].file, FileRef::commit(8));

  // Back into the first window.
  s.open_file(FileRef::commit(2));
  EXPECT_EQ(s.diffs.size(), 7u);
  EXPECT_EQ(s.diffs[0].file, FileRef::commit(0));
  EXPECT_EQ(s.more_files, 4u);

  // A focus outside the order steps to the first file; a stale reference loads nothing.
  s.opened = FileRef::working(Side::Unstaged, 0);
  s.step_file(Direction::Down);
  EXPECT_EQ(s.opened, FileRef::commit(0));
  s.open_file(FileRef::commit(99));
  EXPECT_EQ(s.opened, FileRef::commit(99));
  EXPECT_EQ(s.diffs.size(), 7u);
  EXPECT_EQ(s.diffs[0].file, FileRef::commit(0));
  s.load_diff(11);
  EXPECT_TRUE(s.diffs.empty());
  EXPECT_EQ(s.more_files, 0u);
}

TEST(SessionDiffs, FocusKeepsItsPositionWhenEarlierFilesLeaveTheList) {
  TestRepo repo;
  repo.commit_files("base", {{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"d", "d\n"}, {"e", "e\n"}});
  for (const char* f : {"a", "b", "c", "d", "e"}) repo.write(f, std::string(f) + "\nchanged\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  s.open_file(FileRef::working(Side::Unstaged, 3));
  ASSERT_EQ(s.diffs[3].label, "d");

  // a and b leave: the list is c d e, and index 3 clamps to the last position (e).
  repo.git({"add", "a", "b"});
  s.poll();
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 2));
  EXPECT_EQ(labels(s.diffs), (std::vector<std::string>{"c", "d", "e"}));

  // With d focused at position 1, c leaves: position 1 now holds e, which takes the focus.
  s.open_file(FileRef::working(Side::Unstaged, 1));
  repo.git({"add", "c"});
  s.poll();
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 1));
  EXPECT_EQ(s.diffs[1].label, "e");
}

TEST(SessionDiffs, EmptiedSideMovesTheSelectionToTheFirstRemainingRow) {
  TestRepo repo;
  repo.commit_files("base", {{"a", "a\n"}, {"b", "b\n"}});
  repo.write("a", "a\nchanged\n");
  repo.write("b", "b\nchanged\n");
  repo.git({"add", "b"});
  Session s = must_open(repo.dir());

  // The unstaged side empties: the staged row is the first remaining one.
  s.select(Selection::side(Side::Unstaged));
  repo.git({"add", "a"});
  s.poll();
  EXPECT_EQ(s.selection, Selection::side(Side::Staged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Staged, 0));
  EXPECT_EQ(labels(s.diffs), (std::vector<std::string>{"a", "b"}));

  // Everything goes back to HEAD without HEAD moving: nothing stays selected.
  repo.git({"reset", "--quiet", "--hard"});
  s.poll();
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_FALSE(s.selection);
  EXPECT_FALSE(s.opened);
  EXPECT_TRUE(s.diffs.empty());
  EXPECT_TRUE(s.working_rows().empty());
}

}  // namespace
}  // namespace varnel
