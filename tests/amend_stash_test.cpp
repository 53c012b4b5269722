// Amending the last commit and the stash operations, through the session and through the panels.
// git's own view of the repository (log, stash list, status) is the oracle.
#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/session.h"
#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::must_open;
using testing::centre;
using testing::has;
using testing::item;
using testing::open_app;

// Number of commits reachable from HEAD, with git's trailing newline; the amend checks expect it
// to stay the same, which shows an amend replaced the last commit rather than adding one.
std::string count(TestRepo& repo) { return repo.git({"rev-list", "--count", "HEAD"}); }

TEST(Amend, StagedChangesJoinAndNothingStagedOnlyRewords) {
  TestRepo repo;
  const std::string root = repo.commit_files("root", {{"a.txt", "a\n"}});
  repo.commit_files("second\n\nwith a body", {{"b.txt", "b\n"}});
  Session s = must_open(repo.dir());
  EXPECT_EQ(s.head_message(), "second\n\nwith a body\n");

  repo.write("c.txt", "c\n");
  repo.git({"add", "c.txt"});
  // c.txt is staged before this amend, so it joins the rewritten commit: the count stays 2, the
  // parent is still root and the tree lists all three files.
  s.commit("second, with c", /*amend=*/true);
  EXPECT_EQ(count(repo), "2\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "second, with c\n\n");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), root + "\n");
  EXPECT_EQ(repo.git({"ls-tree", "--name-only", "HEAD"}), "a.txt\nb.txt\nc.txt\n");
  // rfind at position 0 checks only a prefix: the session's message must start with git's own
  // commit summary line, "[main " followed by the short id.
  EXPECT_EQ(s.message.rfind("[main ", 0), 0u) << s.message;
  EXPECT_EQ(s.commits.size(), 2u);
  // commits[0] is the newest entry, so it must now be the amended HEAD and not the commit it
  // replaced.
  EXPECT_EQ(s.commits[0].id.hex() + "\n", repo.git({"rev-parse", "HEAD"}));

  // Nothing is staged this time, so the second amend may change only the message: the tree id
  // taken here must come out the same.
  const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
  s.commit("reworded", true);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "reworded\n");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), tree);
  EXPECT_EQ(count(repo), "2\n");
}

TEST(Amend, RefusedBeforeTheFirstCommit) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  Session s = must_open(repo.dir());
  // With no commit yet, head_message is empty and an amend is refused; rev-parse --verify still
  // failing shows that no first commit was made either.
  EXPECT_EQ(s.head_message(), std::nullopt);
  s.commit("first", true);
  EXPECT_EQ(s.message, "there is no commit to amend yet");
  EXPECT_NE(repo.try_git({"rev-parse", "--verify", "HEAD"}).exit_code, 0);
}

TEST(Amend, PushedOnlyWhileTheUpstreamHasTheLastCommit) {
  TestRepo remote(/*bare=*/true);
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  {
    Session s = must_open(repo.dir());
    // Each check opens a fresh Session so it reads the repository as it is then: no upstream, then
    // "origin/main" right after the push, then nothing once a local commit is ahead or HEAD is
    // detached.
    EXPECT_EQ(s.head_pushed_to(), std::nullopt) << "no upstream";
  }
  repo.git({"remote", "add", "origin", remote.dir().string()});
  repo.git({"push", "--quiet", "-u", "origin", "main"});
  {
    Session s = must_open(repo.dir());
    EXPECT_EQ(s.head_pushed_to(), "origin/main");
  }
  repo.commit_files("two", {{"a.txt", "b\n"}});
  {
    Session s = must_open(repo.dir());
    EXPECT_EQ(s.head_pushed_to(), std::nullopt) << "the last commit is local";
  }
  repo.git({"switch", "--quiet", "--detach"});
  Session s = must_open(repo.dir());
  EXPECT_EQ(s.head_pushed_to(), std::nullopt) << "no branch";
}

TEST(Stash, PushListShowApplyPopDropAndUndo) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a changed\n");
  repo.write("new.txt", "untracked\n");
  Session s = must_open(repo.dir());

  // The surrounding spaces are trimmed, as the saved "On main: first" shows; untracked is false,
  // so new.txt stays in the working tree.
  s.stash_push("  first  ", /*untracked=*/false);
  EXPECT_EQ(s.message, "Saved working directory and index state On main: first");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "?? new.txt\n");
  // This push takes untracked files too, so status ends empty.
  s.stash_push("", true);
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "");
  ASSERT_EQ(s.stashes.size(), 2u);
  // Newest first: index 0 is the unnamed stash with git's default "WIP on main: " text; 7 + 5
  // keeps a seven-character short id, a space and the four letters of "base".
  EXPECT_EQ(s.stashes[0].message, "WIP on main: " + repo.git({"log", "-1", "--format=%h %s"}).substr(0, 7 + 5));
  EXPECT_EQ(s.stashes[1].message, "On main: first");
  EXPECT_EQ(s.stashes[1].id.hex() + "\n", repo.git({"rev-parse", "stash@{1}"}));
  s.stash_push("", false);
  EXPECT_EQ(s.message, "No local changes to save");

  // Shown like a commit: its files, their diffs and its details.
  s.select_stash(1);
  EXPECT_EQ(s.shown_stash, 1u);
  EXPECT_FALSE(s.selection);
  ASSERT_EQ(s.commit_files.size(), 1u);
  EXPECT_EQ(s.commit_files[0].path, "a.txt");
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0].hunks.at(0).lines.back(), (Line{LineKind::Added, "a changed"}));
  ASSERT_TRUE(s.details);

  s.stash_apply(1, /*pop=*/false);
  EXPECT_EQ(s.message, "applied stash@{1}");
  EXPECT_EQ(repo.read("a.txt"), "a changed\n");
  EXPECT_EQ(s.stashes.size(), 2u);
  EXPECT_EQ(s.shown_stash, 1u) << "an apply leaves the list and the stash on screen as they were";

  // A pop that conflicts keeps the stash and says what git said.
  repo.write("a.txt", "something else\n");
  repo.git({"add", "a.txt"});
  repo.commit("other");
  s.reload();
  s.stash_apply(1, /*pop=*/true);
  EXPECT_NE(s.message.find("CONFLICT (content): Merge conflict in a.txt"), std::string::npos) << s.message;
  EXPECT_EQ(s.stashes.size(), 2u);
  // The hard reset clears the conflicted state the failed pop left, so the drop below starts from
  // a clean tree.
  repo.git({"reset", "--quiet", "--hard"});

  // Drop, and undo the drop: the same stash comes back on top.
  // The message names the stash by the id git's own drop prints ("Dropped refs/stash@{1} (ID)").
  const Oid dropped = s.stashes[1].id;
  const std::string git_id = testing::chomp(repo.git({"rev-parse", "stash@{1}"}));
  s.stash_drop(1);
  // The id is git's full id, and the dash is an em dash written as its UTF-8 bytes.
  EXPECT_EQ(s.message, "dropped stash@{1}: On main: first (" + git_id + ") \xE2\x80\x94 undo with Ctrl+Z");
  EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), s.stashes[0].message + "\n");
  // The undo stores the dropped stash as the newest entry, so the order flips: it comes back at
  // index 0, ahead of the WIP stash.
  s.undo();
  EXPECT_EQ(s.message, "restored On main: first as stash@{0}");
  ASSERT_EQ(s.stashes.size(), 2u);
  EXPECT_EQ(s.stashes[0].id, dropped);
  EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: first\n" + s.stashes[1].message + "\n");

  // Someone else changed the list: refused rather than acting on another stash.
  repo.git({"stash", "drop", "--quiet", "stash@{0}"});
  s.stash_drop(1);
  EXPECT_EQ(s.message, "the stash list changed; pick the stash again");
  EXPECT_EQ(repo.git({"stash", "list", "--format=%H"}), s.stashes[0].id.hex() + "\n");

  // This last stash was pushed with untracked files, so popping it brings new.txt back and empties
  // the list.
  s.stash_apply(0, true);
  EXPECT_EQ(s.message, "popped stash@{0}");
  EXPECT_TRUE(s.stashes.empty());
  EXPECT_EQ(repo.read("new.txt"), "untracked\n");
}

// One pushed commit plus an unstaged change to a.txt; two warm-up frames lay the panels out before
// the first click, and selecting the unstaged side brings up the commit panel.
class Panels : public ::testing::Test {
 protected:
  TestRepo remote{true};
  TestRepo repo;
  std::unique_ptr<GitApp> app;
  headless::Context ui;

  void SetUp() override {
    repo.commit_files("the last commit\n\nits body", {{"a.txt", "a\n"}});
    repo.git({"remote", "add", "origin", remote.dir().string()});
    repo.git({"push", "--quiet", "-u", "origin", "main"});
    repo.write("a.txt", "a changed\n");
    app = std::make_unique<GitApp>(open_app(repo.dir()));
    ui.move_away();
    ui.frame(*app);
    ui.frame(*app);
    ui.click(*app, centre(item(*app, "history.side.unstaged")));
    ui.frame(*app);
  }
  // Clicks the centre of an item recorded in the last frame, then draws one more frame so the
  // result is laid out and recorded in turn.
  void click(const std::string& name) {
    ui.click(*app, centre(item(*app, name)));
    ui.frame(*app);
  }
};

TEST_F(Panels, AmendFillsTheEditorWarnsWhenPushedAndRewordsWithNothingStaged) {
  app->commit_message = "typed before";
  // Turning amend on keeps the typed text aside and loads HEAD's message; HEAD is still what
  // origin/main points at, so the pushed warning shows.
  click("commit.amend");
  EXPECT_TRUE(app->amend);
  EXPECT_EQ(app->commit_message, "the last commit\n\nits body");
  ASSERT_TRUE(has(*app, "commit.pushed"));
  // Turned off with the message untouched, the earlier text comes back.
  click("commit.amend");
  EXPECT_FALSE(app->amend);
  EXPECT_EQ(app->commit_message, "typed before");
  EXPECT_FALSE(has(*app, "commit.pushed"));

  click("commit.amend");
  app->commit_message = "reworded";
  ui.frame(*app);
  // a.txt was never staged, so only the message changes: the count stays 1 and status still lists
  // a.txt; afterwards amend is off and the editor is empty.
  click("commit.button");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "reworded\n");
  EXPECT_EQ(count(repo), "1\n");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M a.txt\n") << "nothing staged joined it";
  EXPECT_FALSE(app->amend);
  EXPECT_EQ(app->commit_message, "");
  // Now the last commit is local: no warning.
  click("commit.amend");
  EXPECT_FALSE(has(*app, "commit.pushed"));
}

TEST_F(Panels, StashFromTheCommitPanelThenSelectAndDropFromTheListAndUndo) {
  repo.write("u.txt", "u\n");
  app->commit_message = "my stash";
  // With untracked on, u.txt is stashed as well, so status ends empty; the typed message becomes
  // the stash's message and the editor is cleared.
  click("commit.stash_untracked");
  EXPECT_TRUE(app->stash_untracked);
  click("commit.stash");
  EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: my stash\n");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "");
  EXPECT_EQ(app->commit_message, "");

  ASSERT_TRUE(has(*app, "branches.stash.0"));
  // The drop button only appears once a stash is selected.
  EXPECT_FALSE(has(*app, "branches.stash_drop"));
  click("branches.stash.0");
  EXPECT_EQ(app->session.shown_stash, 0u);
  ASSERT_TRUE(has(*app, "files.open.commit.0"));
  click("branches.stash_drop");
  EXPECT_EQ(repo.git({"stash", "list"}), "");
  ASSERT_TRUE(has(*app, "files.undo"));
  ui.move(centre(item(*app, "panel.central")));
  // Z with the flag set stands for the Ctrl+Z the drop offers, pressed with the pointer over the
  // central panel.
  ui.press(*app, GLFW_KEY_Z, true);
  EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: my stash\n");
  ui.frame(*app);
  click("branches.stash.0");
  click("branches.stash_pop");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M a.txt\n?? u.txt\n");
}

// git refusing a commit, an amend or a stash (a pre-commit hook that fails, an index locked by
// another git) leaves the typed message in the editor, with git's words in the message line; once
// git takes it, the editor empties.
TEST_F(Panels, ARefusedCommitAmendOrStashKeepsTheMessage) {
  // The hook prints to stderr and exits 1, so every commit, amend or not, fails with that text;
  // owner_all makes it executable.
  const fs::path hook = repo.dir() / ".git" / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n";
  }
  fs::permissions(hook, fs::perms::owner_all);
  repo.git({"add", "a.txt"});
  // Staging a.txt and reloading gives a staged side to select; head is recorded so each step can
  // be checked not to move it.
  app->session.reload();
  ui.frame(*app);
  click("history.side.staged");
  const std::string head = repo.head();

  struct Step {
    const char* name;
    bool amend;
    const char* button;
    std::string typed;
  };
  const Step steps[] = {{"commit", false, "commit.button", "a careful message\n\nwith a body"},
                        {"amend", true, "commit.button", "reworded with care"},
                        {"stash", false, "commit.stash", "my stash"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The steps run in order, so amend is toggled only when the previous step left it otherwise:
    // on for the amend step, off again for the stash.
    if (step.amend != app->amend) click("commit.amend");
    ASSERT_EQ(app->amend, step.amend);
    app->commit_message = step.typed;
    ui.frame(*app);
    const fs::path lock = repo.dir() / ".git" / "index.lock";
    // The hook does not stop a stash, so an empty index.lock makes git refuse it instead; the lock
    // is removed after that step's checks.
    if (std::string(step.name) == "stash") std::ofstream(lock) << "";
    click(step.button);
    ui.frame(*app);
    EXPECT_EQ(app->commit_message, step.typed);
    EXPECT_EQ(app->amend, step.amend);
    EXPECT_EQ(repo.head(), head);
    // No step may leave a stash behind, the stash step included.
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    const std::string said = app->session.message;
    if (std::string(step.name) == "stash") {
      // git stash says nothing here; the message line still says it failed.
      EXPECT_EQ(said, "git stash failed (exit status 1) and said nothing; is another git running?");
      fs::remove(lock);
    } else {
      EXPECT_EQ(said, "the hook says no");
    }
  }
  // Without the hook, the commit goes through and takes the message with it.
  fs::remove(hook);
  app->commit_message = "at last";
  click("commit.button");
  ui.frame(*app);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "at last\n");
  EXPECT_EQ(app->commit_message, "");
}

}  // namespace
}  // namespace varnel
