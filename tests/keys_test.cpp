// The frame's keyboard: Ctrl+R, Ctrl+Enter, Down and Up, where the pointer is, what a focused
// text field keeps for itself, and frames whose request leaves the keys unread.

#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;
using testing::centre;
using testing::has;
using testing::open_app;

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
}

// A host that gives the application the left half of its window and keeps the right half for a
// panel of its own: with the pointer in the window but over the host's panel, the application's
// keys do nothing; over the application's half they act.
TEST(KeysHosted, ThePointerOverTheHostsOtherPanelLeavesTheKeysAlone) {
  auto repo = fixture();
  GitApp app = open_app(*repo);
  app.probe.enabled = true;
  headless::Context ui;
  const Area half{ImVec2(0, 0), ImVec2(600, 800)};
  auto frame = [&] {
    ImGui::SetCurrentContext(ui.context());
    ui.io().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    app.git_ui(half);
    ImGui::SetCursorScreenPos(ImVec2(600, 0));
    ImGui::BeginChild("host's own panel", ImVec2(600, 800));
    ImGui::TextUnformatted("another panel of the host");
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
    app.finish_frame();
  };
  auto press = [&](int key, bool ctrl) {
    ui.key_down(key, ctrl);
    frame();
    ui.key_up(key);
    frame();
  };
  ui.move_away();
  frame();
  frame();
  const Area row = app.probe.items.at("history.commit.1");
  ui.move(centre(row));
  frame();
  ui.io().MouseDown[0] = true;
  frame();
  ui.io().MouseDown[0] = false;
  frame();
  ASSERT_EQ(app.session.selection, Selection::commit(1));

  const std::size_t loads = app.session.history_loads;
  const ImVec2 other(900, 400);
  ASSERT_FALSE(half.contains(other));
  ui.move(other);
  press(GLFW_KEY_R, true);
  press(GLFW_KEY_DOWN, false);
  EXPECT_EQ(app.session.history_loads, loads);
  EXPECT_EQ(app.session.selection, Selection::commit(1));

  ui.move(centre(app.probe.items.at("panel.central")));
  press(GLFW_KEY_DOWN, false);
  EXPECT_EQ(app.session.selection, Selection::commit(2));
  press(GLFW_KEY_R, true);
  EXPECT_EQ(app.session.history_loads, loads + 1);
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

TEST_F(Keys, ArrowsStepTheListClickedLastWhereverThePointerIs) {
  click("history.commit.1");
  const std::size_t start = *row();
  // After a click in the history, its rows, wherever the pointer goes.
  for (const char* where : {"panel.history", "panel.central", "panel.branches", "panel.details", "panel.files"}) {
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

  // After a click in the file list: files of the selected row, as Session::step_file moves them,
  // with the pointer over the history as much as over the files.
  click("history.side.unstaged");
  click("files.open.unstaged.0");
  GitApp twin = open_app(*repo);
  twin.session.select(*app.session.selection);
  twin.session.open_file(*app.session.opened);
  ASSERT_EQ(app.session.opened, twin.session.opened);
  const auto selected_row = row();
  for (const char* where : {"panel.files", "panel.history"}) {
    ui.move(at(where));
    ui.press(app, GLFW_KEY_DOWN);
    twin.session.step_file(Direction::Down);
    EXPECT_EQ(app.session.opened, twin.session.opened) << where;
    EXPECT_EQ(row(), selected_row) << where;
    ui.press(app, GLFW_KEY_UP);
    twin.session.step_file(Direction::Up);
    EXPECT_EQ(app.session.opened, twin.session.opened) << where;
  }
}

TEST_F(Keys, PageKeysMoveAScreenfulAndHomeAndEndGoToTheEnds) {
  // Enough commits that the history is several screens long.
  for (int i = 0; i < 120; ++i) repo->commit_files("more " + std::to_string(i), {{"m.txt", std::to_string(i) + "\n"}});
  app.session.reload();
  ui.frame(app);
  ui.frame(app);
  click("history.commit.0");
  const std::size_t first = *row();
  const std::size_t rows = app.session.rows();
  ui.press(app, GLFW_KEY_PAGE_DOWN);
  const std::size_t paged = *row() - first;
  const auto visible = static_cast<std::size_t>(app.history_scroll.height / app.history_scroll.pitch);
  EXPECT_GT(paged, 3u);
  EXPECT_EQ(paged, visible - 1) << "a page is the rows in view less one";
  ui.press(app, GLFW_KEY_PAGE_UP);
  EXPECT_EQ(*row(), first);
  ui.press(app, GLFW_KEY_END);
  EXPECT_EQ(*row(), rows - 1);
  ui.frame(app);
  EXPECT_TRUE(has(app, "history.commit." + std::to_string(app.session.commits.size() - 1))) << "the last row is in view";
  ui.press(app, GLFW_KEY_HOME);
  EXPECT_EQ(*row(), 0u);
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
  // A refused commit keeps the message, so the typing goes on after it.
  ui.type(app, "y");
  EXPECT_EQ(app.commit_message, "x\nmorey");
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

  // Nothing staged now: git refuses, and the message stays for another try.
  app.commit_message = "Nothing to commit";
  ui.press(app, GLFW_KEY_KP_ENTER, true);
  EXPECT_EQ(commit_count(*repo), commits + 1);
  EXPECT_EQ(app.commit_message, "Nothing to commit");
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

// Forty commits, and forty files changed in the work tree: both lists are longer than their panels.
std::unique_ptr<TestRepo> long_lists() {
  auto repo = std::make_unique<TestRepo>();
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    const std::string msg = "commit " + std::to_string(i);
    stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1700000000 + 60 * i) +
              " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    const std::string body = "content " + std::to_string(i) + "\n";
    for (int f = 0; f < (i == 0 ? 40 : 1); ++f)
      stream += "M 644 inline f" + std::to_string(i == 0 ? f : i) + ".txt\ndata " + std::to_string(body.size()) + "\n" + body;
  }
  repo->git({"fast-import", "--quiet"}, stream);
  repo->git({"reset", "-q", "--hard", "main"});
  for (int f = 0; f < 40; ++f) repo->write("f" + std::to_string(f) + ".txt", "changed\n");
  return repo;
}

TEST(KeysScroll, ArrowsKeepTheChosenRowWhollyInViewAndAClickNeverScrolls) {
  auto repo = long_lists();
  GitApp app = open_app(*repo);
  headless::Context ui;
  ui.move_away();
  ui.frame(app);
  ui.frame(app);
  auto in_view = [&](const std::string& name, const std::string& list) {
    auto it = app.probe.items.find(name);
    if (it == app.probe.items.end()) return false;
    const Area l = app.probe.items.at(list);
    return it->second.min.y >= l.min.y - 0.01f && it->second.max.y <= l.max.y + 0.01f;
  };
  auto top_of = [&](const std::string& name) { return app.probe.items.at(name).min.y; };

  // A click on the partly hidden row under the last whole one selects it and scrolls nothing.
  ASSERT_EQ(app.session.commits.size(), 40u);
  const Area list = app.probe.items.at("history.list");
  const auto whole = static_cast<std::size_t>(list.height() / 18.0f);  // rows 0 .. whole-1
  const std::string partial = "history.commit." + std::to_string(whole);
  ASSERT_TRUE(app.probe.items.count(partial));
  ASSERT_FALSE(in_view(partial, "history.list"));
  const float top0 = top_of("history.commit.0");
  ui.click(app, ImVec2(list.min.x + 100, (top_of(partial) + list.max.y) / 2));
  ui.frame(app);
  ASSERT_EQ(app.session.selection, Selection::commit(whole));
  EXPECT_FLOAT_EQ(top_of("history.commit.0"), top0);

  // Down past the bottom, then Up past the top: the chosen row is whole in view every time.
  ui.move(centre(list));
  for (std::size_t i = whole + 1; i < whole + 6; ++i) {
    ui.press(app, GLFW_KEY_DOWN);
    ASSERT_EQ(app.session.selection, Selection::commit(i));
    EXPECT_TRUE(in_view("history.commit." + std::to_string(i), "history.list")) << i;
  }
  EXPECT_FALSE(app.probe.items.count("history.commit.0"));  // scrolled away from the top
  for (std::size_t i = whole + 5; i-- > 0;) {
    ui.press(app, GLFW_KEY_UP);
    ASSERT_EQ(app.session.selection, Selection::commit(i));
    EXPECT_TRUE(in_view("history.commit." + std::to_string(i), "history.list")) << i;
  }

  // The file list and its opened file, the same way.
  ui.click(app, centre(app.probe.items.at("history.side.unstaged")));
  ASSERT_EQ(app.session.changes.unstaged.size(), 40u);
  // The keys move in the list clicked last: a click on the file already opened.
  ui.frame(app);
  ui.click(app, centre(app.probe.items.at("files.open.unstaged.0")));
  ASSERT_EQ(app.session.opened, std::optional<FileRef>(FileRef::working(Side::Unstaged, 0)));
  const Area files = app.probe.items.at("files.list");
  const std::size_t n = 30;
  for (std::size_t i = 1; i <= n; ++i) {
    ui.press(app, GLFW_KEY_DOWN);
    ASSERT_EQ(app.session.opened, std::optional<FileRef>(FileRef::working(Side::Unstaged, i)));
    EXPECT_TRUE(in_view("files.open.unstaged." + std::to_string(i), "files.list")) << i;
  }
  EXPECT_FALSE(app.probe.items.count("files.open.unstaged.0"));
  for (std::size_t i = n; i-- > 0;) {
    ui.press(app, GLFW_KEY_UP);
    ASSERT_EQ(app.session.opened, std::optional<FileRef>(FileRef::working(Side::Unstaged, i)));
    EXPECT_TRUE(in_view("files.open.unstaged." + std::to_string(i), "files.list")) << i;
  }

  // A click on the file row cut by the list's bottom edge opens it and scrolls nothing.
  std::size_t cut = 0;
  while (in_view("files.open.unstaged." + std::to_string(cut), "files.list")) ++cut;
  const std::string cut_row = "files.open.unstaged." + std::to_string(cut);
  ASSERT_TRUE(app.probe.items.count(cut_row));
  const float file0 = top_of("files.open.unstaged.0");
  ui.click(app, ImVec2(centre(app.probe.items.at(cut_row)).x, (top_of(cut_row) + files.max.y) / 2));
  ui.frame(app);
  ui.frame(app);
  ASSERT_EQ(app.session.opened, std::optional<FileRef>(FileRef::working(Side::Unstaged, cut)));
  EXPECT_FLOAT_EQ(top_of("files.open.unstaged.0"), file0);
}

}  // namespace
}  // namespace varnel
