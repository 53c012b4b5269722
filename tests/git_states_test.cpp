// The states git can be in, with git as the oracle: conflicted paths (never staged or unstaged
// behind git's back, resolved only on an explicit choice), operations in progress with their
// Continue / Abort / Skip, and a detached HEAD whose commits are never left behind silently.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/branches.h"
#include "core/operation.h"
#include "core/session.h"
#include "core/worktree.h"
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
using testing::chomp;
using testing::centre;
using testing::has;
using testing::has_prefix;
using testing::item;
using testing::open_app;

// One merge that leaves all seven kinds of conflict git knows:
//   uu.txt both modified, aa.txt both added, du.txt deleted by us, ud.txt deleted by them, and a
//   rename/rename of r.txt (to ours.txt here, to theirs.txt there): r.txt both deleted, ours.txt
//   added by us, theirs.txt added by them.
void seven_conflicts(TestRepo& repo) {
  const std::string body = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
  repo.commit_files("base", {{"uu.txt", "base\n"}, {"du.txt", "base\n"}, {"ud.txt", "base\n"}, {"r.txt", body},
                             {"keep.txt", "keep\n"}});
  repo.git({"switch", "--quiet", "-c", "feature"});
  repo.write("uu.txt", "theirs\n");
  repo.write("aa.txt", "theirs added\n");
  repo.write("du.txt", "theirs changed\n");
  repo.remove("ud.txt");
  repo.git({"mv", "r.txt", "theirs.txt"});
  repo.commit("feature side");
  repo.git({"switch", "--quiet", "main"});
  repo.write("uu.txt", "ours\n");
  repo.write("aa.txt", "ours added\n");
  repo.remove("du.txt");
  repo.write("ud.txt", "ours changed\n");
  repo.git({"mv", "r.txt", "ours.txt"});
  repo.commit("main side");
  const auto merge = repo.try_git({"merge", "feature"});
  ASSERT_NE(merge.exit_code, 0) << merge.out << merge.err;
}

std::string stages(TestRepo& repo) { return repo.git({"ls-files", "-s"}); }

TEST(Conflicts, SevenKindsAreListedApartAndOnlyAnExplicitResolutionTouchesTheIndex) {
  TestRepo repo;
  seven_conflicts(repo);
  const std::string before = stages(repo);
  const std::string status = repo.git({"status", "--porcelain=v1"});
  for (const char* line : {"UU uu.txt", "AA aa.txt", "DU du.txt", "UD ud.txt", "DD r.txt", "AU ours.txt",
                           "UA theirs.txt"})
    ASSERT_NE(status.find(line), std::string::npos) << line << " missing from\n" << status;

  GitApp app = open_app(repo.dir());
  Session& s = app.session;
  ASSERT_EQ(s.changes.conflicts.size(), 7u);
  EXPECT_TRUE(s.changes.staged.empty());
  EXPECT_TRUE(s.changes.unstaged.empty());
  EXPECT_EQ(s.working_rows(), std::vector<Side>{Side::Conflicted});
  EXPECT_EQ(s.operation_line, "Merging feature into main \xE2\x80\x94 7 conflicts");

  // Every action that is not a resolution, through the session and through the window: the index
  // (all three stages of every path) stays exactly as git left it.
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"select the conflicts row", [&] { ctx.click(app, centre(item(app, "history.side.conflicts"))); }},
      {"stage a conflict by index", [&] { s.stage(Side::Conflicted, 0); }},
      {"stage past the end", [&] { s.stage(Side::Unstaged, 0); }},
      {"unstage past the end", [&] { s.stage(Side::Staged, 0); }},
      {"apply git's combined diff as a hunk",
       [&] { s.apply_hunk(Side::Conflicted, repo.git({"diff", "--", "uu.txt"})); }},
      {"apply it as an unstaged hunk", [&] { s.apply_hunk(Side::Unstaged, repo.git({"diff", "--", "uu.txt"})); }},
      {"open every conflicted file",
       [&] {
         for (std::size_t i = 0; i < 7; ++i) s.open_file(FileRef::working(Side::Conflicted, i));
       }},
      {"step through the files", [&] { s.step_file(Direction::Down, 10); }},
      {"poll and reload", [&] {
         s.poll();
         s.reload();
       }},
      {"draw a few frames with the conflicts selected", [&] {
         s.select(Selection::side(Side::Conflicted));
         for (int i = 0; i < 3; ++i) ctx.frame(app);
       }},
  };
  for (const Step& step : steps) {
    step.run();
    ctx.frame(app);
    EXPECT_EQ(stages(repo), before) << step.what;
    EXPECT_EQ(s.changes.conflicts.size(), 7u) << step.what;
  }
  EXPECT_EQ(s.message.find("has conflicts"), std::string::npos) << "last step ended in a reload: " << s.message;
  s.stage(Side::Conflicted, 0);
  EXPECT_EQ(s.message, "aa.txt has conflicts: mark it resolved or take a side");

  // The window offers resolutions only: no Stage, no Unstage, no hunk button on the combined diff.
  s.select(Selection::side(Side::Conflicted));
  s.open_file(FileRef::working(Side::Conflicted, 6));  // uu.txt, with a combined diff
  ctx.frame(app);
  ctx.frame(app);
  ASSERT_TRUE(has(app, "files.resolved.0"));
  ASSERT_TRUE(has(app, "files.ours.6"));
  ASSERT_TRUE(has(app, "files.theirs.6"));
  EXPECT_FALSE(has_prefix(app, "files.stage."));
  EXPECT_FALSE(has_prefix(app, "diff.hunk_button."));
  ASSERT_TRUE(has_prefix(app, "diff.hunk."));  // the combined diff is shown, read-only
  EXPECT_EQ(stages(repo), before);
}

TEST(Conflicts, ResolutionsMatchWhatGitDoesByHand) {
  // Each resolution against the same resolution done with git itself in a twin repository.
  struct Case {
    const char* path;
    Session::Resolution how;
    std::vector<std::vector<std::string>> by_hand;
  };
  using R = Session::Resolution;
  const std::vector<Case> cases = {
      {"uu.txt", R::Theirs, {{"checkout", "--theirs", "--", "uu.txt"}, {"add", "--", "uu.txt"}}},
      {"uu.txt", R::Ours, {{"checkout", "--ours", "--", "uu.txt"}, {"add", "--", "uu.txt"}}},
      {"aa.txt", R::Theirs, {{"checkout", "--theirs", "--", "aa.txt"}, {"add", "--", "aa.txt"}}},
      {"du.txt", R::Ours, {{"rm", "--quiet", "--", "du.txt"}}},
      {"du.txt", R::Theirs, {{"checkout", "--theirs", "--", "du.txt"}, {"add", "--", "du.txt"}}},
      {"ud.txt", R::Theirs, {{"rm", "--quiet", "--", "ud.txt"}}},
      {"ud.txt", R::Ours, {{"checkout", "--ours", "--", "ud.txt"}, {"add", "--", "ud.txt"}}},
      {"r.txt", R::Ours, {{"rm", "--quiet", "--", "r.txt"}}},
      {"ours.txt", R::Ours, {{"checkout", "--ours", "--", "ours.txt"}, {"add", "--", "ours.txt"}}},
      {"theirs.txt", R::Ours, {{"rm", "--quiet", "--", "theirs.txt"}}},
      {"theirs.txt", R::AsItIs, {{"add", "--", "theirs.txt"}}},
      {"r.txt", R::AsItIs, {{"add", "--", "r.txt"}}},
  };
  for (const Case& c : cases) {
    TestRepo ours, twin;
    seven_conflicts(ours);
    seven_conflicts(twin);
    Session s = must_open(ours.dir());
    std::size_t index = s.changes.conflicts.size();
    for (std::size_t i = 0; i < s.changes.conflicts.size(); ++i)
      if (s.changes.conflicts[i].path == c.path) index = i;
    ASSERT_LT(index, s.changes.conflicts.size()) << c.path;
    s.resolve(index, c.how);
    for (const auto& args : c.by_hand) twin.git(args);
    EXPECT_EQ(stages(ours), stages(twin)) << c.path << " " << static_cast<int>(c.how);
    EXPECT_EQ(ours.git({"status", "--porcelain=v1"}), twin.git({"status", "--porcelain=v1"})) << c.path;
    EXPECT_EQ(fs::exists(ours.dir() / c.path), fs::exists(twin.dir() / c.path)) << c.path;
    if (fs::exists(twin.dir() / c.path)) {
      EXPECT_EQ(ours.read(c.path), twin.read(c.path)) << c.path;
    }
    EXPECT_EQ(s.changes.conflicts.size(), 6u) << c.path;
    EXPECT_EQ(s.message.rfind("resolved " + std::string(c.path), 0), 0u) << s.message;
  }
}

TEST(Conflicts, MarkResolvedAsksOnceWhileMarkersAreLeft) {
  TestRepo repo;
  seven_conflicts(repo);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.click(app, centre(item(app, "history.side.conflicts")));
  ctx.frame(app);
  const std::string before = stages(repo);
  ASSERT_EQ(app.session.changes.conflicts[6].path, "uu.txt");
  ASSERT_NE(repo.read("uu.txt").find("<<<<<<< HEAD"), std::string::npos);

  // Markers left: the click asks, and nothing happens until the answer.
  ctx.click(app, centre(item(app, "files.resolved.6")));
  ctx.frame(app);
  ctx.frame(app);  // a pop-up that sizes itself is placed in its second frame
  ASSERT_TRUE(app.question);
  EXPECT_EQ(app.question->text, "uu.txt still has conflict markers: mark it resolved anyway?");
  ASSERT_TRUE(has(app, "question.resolve"));
  EXPECT_EQ(stages(repo), before);
  ctx.click(app, centre(item(app, "question.cancel")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(stages(repo), before);

  // Asked again on the next click; this time the answer is yes, and git adds the file as it is.
  ctx.click(app, centre(item(app, "files.resolved.6")));
  ctx.frame(app);
  ctx.frame(app);  // a pop-up that sizes itself is placed in its second frame
  ASSERT_TRUE(app.question);
  ctx.click(app, centre(item(app, "question.resolve")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(app.session.message, "resolved uu.txt");
  const std::string staged = repo.git({"ls-files", "-s", "--", "uu.txt"});
  EXPECT_EQ(staged.find(" 1\t"), std::string::npos) << staged;
  EXPECT_NE(staged.find(" 0\tuu.txt"), std::string::npos) << staged;
  EXPECT_EQ(repo.git({"show", ":uu.txt"}), repo.read("uu.txt"));

  // A file edited clean is resolved at once, without a question.
  repo.write("aa.txt", "both, merged by hand\n");
  ASSERT_EQ(app.session.changes.conflicts[0].path, "aa.txt");
  EXPECT_FALSE(app.session.has_conflict_markers(0));
  ctx.click(app, centre(item(app, "files.resolved.0")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(app.session.message, "resolved aa.txt");
  EXPECT_EQ(repo.git({"show", ":aa.txt"}), "both, merged by hand\n");
}

// ---------------------------------------------------------------------------------------------
// Operations in progress

std::string short_of(TestRepo& repo, const std::string& rev) { return chomp(repo.git({"rev-parse", rev})).substr(0, 8); }

// topic: three commits changing lines 1, 5 and 9 of f.txt; main changes line 5, so the second
// pick conflicts and the others apply.
void diverged(TestRepo& repo) {
  repo.commit_files("base", {{"f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n"}, {"g.txt", "g\n"}});
  repo.git({"switch", "--quiet", "-c", "topic"});
  repo.commit_files("topic one", {{"f.txt", "1 topic\n2\n3\n4\n5\n6\n7\n8\n9\n"}});
  repo.commit_files("topic two", {{"f.txt", "1 topic\n2\n3\n4\n5 topic\n6\n7\n8\n9\n"}});
  repo.commit_files("topic three", {{"f.txt", "1 topic\n2\n3\n4\n5 topic\n6\n7\n8\n9 topic\n"}});
  repo.git({"switch", "--quiet", "main"});
  repo.commit_files("main two", {{"f.txt", "1\n2\n3\n4\n5 main\n6\n7\n8\n9\n"}});
}

TEST(Operations, ReadFromTheRepositoryAsGitKeepsThem) {
  struct Case {
    const char* name;
    std::function<std::string(TestRepo&)> start;  // starts the operation; gives the expected line
    OperationKind kind;
  };
  const std::vector<Case> cases = {
      {"rebase", [](TestRepo& r) {
         diverged(r);
         r.git({"switch", "--quiet", "topic"});
         EXPECT_NE(r.try_git({"rebase", "main"}).exit_code, 0);
         return "Rebasing 2/3 onto " + short_of(r, "main") + " \xE2\x80\x94 1 conflict";
       }, OperationKind::Rebase},
      {"interactive rebase", [](TestRepo& r) {
         diverged(r);
         r.git({"switch", "--quiet", "topic"});
         EXPECT_NE(r.try_git({"-c", "sequence.editor=true", "rebase", "-i", "main"}).exit_code, 0);
         return "Rebasing 2/3 onto " + short_of(r, "main") + " \xE2\x80\x94 1 conflict";
       }, OperationKind::Rebase},
      {"rebase, apply backend", [](TestRepo& r) {
         diverged(r);
         r.git({"switch", "--quiet", "topic"});
         EXPECT_NE(r.try_git({"rebase", "--apply", "main"}).exit_code, 0);
         return "Rebasing 2/3 onto " + short_of(r, "main") + " \xE2\x80\x94 1 conflict";
       }, OperationKind::Rebase},
      {"cherry-pick", [](TestRepo& r) {
         diverged(r);
         EXPECT_NE(r.try_git({"cherry-pick", "topic~1"}).exit_code, 0);
         return "Cherry-picking " + short_of(r, "topic~1") + " \xE2\x80\x94 1 conflict";
       }, OperationKind::CherryPick},
      {"revert", [](TestRepo& r) {
         diverged(r);
         r.commit_files("main three", {{"f.txt", "1\n2\n3\n4\n5 main again\n6\n7\n8\n9\n"}});
         EXPECT_NE(r.try_git({"revert", "--no-edit", "HEAD~1"}).exit_code, 0);
         return "Reverting " + short_of(r, "HEAD~1") + " \xE2\x80\x94 1 conflict";
       }, OperationKind::Revert},
      {"am", [](TestRepo& r) {
         diverged(r);
         // "topic two" does not apply on main's fifth line.
         const std::string patch = r.git({"format-patch", "--stdout", "topic~2..topic~1"});
         EXPECT_NE(r.try_git({"am"}, patch).exit_code, 0);
         return std::string("Applying patches 1/1");
       }, OperationKind::Am},
      {"bisect", [](TestRepo& r) {
         diverged(r);
         r.git({"bisect", "start", "topic", "main~1"});
         return std::string("Bisecting");
       }, OperationKind::Bisect},
  };
  for (const Case& c : cases) {
    TestRepo repo;
    const std::string expected = c.start(repo);
    Session s = must_open(repo.dir());
    ASSERT_TRUE(s.operation) << c.name;
    EXPECT_EQ(s.operation->kind, c.kind) << c.name;
    EXPECT_EQ(s.operation_line, expected) << c.name;
    // Abort is always offered and hands the repository back as it was.
    s.run_operation(OperationStep::Abort);
    EXPECT_FALSE(s.operation) << c.name << ": " << s.message;
    EXPECT_TRUE(s.operation_line.empty()) << c.name;
    EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "") << c.name;
  }
}

TEST(Operations, RebaseGoesOnWithSkipAndContinueWithoutAnEditor) {
  TestRepo repo;
  diverged(repo);
  repo.git({"switch", "--quiet", "topic"});
  ASSERT_NE(repo.try_git({"rebase", "main"}).exit_code, 0);
  Session s = must_open(repo.dir());
  ASSERT_TRUE(s.operation);
  EXPECT_TRUE(operation::offers(OperationKind::Rebase, OperationStep::Skip));
  EXPECT_FALSE(operation::offers(OperationKind::Merge, OperationStep::Skip));
  EXPECT_FALSE(operation::offers(OperationKind::Bisect, OperationStep::Continue));

  // Continue with the conflict left: git refuses, and says why.
  s.run_operation(OperationStep::Continue);
  ASSERT_TRUE(s.operation);
  EXPECT_NE(s.message.find("f.txt"), std::string::npos) << s.message;

  // Skip the conflicting pick: the third one applies (its change is on another line) and the
  // rebase ends; topic now sits on main with the other two commits.
  s.run_operation(OperationStep::Skip);
  EXPECT_FALSE(s.operation) << s.message;
  EXPECT_EQ(chomp(repo.git({"rev-list", "--count", "main..topic"})), "2");
  EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%s"})), "topic three");
  EXPECT_EQ(s.branches.current, std::optional<std::string>("topic"));
}

TEST(Operations, AMergeCommitsWithGitsPreparedMessageOnceNoConflictIsLeft) {
  TestRepo repo;
  repo.commit_files("base", {{"f.txt", "base\n"}, {"g.txt", "g\n"}});
  repo.git({"switch", "--quiet", "-c", "feature"});
  repo.commit_files("feature", {{"f.txt", "feature\n"}, {"h.txt", "h\n"}});
  repo.git({"switch", "--quiet", "main"});
  repo.commit_files("main", {{"f.txt", "main\n"}});
  ASSERT_NE(repo.try_git({"merge", "feature"}).exit_code, 0);
  const std::string merge_head = chomp(repo.git({"rev-parse", "MERGE_HEAD"}));

  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  ASSERT_TRUE(has(app, "operation.line"));
  EXPECT_TRUE(has(app, "operation.continue"));
  EXPECT_TRUE(has(app, "operation.abort"));
  EXPECT_FALSE(has(app, "operation.skip"));
  EXPECT_EQ(app.session.operation_line, "Merging feature into main \xE2\x80\x94 1 conflict");
  // The editor holds git's message without its comment lines.
  EXPECT_EQ(app.commit_message, "Merge branch 'feature'");

  // The staged side holds h.txt; committing is still not allowed while f.txt is in conflict.
  ctx.click(app, centre(item(app, "history.side.staged")));
  ctx.frame(app);
  ASSERT_TRUE(has(app, "commit.button"));
  ctx.click(app, centre(item(app, "commit.button")));
  ctx.frame(app);
  EXPECT_EQ(chomp(repo.git({"rev-parse", "MERGE_HEAD"})), merge_head);

  // Take theirs, then commit from the editor: a merge commit with both parents and the message.
  app.session.resolve(0, Session::Resolution::Theirs);
  ctx.frame(app);
  EXPECT_EQ(app.session.operation_line, "Merging feature into main");
  ctx.click(app, centre(item(app, "history.side.staged")));
  ctx.frame(app);
  ctx.click(app, centre(item(app, "commit.button")));
  ctx.frame(app);
  EXPECT_FALSE(app.session.operation) << app.session.message;
  EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%P"})).size(), 81u);
  EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%B"})), "Merge branch 'feature'");
  EXPECT_EQ(repo.read("f.txt"), "feature\n");
  EXPECT_TRUE(app.commit_message.empty());
}

TEST(Operations, ThePreparedMessageLeavesTheEditorWithItsOperation) {
  TestRepo repo;
  repo.commit_files("base", {{"f.txt", "base\n"}});
  repo.git({"switch", "--quiet", "-c", "feature"});
  repo.commit_files("feature", {{"f.txt", "feature\n"}});
  repo.git({"switch", "--quiet", "main"});
  repo.commit_files("main", {{"f.txt", "main\n"}});
  ASSERT_NE(repo.try_git({"merge", "feature"}).exit_code, 0);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ASSERT_EQ(app.commit_message, "Merge branch 'feature'");
  // Aborted: the merge's message is not left for the next commit.
  app.session.run_operation(OperationStep::Abort);
  ctx.frame(app);
  EXPECT_TRUE(app.commit_message.empty());
  // A message the user edited is theirs and stays.
  ASSERT_NE(repo.try_git({"merge", "feature"}).exit_code, 0);
  app.session.reload();
  ctx.frame(app);
  ASSERT_EQ(app.commit_message, "Merge branch 'feature'");
  app.commit_message += ", by hand";
  app.session.run_operation(OperationStep::Abort);
  ctx.frame(app);
  EXPECT_EQ(app.commit_message, "Merge branch 'feature', by hand");
}

TEST(Operations, ContinueConcludesAMergeWithGitsMessage) {
  TestRepo repo, twin;
  for (TestRepo* r : {&repo, &twin}) {
    r->commit_files("base", {{"f.txt", "base\n"}});
    r->git({"switch", "--quiet", "-c", "feature"});
    r->commit_files("feature", {{"f.txt", "feature\n"}});
    r->git({"switch", "--quiet", "main"});
    r->commit_files("main", {{"f.txt", "main\n"}});
    ASSERT_NE(r->try_git({"merge", "feature"}).exit_code, 0);
    r->git({"checkout", "--ours", "--", "f.txt"});
    r->git({"add", "--", "f.txt"});
  }
  Session s = must_open(repo.dir());
  ASSERT_TRUE(s.operation);
  EXPECT_TRUE(s.changes.staged.empty());  // resolved to ours: nothing differs from HEAD
  s.run_operation(OperationStep::Continue);
  EXPECT_FALSE(s.operation) << s.message;
  // git by hand, with an editor that keeps the prepared message.
  twin.git({"-c", "core.editor=true", "merge", "--continue"});
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B%n%P%n%T"}), twin.git({"log", "-1", "--format=%B%n%P%n%T"}));
  EXPECT_EQ(s.head_index, std::optional<std::size_t>(0));
}

// ---------------------------------------------------------------------------------------------
// Detached HEAD

// main: two commits; HEAD detached at main with two commits of its own on top.
void detached_with_work(TestRepo& repo) {
  repo.commit_files("one", {{"a.txt", "1\n"}});
  repo.commit_files("two", {{"a.txt", "2\n"}});
  repo.git({"switch", "--quiet", "--detach"});
  repo.commit_files("detached one", {{"a.txt", "3\n"}});
  repo.commit_files("detached two", {{"a.txt", "4\n"}});
}

TEST(DetachedHead, CountsTheCommitsNoReferenceReachesAsGitDoes) {
  TestRepo repo;
  detached_with_work(repo);
  repo.git({"tag", "old", "HEAD~3"});
  Session s = must_open(repo.dir());
  EXPECT_TRUE(s.detached);
  EXPECT_FALSE(s.branches.current);
  const std::string git_count = chomp(repo.git({"rev-list", "--count", "HEAD", "--not", "--branches", "--tags", "--remotes"}));
  EXPECT_EQ(std::to_string(s.commits_only_on_head()), git_count);
  EXPECT_EQ(s.commits_only_on_head(), 2u);
  // A tag on the newest commit holds them all.
  repo.git({"tag", "kept"});
  EXPECT_EQ(s.commits_only_on_head(), 0u);
  // On a branch there is nothing to leave behind.
  repo.git({"switch", "--quiet", "main"});
  s.poll();
  EXPECT_FALSE(s.detached);
  EXPECT_EQ(s.commits_only_on_head(), 0u);
  // Detached at the commit it was on: HEAD names the same commit, and the poll still notices.
  repo.git({"switch", "--quiet", "--detach", "HEAD"});
  s.poll();
  EXPECT_TRUE(s.detached);
  EXPECT_FALSE(s.branches.current);
}

TEST(DetachedHead, LeavingAsksOnceAndShowsGitsWarning) {
  TestRepo repo;
  detached_with_work(repo);
  const std::string detached_tip = repo.head();
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  // The checked-out commit carries a HEAD chip while HEAD is detached.
  EXPECT_TRUE(has(app, "history.head_chip"));
  EXPECT_EQ(app.session.head_index, std::optional<std::size_t>(0));

  ctx.double_click(app, centre(item(app, "branches.local.main")));
  ctx.frame(app);
  ctx.frame(app);  // a pop-up that sizes itself is placed in its second frame
  ASSERT_TRUE(app.question);
  EXPECT_EQ(app.question->text, "2 commits on the detached HEAD are on no branch: create a branch here first?");
  ASSERT_TRUE(has(app, "question.create"));
  ASSERT_TRUE(has(app, "question.switch"));
  EXPECT_EQ(repo.head(), detached_tip);  // nothing moved while the question is open

  ctx.click(app, centre(item(app, "question.switch")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "main");
  // git's own words, as it printed them on standard error of the successful switch.
  EXPECT_EQ(app.session.message.rfind(
                "on main \xE2\x80\x94 Warning: you are leaving 2 commits behind, not connected to\nany of your branches:",
                0),
            0u)
      << app.session.message;
  EXPECT_NE(app.session.message.find(detached_tip.substr(0, 7)), std::string::npos) << app.session.message;
  ctx.frame(app);
  EXPECT_FALSE(has(app, "history.head_chip"));
}

TEST(DetachedHead, CreateBranchKeepsTheCommitsThenSwitches) {
  TestRepo repo;
  detached_with_work(repo);
  const std::string detached_tip = repo.head();
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.double_click(app, centre(item(app, "branches.local.main")));
  ctx.frame(app);
  ASSERT_TRUE(app.question);
  ctx.frame(app);
  ASSERT_TRUE(has(app, "question.name"));
  ctx.click(app, centre(item(app, "question.name")));
  ctx.type(app, "kept-work");
  ctx.frame(app);
  ctx.click(app, centre(item(app, "question.create")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(chomp(repo.git({"rev-parse", "kept-work"})), detached_tip);
  EXPECT_EQ(chomp(repo.git({"symbolic-ref", "--short", "HEAD"})), "main");
  EXPECT_EQ(app.session.message, "created kept-work, on main");

  // With every commit on a branch, a later switch asks nothing.
  repo.git({"switch", "--quiet", "--detach", "kept-work"});
  app.session.reload();
  ctx.frame(app);
  ctx.double_click(app, centre(item(app, "branches.local.main")));
  ctx.frame(app);
  EXPECT_FALSE(app.question);
  EXPECT_EQ(app.session.message, "on main");
}

TEST(DetachedHead, WorkingRowsLinkToTheCommitHeadIsOn) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "1\n"}});
  repo.commit_files("two", {{"a.txt", "2\n"}});
  repo.commit_files("three", {{"a.txt", "3\n"}});
  repo.git({"switch", "--quiet", "--detach", "HEAD~2"});
  repo.write("a.txt", "changed\n");
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  ASSERT_EQ(app.session.head_index, std::optional<std::size_t>(2));
  ASSERT_TRUE(has(app, "history.head_link"));
  const Area link = item(app, "history.head_link");  // from its start to its end
  const Area head_row = item(app, "history.commit.2");
  EXPECT_NEAR(link.max.y, centre(head_row).y, 0.5f);
  EXPECT_LE(link.min.y, item(app, "history.commit.0").min.y + 0.5f);
  EXPECT_TRUE(has(app, "history.head_chip"));
}

}  // namespace
}  // namespace varnel
