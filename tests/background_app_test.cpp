// The window with its git work in the background, in headless frames: while a command runs, the
// controls that would start another are disabled and say what runs, frames keep coming, and the
// results are applied at the start of a frame. A gate on the worker holds a job back on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/app_probe.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using jobs::Topic;
using testing::centre;
using testing::frames_until_idle;
using testing::has;
using testing::Gate;
using testing::item;
using testing::open_in_background;
using testing::Opener;
using testing::TestRepo;
using testing::Watchdog;

TEST(BackgroundApp, WhileACommitRunsItsButtonSaysSoAndNoOtherCommandStarts) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "changed\n");
  repo.git({"add", "a.txt"});
  repo.write("b.txt", "b\n");
  Gate loading(Topic::Reload);
  Gate gate(Topic::Command);
  GitApp app = open_in_background(repo.dir());
  Opener opener{gate};
  Opener opener_loading{loading};
  headless::Context ctx;
  frames_until_idle(ctx, app);
  ASSERT_EQ(app.session.commits.size(), 1u);
  EXPECT_GT(app.repaint_after, 0.1) << "no frames are asked for while nothing runs";
  // While a reload is held back, frames keep coming and the window keeps drawing.
  loading.attach(app.session);
  app.session.reload();
  loading.wait_until_held();
  ctx.frame(app);
  EXPECT_TRUE(app.session.busy());
  EXPECT_LE(app.repaint_after, 0.1) << "frames keep coming while work runs";
  loading.open();
  frames_until_idle(ctx, app);
  EXPECT_GT(app.repaint_after, 0.1) << "and stop when it ends";

  ctx.click(app, centre(item(app, "history.side.unstaged")));
  frames_until_idle(ctx, app);
  gate.attach(app.session);
  app.commit_message = "one";
  ctx.frame(app);
  ctx.click(app, centre(item(app, "commit.button")));
  gate.wait_until_held();
  ctx.frame(app);
  EXPECT_EQ(app.session.write_in_progress(), std::optional<std::string>(Session::kCommitting));

  // Neither a second commit nor a stage starts while it runs.
  app.commit_message = "two";
  ctx.frame(app);
  ctx.click(app, centre(item(app, "commit.button")));
  ctx.click(app, centre(item(app, "files.stage.unstaged.0")));
  gate.open();
  frames_until_idle(ctx, app);

  EXPECT_EQ(app.session.write_in_progress(), std::nullopt);
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "one\nbase\n");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "?? b.txt\n");
  ASSERT_EQ(app.session.commits.size(), 2u);
  EXPECT_EQ(app.session.commits.front().summary, "one");
  EXPECT_EQ(app.commit_message, "two") << "the refused click left the editor as it was";

  // Once the commit is done, the same click stages.
  ctx.click(app, centre(item(app, "files.stage.unstaged.0")));
  frames_until_idle(ctx, app);
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "A  b.txt\n");
  EXPECT_EQ(app.session.message, "staged b.txt");
}

// Browsing goes on while git works: a commit clicked while a commit is being written shows its
// details at once, and keeps showing them once the write is done and the list has moved.
TEST(BackgroundApp, ACommitClickedWhileACommitRunsShowsItsDetails) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.commit_files("second", {{"b.txt", "b\n"}});
  repo.write("a.txt", "changed\n");
  repo.git({"add", "a.txt"});
  Gate gate(Topic::Command);
  GitApp app = open_in_background(repo.dir());
  Opener opener{gate};
  headless::Context ctx;
  frames_until_idle(ctx, app);
  ASSERT_EQ(app.session.commits.size(), 2u);
  ctx.click(app, centre(item(app, "history.side.staged")));
  frames_until_idle(ctx, app);

  gate.attach(app.session);
  app.commit_message = "third";
  ctx.frame(app);
  ctx.click(app, centre(item(app, "commit.button")));
  gate.wait_until_held();
  Watchdog watchdog(gate);
  ctx.click(app, centre(item(app, "history.commit.1")));  // "base"
  ASSERT_EQ(app.session.selection, Selection::commit(1));
  // The commit's read runs beside the held write; its result is applied at the start of a frame.
  while (!app.session.details) {
    auto apply = app.session.runner()->wait_next();
    ASSERT_TRUE(apply);
    (*apply)(app.session);
  }
  ctx.frame(app);
  EXPECT_TRUE(has(app, "details.author"));
  EXPECT_EQ(app.session.details->message, "base\n");
  EXPECT_EQ(app.session.write_in_progress(), std::optional<std::string>(Session::kCommitting));
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "second\nbase\n") << "the write is still held";

  gate.open();
  frames_until_idle(ctx, app);
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "third\nsecond\nbase\n");
  ASSERT_EQ(app.session.commits.size(), 3u);
  EXPECT_EQ(app.session.selection, Selection::commit(2)) << "the clicked commit stays selected in its new row";
  ASSERT_TRUE(app.session.details);
  EXPECT_EQ(app.session.details->message, "base\n");
  EXPECT_TRUE(has(app, "details.author"));
}

}  // namespace
}  // namespace varnel
