// The session's repository-changing operations: staging files and hunks, committing, creating and
// switching branches, each with its message and exactly the refresh it needs. git's own status and
// output are the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/text.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::must_open;
using testing::chomp;

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

std::string status(TestRepo& repo) { return repo.git({"status", "--porcelain=v1", "-z"}); }

TEST(SessionStage, StagingTheOnlyUnstagedFileMovesTheSelectionToTheStagedRow) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a\nmore\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));

  s.stage(Side::Unstaged, 0);
  EXPECT_EQ(s.message, "staged a.txt");
  EXPECT_EQ(status(repo), std::string("M  a.txt") + '\0');
  EXPECT_EQ(s.raw_status, status(repo));
  EXPECT_TRUE(s.changes.unstaged.empty());
  EXPECT_EQ(paths_of(s.changes.staged), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(s.selection, Selection::side(Side::Staged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Staged, 0));
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0].label, "a.txt");
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  EXPECT_EQ(s.diffs[0].hunks[0].lines.back(), (Line{LineKind::Added, "more"}));
  EXPECT_EQ(s.history_loads, 1u);

  // And back: unstaging empties the staged side, so the unstaged row takes the selection.
  s.stage(Side::Staged, 0);
  EXPECT_EQ(s.message, "unstaged a.txt");
  EXPECT_EQ(status(repo), std::string(" M a.txt") + '\0');
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));

  // An index past the end of the list does nothing at all.
  s.message = "untouched";
  s.stage(Side::Unstaged, 1);
  s.stage(Side::Staged, 0);
  EXPECT_EQ(s.message, "untouched");
  EXPECT_EQ(status(repo), std::string(" M a.txt") + '\0');
}

TEST(SessionStage, UnstagingARenameReturnsBothPaths) {
  TestRepo repo;
  repo.commit_files("base", {{"old.txt", "same content\nover lines\n"}});
  repo.git({"mv", "old.txt", "new.txt"});
  Session s = must_open(repo.dir());
  ASSERT_EQ(s.changes.staged.size(), 1u);
  EXPECT_EQ(s.changes.staged[0].label, "old.txt → new.txt");
  s.select(Selection::side(Side::Staged));

  s.stage(Side::Staged, 0);
  EXPECT_EQ(s.message, "unstaged old.txt → new.txt");
  // As before the move: old.txt in the index (gone from the work tree), new.txt untracked. Only
  // the new path would leave the deletion staged, and a commit then would record just that.
  EXPECT_EQ(status(repo), std::string(" D old.txt") + '\0' + "?? new.txt" + '\0');
  EXPECT_TRUE(s.changes.staged.empty());
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST(SessionStage, FailedStageShowsGitsErrorAndStillRefreshes) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("gone.txt", "g\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"gone.txt"}));

  // The file disappears behind the session's back: git add fails, and the refresh shows the truth.
  repo.remove("gone.txt");
  repo.write("a.txt", "a\nchanged\n");
  const auto expected = repo.try_git({"add", "--", "gone.txt"});
  ASSERT_NE(expected.exit_code, 0);
  s.stage(Side::Unstaged, 0);
  EXPECT_EQ(s.message, trim(expected.err));
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0].label, "a.txt");
}

TEST(SessionApplyHunk, StagesAndUnstagesOneHunkAtATime) {
  std::string base;
  for (int i = 1; i <= 30; ++i) base += "line " + std::to_string(i) + "\n";
  std::string changed = base;
  changed.replace(changed.find("line 2\n"), 7, "line two\n");
  changed.replace(changed.find("line 29\n"), 8, "line twenty-nine\n");

  TestRepo repo;
  repo.commit_files("base", {{"f.txt", base}});
  repo.write("f.txt", changed);
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 2u);
  const std::string first = *s.diffs[0].hunks[0].patch_text;

  s.apply_hunk(Side::Unstaged, first);
  EXPECT_EQ(s.message, "staged hunk");
  EXPECT_EQ(status(repo), std::string("MM f.txt") + '\0');
  const std::string cached = repo.git({"diff", "--cached"});
  EXPECT_NE(cached.find("+line two"), std::string::npos);
  EXPECT_EQ(cached.find("+line twenty-nine"), std::string::npos);
  EXPECT_EQ(repo.read("f.txt"), changed);  // the work tree is never touched
  // The focus stays on the file, which now shows only the remaining hunk.
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  EXPECT_NE(std::find(s.diffs[0].hunks[0].lines.begin(), s.diffs[0].hunks[0].lines.end(),
                      Line{LineKind::Added, "line twenty-nine"}),
            s.diffs[0].hunks[0].lines.end());

  // A stale patch (already applied) is refused with git's own text; the lists are reloaded.
  const std::string before = s.raw_status;
  s.apply_hunk(Side::Unstaged, first);
  const auto refused = repo.try_git({"apply", "--cached", "-"}, first);
  ASSERT_NE(refused.exit_code, 0);
  EXPECT_EQ(s.message, trim(refused.err));
  EXPECT_EQ(s.raw_status, before);

  // Unstaging it again reverses the patch in the index.
  s.select(Selection::side(Side::Staged));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  s.apply_hunk(Side::Staged, *s.diffs[0].hunks[0].patch_text);
  EXPECT_EQ(s.message, "unstaged hunk");
  EXPECT_EQ(status(repo), std::string(" M f.txt") + '\0');
  EXPECT_EQ(repo.git({"diff", "--cached"}), "");
  // The staged side is empty now: the selection moves to the unstaged row.
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.diffs[0].hunks.size(), 2u);
  EXPECT_EQ(s.history_loads, 1u);
}

TEST(SessionCommit, CommitShowsGitsFirstLineAndRefreshesHeadHistoryAndBranches) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a\nb\n");
  repo.write("b.txt", "left unstaged\n");
  repo.git({"add", "a.txt"});
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Staged));

  s.commit("add b\n\nwith a body");
  const std::string id = repo.head();
  EXPECT_EQ(s.message, "[main " + id.substr(0, 7) + "] add b");
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), id);
  ASSERT_EQ(s.commits.size(), 2u);
  EXPECT_EQ(s.commits[0].summary, "add b");
  EXPECT_EQ(s.history_loads, 2u);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "add b\n\nwith a body\n\n");
  // The staged side emptied: the selection moves to the remaining unstaged row.
  EXPECT_EQ(s.raw_status, status(repo));
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.opened, FileRef::working(Side::Unstaged, 0));

  // HEAD was recorded, so the next poll sees no move and loads no history.
  s.poll();
  EXPECT_EQ(s.history_loads, 2u);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
}

TEST(SessionCommit, RejectedCommitShowsGitsErrorAndStillReloadsTheStatus) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a\nb\n");
  repo.git({"add", "a.txt"});
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Staged));
  const std::string head = repo.head();

  repo.write("late.txt", "appeared before the commit\n");
  s.commit("");
  EXPECT_EQ(repo.head(), head);
  const auto refused = repo.try_git({"commit", "-m", ""});
  ASSERT_NE(refused.exit_code, 0);
  EXPECT_EQ(s.message, trim(refused.err));
  EXPECT_EQ(s.message, "Aborting commit due to empty commit message.");
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(paths_of(s.changes.unstaged), (std::vector<std::string>{"late.txt"}));
  EXPECT_EQ(s.raw_status, status(repo));
  EXPECT_EQ(s.selection, Selection::side(Side::Staged));

  // Nothing staged: git explains on standard output only, and those are the words shown.
  repo.git({"reset", "--quiet"});
  s.commit("nothing to commit");
  EXPECT_EQ(repo.head(), head);
  const auto nothing = repo.try_git({"commit", "-m", "nothing to commit"});
  ASSERT_NE(nothing.exit_code, 0);
  ASSERT_EQ(nothing.err, "");
  // git's standard output opens with "On branch main", which reads like success; its last line
  // says what went wrong.
  ASSERT_TRUE(nothing.out.starts_with("On branch main\n")) << nothing.out;
  EXPECT_EQ(s.message, "no changes added to commit (use \"git add\" and/or \"git commit -a\")");
  EXPECT_TRUE(s.changes.staged.empty());
  // The staged side emptied under the selection: the unstaged row takes it.
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
}

TEST(SessionCommit, FirstOutputLineEndingInCrLfShowsWithoutEither) {
  // git itself never ends that line in CR LF, so a stand-in that answers "commit" as a git built
  // for another platform would (and hands everything else to the real git) takes its place.
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  const std::string real_git = chomp(testing::run_command({"sh", "-c", "command -v git"}).out);
  ASSERT_FALSE(real_git.empty());
  testing::TempDir bin;
  {
    std::ofstream script(bin.path() / "git");
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do [ \"$a\" = commit ] && printf '[main 1234567] crlf subject\\r\\n 1 file changed\\r\\n' && exit 0; done\n"
           << "exec '" << real_git << "' \"$@\"\n";
  }
  fs::permissions(bin.path() / "git", fs::perms::owner_all);
  Session s = must_open(repo.dir());
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  s.commit("anything");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(s.message, "[main 1234567] crlf subject");
}

TEST(SessionCommit, CommitWithACommitRowSelectedKeepsShowingThatCommit) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"b.txt", "b\n"}});
  repo.write("c.txt", "c\n");
  repo.git({"add", "c.txt"});
  Session s = must_open(repo.dir());
  s.select(Selection::commit(0));  // "two"
  ASSERT_TRUE(s.details);
  const Details shown = *s.details;
  const auto files = s.commit_files;
  ASSERT_EQ(s.diffs.size(), 1u);

  s.commit("three");
  ASSERT_EQ(s.commits.size(), 3u);
  EXPECT_EQ(s.commits[0].summary, "three");
  // The row moved down by one; the selection follows the commit, and its files stay shown.
  EXPECT_EQ(s.selection, Selection::commit(1));
  EXPECT_EQ(s.commits[1].summary, "two");
  EXPECT_EQ(*s.details, shown);
  EXPECT_EQ(s.commit_files, files);
  EXPECT_EQ(s.opened, FileRef::commit(0));
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0].label, "b.txt");
}

TEST(SessionBranches, CreateBranchTrimsTheNameAndReloadsEverything) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  Session s = must_open(repo.dir());
  s.select(Selection::commit(0));

  // Only white space: nothing runs, nothing changes.
  s.message = "before";
  s.create_branch(" \t\u00a0 ");
  EXPECT_EQ(s.message, "before");
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.selection, Selection::commit(0));

  s.create_branch("  feature/x \n");
  EXPECT_EQ(s.message, "created feature/x");
  EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "feature/x");
  EXPECT_EQ(s.branches.current, std::optional<std::string>("feature/x"));
  EXPECT_EQ(s.branches.locals, (std::vector<std::string>{"feature/x", "main"}));
  EXPECT_EQ(s.history_loads, 2u);
  EXPECT_EQ(s.selection, Selection::commit(0));  // the same commit, still listed

  // An existing name: git refuses, and nothing is reloaded.
  s.select(Selection::commit(0));
  const auto refused = repo.try_git({"switch", "--create", "main"});
  ASSERT_NE(refused.exit_code, 0);
  s.create_branch("main");
  EXPECT_EQ(s.message, trim(refused.err));
  EXPECT_EQ(s.history_loads, 2u);
  EXPECT_EQ(s.selection, Selection::commit(0));
}

TEST(SessionBranches, SwitchReloadsOnSuccessAndNothingWhenRefused) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.git({"branch", "other"});
  repo.commit_files("two", {{"a.txt", "a on main\n"}});
  Session s = must_open(repo.dir());

  // Local changes that the switch would overwrite: git refuses.
  repo.write("a.txt", "local edit\n");
  s.select(Selection::side(Side::Unstaged));
  const auto refused = repo.try_git({"switch", "--", "other"});
  ASSERT_NE(refused.exit_code, 0);
  s.switch_to("other");
  EXPECT_EQ(s.message, trim(refused.err));
  EXPECT_EQ(s.history_loads, 1u);
  EXPECT_EQ(s.selection, Selection::side(Side::Unstaged));
  EXPECT_EQ(s.branches.current, std::optional<std::string>("main"));

  // A name that looks like an option is still a branch name after "--".
  s.switch_to("--detach");
  EXPECT_NE(s.message.find("--detach"), std::string::npos) << s.message;
  EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "main");

  repo.git({"checkout", "--quiet", "--", "a.txt"});
  s.switch_to("other");
  EXPECT_EQ(s.message, "on other");
  EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "other");
  EXPECT_EQ(s.branches.current, std::optional<std::string>("other"));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->hex(), repo.head());
  EXPECT_EQ(s.history_loads, 2u);
  EXPECT_FALSE(s.selection);
  EXPECT_FALSE(s.opened);
  EXPECT_TRUE(s.diffs.empty());
}

}  // namespace
}  // namespace varnel
