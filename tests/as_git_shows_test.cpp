// Working-tree changes shown and changed as git shows and changes them: staged renames, mode
// changes, untracked folders, modify/delete conflicts and stashes with untracked files. Each fixture
// is built with the git CLI; what git prints (status, diff, diff --cached, stash show) is the oracle,
// and an action's result is compared with a twin repository on which git did the same by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/text.h"
#include "core/worktree.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using testing::TestRepo;

// The index and the work tree's state as git reports them: every index entry (mode, id, stage,
// path) and the status.
std::string state_of(TestRepo& repo) {
  return repo.git({"ls-files", "-s", "-z"}) + "|" + repo.git({"status", "--porcelain=v1", "-z", "-uall"});
}

// git's hunks of one diff, cut the way the view cuts them: "@@" headers and their body lines.
// With `ours`, the headers are written as commit diffs write them: both counts, an empty side at 1.
std::vector<std::string> git_hunk_lines(const std::string& diff, bool ours = false) {
  // Lines before the first "@@" (the diff --git, index, mode and similarity headers) are dropped;
  // once `body` is set, every later line is kept, so callers pass the diff of a single file.
  std::vector<std::string> out;
  bool body = false;
  for (const auto& line : testing::lines(diff)) {
    if (line.starts_with("@@")) {
      body = true;
      if (ours) {
        // Start and count of the old and new side; unified diff leaves out a count when it is 1,
        // so 1 is the default and only a parsed ",N" replaces it.
        unsigned long v[4] = {0, 1, 0, 1};
        char* e = nullptr;
        // The offset 4 skips "@@ -"; strtoul stops at the ',' or the space, and `e` is left there.
        v[0] = std::strtoul(line.c_str() + 4, &e, 10);
        if (*e == ',') v[1] = std::strtoul(e + 1, &e, 10);
        // The offset 2 skips " +" between the two sides.
        v[2] = std::strtoul(e + 2, &e, 10);
        if (*e == ',') v[3] = std::strtoul(e + 1, &e, 10);
        // For example, git's "@@ -0,0 +1 @@" becomes "@@ -1,0 +1,1 @@": the start 0 of an empty
        // side is raised to 1 and the missing count is written as 1. The text after the closing "
        // @@" (git's function context) is kept as it is.
        out.push_back("@@ -" + std::to_string(std::max(v[0], 1ul)) + "," + std::to_string(v[1]) + " +" +
                      std::to_string(std::max(v[2], 1ul)) + "," + std::to_string(v[3]) + " @@" +
                      line.substr(line.find(" @@", 3) + 3));
        // The rewritten header replaces git's, so the raw line must not be pushed as well.
        continue;
      }
    }
    if (body) out.push_back(line);
  }
  return out;
}

// Renders our hunks in git's text form so the two can be compared line by line: '+' for added, '-'
// for removed, '\' for the no-newline marker and ' ' for any other kind.
std::vector<std::string> our_hunk_lines(const std::vector<Hunk>& hunks) {
  std::vector<std::string> out;
  for (const auto& h : hunks) {
    if (!h.header.starts_with("@@")) continue;  // a note line (rename, mode) is not a hunk
    out.push_back(h.header);
    for (const auto& l : h.lines)
      out.push_back((l.kind == LineKind::Added ? "+" : l.kind == LineKind::Removed ? "-" : l.kind == LineKind::NoNewline ? "\\" : " ") + l.text);
  }
  return out;
}

const Entry* find_entry(const std::vector<Entry>& list, const std::string& path) {
  for (const auto& e : list)
    if (e.path == path) return &e;
  return nullptr;
}

// Position of the first entry with `path`. On a miss it records a non-fatal failure and returns
// list.size(), so the test goes on and reports any further mismatches.
std::size_t index_of(const std::vector<Entry>& list, const std::string& path) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].path == path) return i;
  ADD_FAILURE() << path << " is not listed";
  return list.size();
}

// ---------------------------------------------------------------------------------------------
// Staged renames.

struct RenameCase {
  // Shown by SCOPED_TRACE, so a failure names its case.
  const char* name;
  std::string old_path, new_path;
  std::string before, after;  // the content before `git mv`, and what it is edited to (same: none)
};

std::string numbered(int n, const std::string& tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += tag + " line " + std::to_string(i) + "\n";
  return out;
}

const std::vector<RenameCase>& rename_cases() {
  // Built once on first use and shared by each rename test.
  static const std::vector<RenameCase> cases = {
      {"pure", "a.txt", "b.txt", numbered(12, "a"), numbered(12, "a")},
      {"edited in two places", "src/old.c", "lib/new.c", numbered(40, "x"),
       [] {
         std::string t = numbered(40, "x");
         t.replace(t.find("x line 3\n"), 9, "x line three\n");
         t.replace(t.find("x line 35\n"), 10, "x line thirty-five\n");
         return t;
       }()},
      {"name with spaces and UTF-8", "old name.txt", "n\xC3\xA9w name.txt", numbered(8, "u"), numbered(8, "u") + "tail\n"},
  };
  return cases;
}

// Commits old_path next to an unrelated file, then stages the move with git mv. When the content
// changes, the new content is written and added too, so the whole change is staged and the work
// tree matches the index.
void make_rename(TestRepo& repo, const RenameCase& c) {
  repo.write(c.old_path, c.before);
  repo.write("other.txt", "unrelated\n");
  repo.commit("base");
  // git mv refuses a destination whose folder does not exist, and "lib/" does not exist yet.
  fs::create_directories((repo.dir() / c.new_path).parent_path());
  repo.git({"mv", "--", c.old_path, c.new_path});
  if (c.after != c.before) {
    repo.write(c.new_path, c.after);
    repo.git({"add", "--", c.new_path});
  }
}

TEST(StagedRename, ShownAsGitShowsItWithOneArrow) {
  for (const auto& c : rename_cases()) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    make_rename(repo, c);
    Session s = must_open(repo.dir());
    // git pairs the deleted old path and the added new path into this one staged entry.
    ASSERT_EQ(s.changes.staged.size(), 1u);
    const Entry& e = s.changes.staged[0];
    EXPECT_EQ(e.kind, ChangeKind::Renamed);
    EXPECT_EQ(e.label, c.old_path + " \xE2\x86\x92 " + c.new_path);
    EXPECT_EQ(e.old_path, c.old_path);

    auto hunks = worktree::patch(repo.dir(), e, Side::Staged);
    ASSERT_TRUE(hunks) << hunks.error().text();
    const std::string git_diff =
        repo.git({"-c", "core.quotepath=false", "diff", "--cached", "-M", "--no-color", "--", c.old_path, c.new_path});
    // git's similarity, shown as the first line; then git's hunks, none for a pure rename.
    const std::size_t sim = git_diff.find("similarity index ");
    ASSERT_NE(sim, std::string::npos) << git_diff;
    // 17 is the length of "similarity index "; the value runs to the end of that line, e.g.
    // "100%".
    const std::string percent = git_diff.substr(sim + 17, git_diff.find('\n', sim) - sim - 17);
    ASSERT_FALSE(hunks->empty());
    EXPECT_EQ((*hunks)[0].header, "renamed, " + percent + " similar");
    // The rename note carries no patch, so it cannot be applied as a hunk.
    EXPECT_FALSE((*hunks)[0].patch_text);
    EXPECT_EQ(our_hunk_lines(*hunks), git_hunk_lines(git_diff));
    // A pure rename has no content hunks, so the note is all there is.
    if (c.after == c.before) {
      EXPECT_EQ(hunks->size(), 1u);
    }
  }
}

TEST(StagedRename, UnstageReturnsBothPathsAsGitRestoreDoes) {
  for (const auto& c : rename_cases()) {
    SCOPED_TRACE(c.name);
    TestRepo repo, twin;
    make_rename(repo, c);
    make_rename(twin, c);
    // On the twin, the index goes back to HEAD: the old path is deleted in the work tree and the
    // new path becomes untracked.
    twin.git({"restore", "--staged", "--", c.old_path, c.new_path});

    Session s = must_open(repo.dir());
    // Staging an entry from the staged side unstages it.
    s.stage(Side::Staged, 0);
    EXPECT_EQ(state_of(repo), state_of(twin)) << s.message;
    EXPECT_EQ(s.message, "unstaged " + c.old_path + " \xE2\x86\x92 " + c.new_path);
    EXPECT_TRUE(s.changes.staged.empty());
  }
}

TEST(StagedRename, UnstagingEachHunkKeepsTheRenameStaged) {
  // The case edited in two places, which gives two hunks below the note.
  const RenameCase& c = rename_cases()[1];
  TestRepo repo;
  make_rename(repo, c);
  Session s = must_open(repo.dir());
  // Every hunk, one by one, from the top: each reloaded diff still pairs the rename.
  for (int round = 0; round < 2; ++round) {
    s.select(Selection::side(Side::Staged));
    ASSERT_EQ(s.changes.staged.size(), 1u);
    // Reopening the file reloads its diff after the previous round's change.
    s.open_file(FileRef::working(Side::Staged, 0));
    const FileDiff* d = nullptr;
    for (const auto& f : s.diffs)
      if (f.file == FileRef::working(Side::Staged, 0)) d = &f;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->hunks.size(), 3u - round);  // the note and the hunks left
    ASSERT_TRUE(d->hunks[1].patch_text);
    // The first real hunk (index 1, after the note) is reverse-applied on the staged side.
    s.apply_hunk(Side::Staged, *d->hunks[1].patch_text);
    ASSERT_EQ(s.message, "unstaged hunk");
  }
  // git: the rename is still staged, now without the edits, which are left in the work tree.
  EXPECT_EQ(repo.git({"diff", "--cached", "-M", "--name-status"}), "R100\t" + c.old_path + "\t" + c.new_path + "\n");
  EXPECT_EQ(repo.read(c.new_path), c.after);
  // ":path" names the index blob of that path.
  EXPECT_EQ(testing::blob(repo, ":" + c.new_path), c.before);
}

TEST(StagedRename, DiscardOfTheWorkTreeEditLeavesTheRenameStaged) {
  // Renamed and staged, then edited again: the work-tree edit is discarded as `git restore` would.
  const RenameCase& c = rename_cases()[0];
  TestRepo repo, twin;
  for (TestRepo* r : {&repo, &twin}) {
    make_rename(*r, c);
    r->write(c.new_path, c.before + "edited after the move\n");
  }
  // The twin restores the work tree from the index, which brings back the staged (moved) content.
  twin.git({"restore", "--", c.new_path});
  Session s = must_open(repo.dir());
  const std::size_t at = index_of(s.changes.unstaged, c.new_path);
  s.discard_file(at);
  EXPECT_EQ(state_of(repo), state_of(twin)) << s.message;
  EXPECT_EQ(repo.read(c.new_path), twin.read(c.new_path));
  EXPECT_EQ(s.changes.staged.size(), 1u);
}


// ---------------------------------------------------------------------------------------------
// Mode changes.

// git's "old mode" and "new mode" lines of a diff, as the note line shows them.
std::string git_modes(const std::string& diff) {
  // Returns "old mode X, new mode Y", or an empty string when the diff has no "old mode" line.
  std::string old_mode, new_mode;
  for (const auto& line : testing::lines(diff)) {
    if (line.starts_with("old mode ")) old_mode = line;
    if (line.starts_with("new mode ")) new_mode = line;
  }
  return old_mode.empty() ? std::string() : old_mode + ", " + new_mode;
}

// git records only whether a file is executable, so adding the exec bits moves run.sh's mode from
// 100644 to 100755. With `edit`, "echo two" becomes "echo 2", giving one content hunk next to the
// mode note. With `stage`, both go into the index together.
void make_mode_change(TestRepo& repo, bool edit, bool stage) {
  repo.write("run.sh", "echo one\necho two\n");
  repo.write("keep.txt", "k\n");
  repo.commit("base");
  fs::permissions(repo.dir() / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  if (edit) repo.write("run.sh", "echo one\necho 2\n");
  if (stage) repo.git({"add", "--", "run.sh"});
}

// The index entry of run.sh set to `mode` and the blob `rev` names, content and work tree untouched.
void set_index_mode(TestRepo& t, const std::string& mode, const std::string& rev) {
  // rev-parse gives the blob id and chomp drops its newline. --cacheinfo rewrites only the index
  // entry. HEAD:run.sh with 100755 stages the mode alone; :run.sh with 100644 keeps the staged
  // edit and drops the mode.
  t.git({"update-index", "--cacheinfo", mode + "," + testing::chomp(t.git({"rev-parse", rev})) + ",run.sh"});
}

// What is done on Varnel's side and by hand on the twin.
struct ModeAction {
  const char* name;
  bool edit, stage;  // the fixture: an edit beside the mode, the change staged
  std::function<void(Session&)> ours;
  std::function<void(TestRepo&)> git;  // the same by hand on the twin
};

TEST(ModeChange, ShownOnBothSidesAsGitPrintsIt) {
  // Each of the four fixtures: mode only or with an edit, unstaged or staged.
  for (bool edit : {false, true}) {
    for (bool stage : {false, true}) {
      SCOPED_TRACE(std::string(edit ? "edited" : "mode only") + (stage ? ", staged" : ", unstaged"));
      TestRepo repo;
      make_mode_change(repo, edit, stage);
      Session s = must_open(repo.dir());
      const Side side = stage ? Side::Staged : Side::Unstaged;
      ASSERT_EQ(s.changes.of(side).size(), 1u);
      auto hunks = worktree::patch(repo.dir(), s.changes.of(side)[0], side);
      ASSERT_TRUE(hunks) << hunks.error().text();
      const std::string diff = stage ? repo.git({"diff", "--cached", "--", "run.sh"}) : repo.git({"diff", "--", "run.sh"});
      ASSERT_FALSE(hunks->empty());
      EXPECT_EQ((*hunks)[0].header, git_modes(diff));
      // Pins the exact text as well, so a wrong reading of git's lines cannot pass on both sides.
      EXPECT_EQ((*hunks)[0].header, "old mode 100644, new mode 100755");
      // In the mode-only fixtures, neither side has an "@@" hunk.
      EXPECT_EQ(our_hunk_lines(*hunks), git_hunk_lines(diff));
    }
  }
}

TEST(ModeChange, CommitShowsTheModeLineAsGitShowDoes) {
  TestRepo repo;
  make_mode_change(repo, false, true);
  const std::string id = repo.commit("chmod");
  Session s = must_open(repo.dir());
  // The chmod commit was made last; this test expects it at position 0.
  s.select(Selection::commit(0));
  ASSERT_EQ(s.commit_files.size(), 1u);
  ASSERT_FALSE(s.diffs.empty());
  // A commit that only changes the mode shows the note and nothing else.
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  // --format= leaves out the commit header, so only the diff is printed.
  EXPECT_EQ(s.diffs[0].hunks[0].header, git_modes(repo.git({"show", "--format=", id})));
}

TEST(ModeChange, StageUnstageAndDiscardAsGitWould) {
  // Each action is listed with the fixture it needs; the edit fixtures have a mode note and a
  // content hunk that can be told apart. In those fixtures hunks[0] is the mode note, applied as
  // its own patch.
  const std::vector<ModeAction> actions = {
      {"stage the file", false, false, [](Session& s) { s.stage(Side::Unstaged, 0); }, [](TestRepo& t) { t.git({"add", "--", "run.sh"}); }},
      {"stage the mode line", true, false,
       [](Session& s) { s.apply_hunk(Side::Unstaged, *s.diffs[0].hunks[0].patch_text); },
       [](TestRepo& t) { set_index_mode(t, "100755", "HEAD:run.sh"); }},
      {"unstage the file", false, true, [](Session& s) { s.stage(Side::Staged, 0); },
       [](TestRepo& t) { t.git({"restore", "--staged", "--", "run.sh"}); }},
      {"unstage the mode line", true, true,
       [](Session& s) { s.apply_hunk(Side::Staged, *s.diffs[0].hunks[0].patch_text); },
       [](TestRepo& t) { set_index_mode(t, "100644", ":run.sh"); }},
      {"discard the file", false, false, [](Session& s) { s.discard_file(0); }, [](TestRepo& t) { t.git({"restore", "--", "run.sh"}); }},
      {"discard the mode line", true, false, [](Session& s) { s.discard_hunk(FileRef::working(Side::Unstaged, 0), 0); },
       // git has no command that puts back the mode alone and keeps the edit: chmod by hand.
       [](TestRepo& t) {
         // Clearing the exec bits puts the mode back and keeps the content edit, which is the
         // state the discard of the mode note must reach.
         fs::permissions(t.dir() / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       }},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.name);
    TestRepo repo, twin;
    make_mode_change(repo, a.edit, a.stage);
    make_mode_change(twin, a.edit, a.stage);
    Session s = must_open(repo.dir());
    s.select(Selection::side(a.stage ? Side::Staged : Side::Unstaged));
    s.open_file(FileRef::working(a.stage ? Side::Staged : Side::Unstaged, 0));
    ASSERT_FALSE(s.diffs.empty());
    // Unlike the rename note, the mode note carries a patch. The actions that apply hunks[0]
    // depend on it.
    ASSERT_TRUE(s.diffs[0].hunks[0].patch_text);
    a.ours(s);
    a.git(twin);
    EXPECT_EQ(state_of(repo), state_of(twin)) << s.message;
    EXPECT_EQ(repo.read("run.sh"), twin.read("run.sh"));
    // The full permission bits are compared, because status only reports that the executable bit
    // differs.
    EXPECT_EQ(fs::status(repo.dir() / "run.sh").permissions(), fs::status(twin.dir() / "run.sh").permissions());
  }
}


// ---------------------------------------------------------------------------------------------
// Untracked folders.

std::vector<std::string> untracked_by_git(TestRepo& repo) {
  std::vector<std::string> out;
  const std::string text = repo.git({"status", "--porcelain=v1", "-z", "-uall"});
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\0', pos);
    const std::string record = text.substr(pos, end - pos);
    if (record.starts_with("?? ")) out.push_back(record.substr(3));
    pos = end + 1;
  }
  return out;
}

// Three new files, one of them in a nested folder; without -uall git would list only "newdir/".
void make_new_folder(TestRepo& repo) {
  repo.commit_files("base", {{"tracked.txt", "t\n"}});
  repo.write("newdir/a.txt", "alpha\n");
  repo.write("newdir/b.txt", "beta\nsecond\n");
  repo.write("newdir/sub/c.txt", "gamma\n");
}

TEST(UntrackedFolder, EachFileIsListedWithItsTextAsGitStatusUallListsIt) {
  TestRepo repo;
  make_new_folder(repo);
  Session s = must_open(repo.dir());
  std::vector<std::string> ours;
  for (const auto& e : s.changes.unstaged) {
    EXPECT_EQ(e.kind, ChangeKind::Untracked);
    ours.push_back(e.path);
  }
  // Order counts too: our list must follow git's order.
  EXPECT_EQ(ours, untracked_by_git(repo));
  ASSERT_EQ(ours.size(), 3u);
  for (const auto& e : s.changes.unstaged) {
    SCOPED_TRACE(e.path);
    auto hunks = worktree::patch(repo.dir(), e, Side::Unstaged);
    ASSERT_TRUE(hunks) << hunks.error().text();
    // try_git, because diff --no-index exits non-zero when the files differ. /dev/null as the old
    // side makes git print a new-file diff.
    const auto git = repo.try_git({"diff", "--no-index", "--no-color", "--", "/dev/null", e.path});
    EXPECT_EQ(our_hunk_lines(*hunks), git_hunk_lines(git.out));
    // Guards against both sides being empty and so equal.
    EXPECT_FALSE(our_hunk_lines(*hunks).empty());
  }
}

TEST(UntrackedFolder, OneFileIsStagedOrDiscardedAlone) {
  for (bool stage : {true, false}) {
    SCOPED_TRACE(stage ? "stage" : "discard");
    TestRepo repo, twin;
    make_new_folder(repo);
    make_new_folder(twin);
    Session s = must_open(repo.dir());
    const std::size_t at = index_of(s.changes.unstaged, "newdir/b.txt");
    if (stage) {
      s.stage(Side::Unstaged, at);
      twin.git({"add", "--", "newdir/b.txt"});
    } else {
      s.discard_file(at);
      fs::remove(twin.dir() / "newdir/b.txt");
    }
    EXPECT_EQ(state_of(repo), state_of(twin)) << s.message;
    // The other two files of the folder stay untracked.
    EXPECT_EQ(s.changes.unstaged.size(), 2u);
  }
}

TEST(UntrackedFolder, AFolderBeyondTheLineBudgetLoadsABoundedNumberOfDiffs) {
  TestRepo repo;
  repo.commit_files("base", {{"tracked.txt", "t\n"}});
  // One single-line file per entry, 500 more than the line budget, so the diffs cannot all be
  // loaded at once.
  const std::size_t files = Session::kLineBudget + 500;
  for (std::size_t i = 0; i < files; ++i) repo.write("big/f" + std::to_string(i), "line\n");
  Session s = must_open(repo.dir());
  EXPECT_EQ(s.changes.unstaged.size(), files);
  s.select(Selection::side(Side::Unstaged));
  EXPECT_FALSE(s.diffs.empty());
  // Only part of the diffs is loaded, and more_files counts those that are left out.
  EXPECT_LT(s.diffs.size(), files);
  EXPECT_GT(s.more_files, 0u);
}

// ---------------------------------------------------------------------------------------------
// Modify/delete conflicts.

struct DeleteCase {
  const char* name;
  bool we_delete;  // else they do
  // The header text expected on the conflict's note hunk.
  const char* words;
  const char* kept_stage;  // the side that kept the file
};

TEST(ModifyDeleteConflict, SaysWhichSideDeletedAndShowsTheOther) {
  // ":2:" is the index's "ours" stage and ":3:" is "theirs". The side that edited the file keeps
  // its version at that stage.
  const DeleteCase cases[] = {
      {"deleted by them", false, "deleted by them; ours modified it:", ":2:f.txt"},
      {"deleted by us", true, "deleted by us; theirs modified it:", ":3:f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.commit_files("base", {{"f.txt", "one\ntwo\n"}, {"other.txt", "o\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    if (c.we_delete) repo.commit_files("edit", {{"f.txt", "one\ntwo\nthree\n"}});
    else repo.git({"rm", "-q", "f.txt"}), repo.commit("delete");
    repo.git({"checkout", "-q", "main"});
    if (c.we_delete) repo.git({"rm", "-q", "f.txt"}), repo.commit("delete");
    else repo.commit_files("edit", {{"f.txt", "one\n2\n"}});
    // The modify/delete pair makes the merge stop with a conflict.
    EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);

    Session s = must_open(repo.dir());
    ASSERT_EQ(s.changes.conflicts.size(), 1u);
    EXPECT_EQ(s.changes.conflicts[0].conflict, c.name);
    auto hunks = worktree::patch(repo.dir(), s.changes.conflicts[0], Side::Conflicted);
    ASSERT_TRUE(hunks) << hunks.error().text();
    // The note saying who deleted the file, then one hunk with the kept text.
    ASSERT_EQ(hunks->size(), 2u);
    EXPECT_EQ((*hunks)[0].header, c.words);
    // The surviving side's text, as git diff prints a new file of it.
    const std::string kept = testing::blob(repo, c.kept_stage);
    // A scratch repository, so git can print the kept blob as a new file.
    TestRepo scratch;
    scratch.write("f.txt", kept);
    const auto git = scratch.try_git({"diff", "--no-index", "--no-color", "--", "/dev/null", "f.txt"});
    EXPECT_EQ(our_hunk_lines(*hunks), git_hunk_lines(git.out));
    // Neither hunk can be applied: the conflict is not resolved through hunks.
    for (const auto& h : *hunks) EXPECT_FALSE(h.patch_text);
  }
}


// ---------------------------------------------------------------------------------------------
// git's words in the message line.

TEST(MessageLine, GitsTerminalCodesAndRewrittenLinesAreNotShown) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  // A hook that draws progress the way git does on a terminal, then refuses.
  repo.write(".git/hooks/pre-commit",
             "#!/bin/sh\nprintf 'Checking (1/3)\\rChecking (3/3)\\r\\033[K\\033[31mhook refused\\033[m\\n' >&2\nexit 1\n");
  // git runs a hook only when it is executable.
  fs::permissions(repo.dir() / ".git/hooks/pre-commit", fs::perms::owner_all);
  repo.write("a.txt", "b\n");
  repo.git({"add", "a.txt"});
  Session s = must_open(repo.dir());
  s.commit("message");
  // The text overwritten through carriage returns and the escape sequences are dropped; only the
  // final words remain.
  EXPECT_EQ(s.message, "hook refused");
}


// ---------------------------------------------------------------------------------------------
// Stashes with untracked files.

TEST(StashWithUntracked, ListsAndShowsWhatGitStashShowIncludeUntrackedDoes) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
  repo.write("a.txt", "a changed\n");
  repo.write("new.txt", "new one\n");
  repo.write("zdir/inner.txt", "inner\ntwo\n");
  // -u also stashes the untracked new.txt and zdir/inner.txt, and removes them from the work tree.
  repo.git({"stash", "push", "-u", "-m", "with untracked"});
  Session s = must_open(repo.dir());
  ASSERT_EQ(s.stashes.size(), 1u);
  s.select_stash(0);

  // git's letters and paths, in its order.
  std::vector<std::string> theirs, ours;
  for (const auto& line : testing::lines(repo.git({"stash", "show", "--include-untracked", "--name-status", "stash@{0}"})))
    theirs.push_back(line);
  for (const auto& f : s.commit_files)
    ours.push_back(std::string(f.kind == ChangeKind::Added ? "A" : f.kind == ChangeKind::Deleted ? "D" : "M") + "\t" + f.path);
  EXPECT_EQ(ours, theirs);
  ASSERT_EQ(ours.size(), 3u);

  // Each file's hunks as git's patch of the stash shows them.
  const std::string patch = repo.git({"stash", "show", "-p", "--include-untracked", "--no-color", "stash@{0}"});
  ASSERT_EQ(s.diffs.size(), 3u);
  for (const auto& d : s.diffs) {
    SCOPED_TRACE(d.label);
    // The trailing space stops a label from matching a longer path that starts with it.
    const std::size_t at = patch.find("diff --git a/" + d.label + " ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t next = patch.find("\ndiff --git ", at);
    EXPECT_EQ(our_hunk_lines(d.hunks),
              git_hunk_lines(patch.substr(at, next == std::string::npos ? next : next - at), /*ours=*/true));
  }
}


// ---------------------------------------------------------------------------------------------
// Names that are not UTF-8, in each of the shapes above: git gets the bytes it printed.

TEST(NamesNotUtf8, RenamedModeChangedAndNewFolderFilesAreStagedAndDiscardedAsGitWould) {
  // Names that hold bytes which are not valid UTF-8, as the section heading says.
  const std::string latin = "caf\xE9", moved = "d\xE9plac\xE9";
  // Sets up a staged rename, an unstaged mode change and an untracked file in a new folder, each
  // with such a name.
  auto fixture = [&](TestRepo& r) {
    r.write(latin + ".txt", numbered(10, "l"));
    r.write(latin + ".sh", "echo\n");
    r.commit("base");
    r.git({"mv", "--", latin + ".txt", moved + ".txt"});
    fs::permissions(r.dir() / (latin + ".sh"), fs::perms::owner_exec, fs::perm_options::add);
    r.write("new\xFF/" + latin + ".md", "new text\n");
  };
  struct Step {
    const char* name;
    std::function<void(Session&)> ours;
    std::function<void(TestRepo&)> by_hand;
  };
  // The names as the lists show them. Entries are looked up by these, while the steps by hand pass
  // git the raw bytes.
  const std::string shown_moved = decode_utf8(moved) + ".txt", shown_sh = decode_utf8(latin) + ".sh",
                    shown_new = decode_utf8("new\xFF/" + latin + ".md");
  const std::vector<Step> steps = {
      {"unstage the rename", [&](Session& s) { s.stage(Side::Staged, index_of(s.changes.staged, shown_moved)); },
       [&](TestRepo& t) { t.git({"restore", "--staged", "--", latin + ".txt", moved + ".txt"}); }},
      {"stage the mode change", [&](Session& s) { s.stage(Side::Unstaged, index_of(s.changes.unstaged, shown_sh)); },
       [&](TestRepo& t) { t.git({"add", "--", latin + ".sh"}); }},
      {"stage the file of the new folder",
       [&](Session& s) { s.stage(Side::Unstaged, index_of(s.changes.unstaged, shown_new)); },
       [&](TestRepo& t) { t.git({"add", "--", "new\xFF/" + latin + ".md"}); }},
      {"discard the mode change", [&](Session& s) { s.discard_file(index_of(s.changes.unstaged, shown_sh)); },
       [&](TestRepo& t) { t.git({"restore", "--", latin + ".sh"}); }},
      {"discard the file of the new folder",
       [&](Session& s) { s.discard_file(index_of(s.changes.unstaged, shown_new)); },
       [&](TestRepo& t) { fs::remove(t.dir() / ("new\xFF/" + latin + ".md")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TestRepo repo, twin;
    fixture(repo);
    fixture(twin);
    Session s = must_open(repo.dir());
    // Each entry's diff reads from the real name.
    for (Side side : {Side::Staged, Side::Unstaged})
      for (const auto& e : s.changes.of(side)) {
        auto hunks = worktree::patch(repo.dir(), e, side);
        ASSERT_TRUE(hunks) << e.label << ": " << hunks.error().text();
        EXPECT_FALSE(hunks->empty()) << e.label;
      }
    step.ours(s);
    step.by_hand(twin);
    EXPECT_EQ(state_of(repo), state_of(twin)) << s.message;
  }
  // A stash of them all shows each, the untracked one too.
  TestRepo repo;
  fixture(repo);
  repo.git({"stash", "push", "-u"});
  Session s = must_open(repo.dir());
  s.select_stash(0);
  std::vector<std::string> listed;
  for (const auto& f : s.commit_files) listed.push_back(f.path);
  // Sorted on both sides, because this check does not compare order.
  std::sort(listed.begin(), listed.end());
  // For the renamed file, the entry's path holds the whole "old, separator, new" label.
  std::vector<std::string> want = {decode_utf8(latin) + ".sh", decode_utf8(latin) + ".txt \xE2\x86\x92 " + shown_moved,
                                   shown_new};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace varnel
