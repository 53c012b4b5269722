// The frame's keyboard: Ctrl+R, Ctrl+Enter, Down and Up, where the pointer is, what a focused
// text field keeps for itself, and frames whose request leaves the keys unread.

#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

// Six commits, two unstaged files and one staged file.
std::unique_ptr<TestRepo> fixture() {
  auto repo = std::make_unique<TestRepo>();
  for (int i = 0; i < 6; ++i)
    repo->commit_files("commit " + std::to_string(i),
                       {{"a.txt", "a" + std::to_string(i) + "\n"}, {"b.txt", "b" + std::to_string(i) + "\n"}});
  repo->write("a.txt", "changed a\n");
  repo->write("b.txt", "changed b\n");
  repo->write("s.txt", "staged\n");
  repo->git({"add", "s.txt"});
  return repo;
}

GitApp open_app(const TestRepo& repo) {
  auto app = GitApp::create(repo.dir());
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().text());
  return std::move(app).value();
}

ImVec2 centre(const Area& a) { return ImVec2((a.min.x + a.max.x) / 2, (a.min.y + a.max.y) / 2); }

std::size_t commit_count(TestRepo& repo) { return std::stoul(repo.git({"rev-list", "--count", "HEAD"})); }

class Keys : public ::testing::Test {
 protected:
  std::unique_ptr<TestRepo> repo = fixture();
  GitApp app = open_app(*repo);
  headless::Context ui;

  void SetUp() override {
    ui.move_away();
    ui.frame(app);
    ui.frame(app);
  }
  ImVec2 at(const std::string& name) {
    auto it = app.probe.items.find(name);
    EXPECT_NE(it, app.probe.items.end()) << name;
    return it == app.probe.items.end() ? ImVec2(-1, -1) : centre(it->second);
  }
  void click(const std::string& name) { ui.click(app, at(name)); }
  std::optional<std::size_t> row() const {
    return app.session.selection ? app.session.row_of(*app.session.selection) : std::nullopt;
  }
};

TEST_F(Keys, CtrlRReloadsOnlyWithThePointerOverTheApplication) {
  const std::size_t loads = app.session.history_loads;
  ui.move(at("panel.central"));
  ui.press(app, GLFW_KEY_R);  // no Ctrl: nothing
  EXPECT_EQ(app.session.history_loads, loads);
  ui.press(app, GLFW_KEY_R, /*ctrl=*/true);
  EXPECT_EQ(app.session.history_loads, loads + 1);
  ui.press(app, GLFW_KEY_R, /*ctrl=*/true, /*shift=*/true);  // Shift may be held
  EXPECT_EQ(app.session.history_loads, loads + 2);
  ui.move_away();
  ui.press(app, GLFW_KEY_R, true);
  EXPECT_EQ(app.session.history_loads, loads + 2);
  // Outside the area but inside the display: a host's other panel.
  ui.move(ImVec2(5000, 5000));
  ui.press(app, GLFW_KEY_R, true);
  EXPECT_EQ(app.session.history_loads, loads + 2);
}

TEST_F(Keys, NothingActsWithThePointerOutside) {
  click("history.commit.2");
  const auto before = row();
  app.commit_message = "should stay";
  const std::size_t commits = commit_count(*repo);
  ui.move_away();
  for (int key : {GLFW_KEY_DOWN, GLFW_KEY_UP}) ui.press(app, key);
  ui.press(app, GLFW_KEY_ENTER, true);
  EXPECT_EQ(row(), before);
  EXPECT_EQ(app.commit_message, "should stay");
  EXPECT_EQ(commit_count(*repo), commits);
}

TEST_F(Keys, ArrowsStepTheHistoryRowsUnlessThePointerIsOverTheFiles) {
  click("history.commit.1");
  const std::size_t start = *row();
  // Over the history, the diff view and the branch panel: history rows.
  for (const char* where : {"panel.history", "panel.central", "panel.branches", "panel.details"}) {
    ui.move(at(where));
    ui.press(app, GLFW_KEY_DOWN);
    EXPECT_EQ(row(), start + 1) << where;
    ui.press(app, GLFW_KEY_UP, false, /*shift=*/true);  // Shift may be held
    EXPECT_EQ(row(), start) << where;
  }
  // Ctrl+Down is no step.
  ui.move(at("panel.history"));
  ui.press(app, GLFW_KEY_DOWN, true);
  EXPECT_EQ(row(), start);

  // Over the file list: files of the selected row, as Session::step_file moves them.
  click("history.side.unstaged");
  GitApp twin = open_app(*repo);
  twin.session.select(*app.session.selection);
  ASSERT_EQ(app.session.opened, twin.session.opened);
  const auto selected_row = row();
  ui.move(at("panel.files"));
  ui.press(app, GLFW_KEY_DOWN);
  twin.session.step_file(Direction::Down);
  EXPECT_EQ(app.session.opened, twin.session.opened);
  EXPECT_NE(app.session.opened, (std::optional<FileRef>(FileRef::working(Side::Unstaged, 0))));
  EXPECT_EQ(row(), selected_row);
  ui.press(app, GLFW_KEY_UP);
  twin.session.step_file(Direction::Up);
  EXPECT_EQ(app.session.opened, twin.session.opened);
}

TEST_F(Keys, AHeldArrowStepsAtMostOnceAFrame) {
  click("history.commit.0");
  const std::size_t start = *row();
  ui.move(at("panel.history"));
  ui.key_down(GLFW_KEY_DOWN);
  // Long frames: every one after the first holds several repeat periods, yet steps once.
  for (int i = 0; i < 3; ++i) ui.frame(app, 0.5f);
  ui.key_up(GLFW_KEY_DOWN);
  ui.frame(app);
  EXPECT_EQ(row(), start + 3);
  // Short frames: the repeat delay holds the second step back.
  ui.key_down(GLFW_KEY_UP);
  for (int i = 0; i < 5; ++i) ui.frame(app, 0.05f);
  ui.key_up(GLFW_KEY_UP);
  ui.frame(app);
  EXPECT_EQ(row(), start + 2);
}

TEST_F(Keys, AFocusedTextFieldKeepsTheArrowsButNotTheShortcuts) {
  click("history.commit.1");
  const auto before = row();
  click("branches.field");
  ui.type(app, "topic");
  EXPECT_EQ(app.branch_name, "topic");
  ui.move(at("panel.history"));
  ui.press(app, GLFW_KEY_DOWN);
  ui.press(app, GLFW_KEY_UP);
  EXPECT_EQ(row(), before) << "arrows went to the field";
  const std::size_t loads = app.session.history_loads;
  ui.press(app, GLFW_KEY_R, true);
  EXPECT_EQ(app.session.history_loads, loads + 1) << "Ctrl+R still reloads";
  EXPECT_EQ(app.branch_name, "topic");
}

TEST_F(Keys, CtrlEnterInTheCommitEditorCommitsWithoutALineBreak) {
  click("history.side.staged");
  ASSERT_TRUE(app.probe.items.count("commit.message"));
  click("commit.message");
  ui.type(app, "Add s");
  ui.press(app, GLFW_KEY_ENTER);  // a plain Enter is a line break
  ui.type(app, "body");
  EXPECT_EQ(app.commit_message, "Add s\nbody");
  const std::size_t commits = commit_count(*repo);
  ui.press(app, GLFW_KEY_ENTER, true);
  EXPECT_EQ(commit_count(*repo), commits + 1);
  EXPECT_EQ(repo->git({"log", "-1", "--format=%B"}), "Add s\nbody\n\n");
  EXPECT_TRUE(app.commit_message.empty());
  // The editor keeps the keyboard focus with the emptied text: the next message is typed at once,
  // without a click, starting afresh, and the old message is not in its undo history.
  ui.press(app, GLFW_KEY_Z, true);
  EXPECT_EQ(app.commit_message, "");
  ui.type(app, "x");
  EXPECT_EQ(app.commit_message, "x");
  // Typing in the very frame after the commit is kept too.
  ui.press(app, GLFW_KEY_ENTER);
  ui.type(app, "more");
  ui.key_down(GLFW_KEY_ENTER, true);
  ui.frame(app);
  ui.key_up(GLFW_KEY_ENTER);
  EXPECT_EQ(commit_count(*repo), commits + 1);  // nothing staged now: git refused
  ui.type(app, "y");
  EXPECT_EQ(app.commit_message, "y");
}

TEST_F(Keys, CtrlEnterCommitsWhateverIsSelectedAndOnlyOnceWhenHeld) {
  // A commit row is selected: no commit box, but the typed message still commits.
  app.commit_message = "From earlier";
  click("history.commit.3");
  ASSERT_FALSE(app.probe.items.count("panel.commit"));
  const std::size_t commits = commit_count(*repo);
  ui.move(at("panel.central"));
  ui.key_down(GLFW_KEY_ENTER, true);
  for (int i = 0; i < 30; ++i) ui.frame(app, 0.05f);  // 1.5 s held
  ui.key_up(GLFW_KEY_ENTER);
  ui.frame(app);
  EXPECT_EQ(commit_count(*repo), commits + 1);
  EXPECT_EQ(repo->git({"log", "-1", "--format=%s"}), "From earlier\n");
  EXPECT_TRUE(app.commit_message.empty());
  // The message line keeps the commit's own report, not a refusal of a repeated empty commit.
  EXPECT_NE(app.session.message.find("From earlier"), std::string::npos) << app.session.message;

  // Nothing staged now: git refuses, the editor is still emptied.
  app.commit_message = "Nothing to commit";
  ui.press(app, GLFW_KEY_KP_ENTER, true);
  EXPECT_EQ(commit_count(*repo), commits + 1);
  EXPECT_TRUE(app.commit_message.empty());
  EXPECT_EQ(app.session.message.find("From earlier"), std::string::npos) << app.session.message;
}

TEST_F(Keys, AFrameThatRanARequestReadsNoKeys) {
  click("history.side.unstaged");
  ASSERT_TRUE(app.probe.items.count("files.open.unstaged.1"));
  // Press on the second file row, then release it in the frame in which Down is pressed too:
  // the OpenFile request runs and the arrow, which would move on to another file, is unread.
  ui.move(at("files.open.unstaged.1"));
  ui.frame(app);
  ui.io().MouseDown[0] = true;
  ui.frame(app);
  ui.io().MouseDown[0] = false;
  ui.key_down(GLFW_KEY_DOWN);
  ui.frame(app);
  ui.key_up(GLFW_KEY_DOWN);
  ui.frame(app);
  EXPECT_EQ(app.session.opened, (std::optional<FileRef>(FileRef::working(Side::Unstaged, 1))));
  // The same arrow in a quiet frame does move.
  ui.move(at("files.open.unstaged.0"));
  ui.press(app, GLFW_KEY_UP);
  EXPECT_EQ(app.session.opened, (std::optional<FileRef>(FileRef::working(Side::Unstaged, 0))));
}

}  // namespace
}  // namespace varnel
