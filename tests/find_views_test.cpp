// The window's ways of finding things, driven through headless frames: the search field (Ctrl+F,
// typing, Enter and Shift+Enter, Escape), a commit row's menu, and a file row's menu with the
// history of that file and its blame.

#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

std::unique_ptr<TestRepo> fixture() {
  auto repo = std::make_unique<TestRepo>();
  for (int i = 0; i < 6; ++i)
    repo->commit_files("commit " + std::to_string(i) + (i % 2 ? " odd" : " even"),
                       {{i < 3 ? "a.txt" : "b.txt", "v" + std::to_string(i) + "\n"}});
  return repo;
}

class FindViews : public ::testing::Test {
 protected:
  std::unique_ptr<TestRepo> repo = fixture();
  GitApp app = std::move(GitApp::create(repo->dir())).value();
  headless::Context ui;

  void SetUp() override {
    ui.move_away();
    ui.frame(app);
    ui.frame(app);
  }
  ImVec2 at(const std::string& name) {
    auto p = headless::Context::center(app, name);
    EXPECT_TRUE(p) << name;
    return p.value_or(ImVec2(-1, -1));
  }
  bool shown(const std::string& name) const { return app.probe.items.count(name) > 0; }
  void right_click(const std::string& name) {
    ui.move(at(name));
    ui.io().MouseDown[1] = true;
    ui.frame(app);
    ui.io().MouseDown[1] = false;
    ui.frame(app);
    ui.frame(app);  // a menu opened on the release is placed in the frame after its first
  }
  // Enter, then a frame: a user's next key comes after the field has taken the keyboard back.
  void enter(bool shift = false) {
    ui.press(app, GLFW_KEY_ENTER, false, shift);
    ui.frame(app);
  }
  std::optional<std::size_t> selected() const {
    const auto* c = app.session.selection ? app.session.selection->as_commit() : nullptr;
    return c ? std::optional<std::size_t>(c->index) : std::nullopt;
  }
};

TEST_F(FindViews, CtrlFSearchesAsTheUserTypesAndEnterStepsThroughTheMatches) {
  EXPECT_FALSE(shown("find.field"));
  ui.move(at("panel.history"));
  ui.press(app, GLFW_KEY_F, /*ctrl=*/true);
  ui.frame(app);
  ASSERT_TRUE(shown("find.field"));
  ui.type(app, "ODD");
  ui.frame(app);
  // Newest first: commit 5 odd, 4 even, 3 odd, ... so the odd ones are rows 0, 2 and 4.
  EXPECT_EQ(app.find.search.matches(), (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_TRUE(find_match(app, 2));
  EXPECT_FALSE(find_match(app, 1));
  enter();
  EXPECT_EQ(selected(), 0u);
  enter();
  EXPECT_EQ(selected(), 2u);
  enter(/*shift=*/true);
  EXPECT_EQ(selected(), 0u);
  enter(/*shift=*/true);  // wraps to the last match
  EXPECT_EQ(selected(), 4u);
  // The field kept the keyboard: typing narrows the same query.
  ui.type(app, " x");
  ui.frame(app);
  EXPECT_EQ(app.find.text, "ODD x");
  EXPECT_TRUE(app.find.search.matches().empty());
  ui.press(app, GLFW_KEY_ESCAPE);
  ui.frame(app);
  EXPECT_FALSE(app.find.open);
  EXPECT_FALSE(shown("find.field"));
  EXPECT_FALSE(find_match(app, 0));
}

TEST_F(FindViews, EscapeClosesAMenuAndOnlyTheMenu) {
  for (const char* row : {"history.commit.2", "files.open.commit.0"}) {
    if (std::string(row) == "files.open.commit.0") {
      ui.click(app, at("history.commit.0"));
      ui.frame(app);
    }
    const auto selected_before = selected();
    right_click(row);
    const char* entry = std::string(row) == "files.open.commit.0" ? "menu.blame" : "menu.branch";
    ASSERT_TRUE(shown(entry)) << row;
    ui.press(app, GLFW_KEY_ESCAPE);
    ui.frame(app);
    EXPECT_FALSE(shown(entry)) << row;
    EXPECT_EQ(selected(), selected_before) << row;
  }
}

TEST_F(FindViews, CommitMenuCreatesABranchThereAndChecksOutDetached) {
  const std::string third = repo->git({"rev-parse", "HEAD~2"}).substr(0, 40);
  right_click("history.commit.2");
  ASSERT_TRUE(shown("menu.branch"));
  ui.click(app, at("menu.branch"));
  ui.type(app, "topic");
  ui.press(app, GLFW_KEY_ENTER);
  ui.frame(app);
  EXPECT_EQ(app.session.message, "created topic");
  EXPECT_EQ(repo->git({"rev-parse", "topic"}).substr(0, 40), third);
  EXPECT_FALSE(shown("menu.branch"));

  right_click("history.commit.2");
  ui.click(app, at("menu.checkout"));
  ui.frame(app);
  EXPECT_EQ(repo->git({"rev-parse", "HEAD"}).substr(0, 40), third);
  EXPECT_EQ(app.session.message, "HEAD is now at " + third.substr(0, 7) + " commit 3 odd");
}

TEST_F(FindViews, FileMenuOpensTheFileHistoryAndItsBlame) {
  ui.click(app, at("history.commit.0"));
  ui.frame(app);
  right_click("files.open.commit.0");
  ui.click(app, at("menu.file_history"));
  ui.frame(app);
  EXPECT_TRUE(app.session.file_history());
  EXPECT_EQ(app.session.message, "3 commits touching b.txt");
  EXPECT_TRUE(shown("history.limit"));

  ui.click(app, at("history.commit.1"));
  ui.frame(app);
  right_click("files.open.commit.0");
  ui.click(app, at("menu.blame"));
  ui.frame(app);
  ASSERT_TRUE(app.session.blamed && app.session.blamed->blame);
  EXPECT_EQ(app.session.blamed->path, "b.txt");
  EXPECT_TRUE(shown("blame.view"));
  ASSERT_EQ(app.session.blamed->blame->lines.size(), 1u);
  EXPECT_EQ(app.session.blamed->blame->line_text(0), "v4");

  // A click on the line's commit selects it in the history; then back to the whole history.
  ui.move(at("panel.history"));
  ui.press(app, GLFW_KEY_DOWN);  // the arrows step the history and leave the blame open
  ASSERT_EQ(selected(), 2u);
  ASSERT_TRUE(app.session.blamed);
  ui.click(app, at("blame.line.0"));
  ui.frame(app);
  EXPECT_EQ(selected(), 1u);
  ui.click(app, at("history.full"));
  ui.frame(app);
  EXPECT_FALSE(app.session.file_history());
  EXPECT_EQ(app.session.commits.size(), 6u);
  ui.click(app, at("blame.close"));
  ui.frame(app);
  EXPECT_FALSE(app.session.blamed);

  // A click on a history row shows that commit's diffs instead of the blame.
  ui.click(app, at("history.commit.0"));
  ui.frame(app);
  right_click("files.open.commit.0");
  ui.click(app, at("menu.blame"));
  ui.frame(app);
  ASSERT_TRUE(app.session.blamed);
  ui.click(app, at("history.commit.3"));
  EXPECT_FALSE(app.session.blamed);
  EXPECT_TRUE(shown("diff.view"));
}

// A blamed line whose commit lies below the loaded history: the click walks on until the commit is
// listed, selects it and brings its row into view.
TEST(FindViewsInBackground, ABlamedCommitBelowTheLoadedHistoryIsWalkedToAndShown) {
  TestRepo repo;
  const std::string oldest = repo.commit_files("oldest", {{"a.txt", "kept\n"}});
  for (int i = 0; i < 40; ++i) repo.commit_files("filler " + std::to_string(i), {{"b.txt", std::to_string(i) + "\n"}});
  GitApp app = std::move(GitApp::create(repo.dir(), Session::Mode::Background)).value();
  app.last_poll = 1.0e300;
  headless::Context ui;
  ui.move_away();
  app.session.settle();
  app.session.history_limit = 4;
  app.session.reload();
  app.session.settle();
  ASSERT_EQ(app.session.commits.size(), 4u);
  app.session.blame("a.txt", std::nullopt);
  app.session.settle();
  ui.frame(app);
  ui.frame(app);
  auto line = headless::Context::center(app, "blame.line.0");
  ASSERT_TRUE(line);
  ui.click(app, *line);
  for (int i = 0; i < 50 && app.session.busy(); ++i) {
    app.session.settle();
    ui.frame(app);
  }
  ui.frame(app);
  ui.frame(app);
  ASSERT_TRUE(app.session.selection && app.session.selection->as_commit());
  const std::size_t row = app.session.selection->as_commit()->index;
  EXPECT_EQ(app.session.commits[row].id.hex(), oldest);
  EXPECT_EQ(row, 40u);
  EXPECT_TRUE(app.probe.items.count("history.commit." + std::to_string(row))) << "its row is drawn, in view";
  EXPECT_FALSE(app.probe.items.count("history.commit.0")) << "the list scrolled down to it";
  EXPECT_TRUE(app.session.blamed) << "the blame stays open";
}

// With the work in the background, as in the window: the blame view opens at once saying what it
// waits for and fills when git answers; the message search first shows the summary matches and
// says that the messages are loading, then runs the query again over them.
TEST(FindViewsInBackground, BlameAndMessagesFillInWhenTheWorkerAnswers) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}});
  repo.commit_files("second\n\nThe body mentions a hidden word.", {{"a.txt", "one\ntwo\n"}});
  repo.commit_files("hidden in the summary", {{"b.txt", "b\n"}});
  GitApp app = std::move(GitApp::create(repo.dir(), Session::Mode::Background)).value();
  app.last_poll = 1.0e300;  // no poll while the test holds the worker
  headless::Context ui;
  ui.move_away();
  auto settle = [&] {
    app.session.settle();
    ui.frame(app);
    ui.frame(app);
  };
  auto at = [&](const std::string& name) {
    auto p = headless::Context::center(app, name);
    EXPECT_TRUE(p) << name;
    return p.value_or(ImVec2(-1, -1));
  };
  auto shown = [&](const std::string& name) { return app.probe.items.count(name) > 0; };
  settle();
  ui.click(app, at("history.commit.1"));
  settle();
  ui.move(at("files.open.commit.0"));
  ui.io().MouseDown[1] = true;
  ui.frame(app);
  ui.io().MouseDown[1] = false;
  ui.frame(app);
  ui.frame(app);

  testing::Gate blame_gate(jobs::Topic::Blame);
  testing::Opener open_blame{blame_gate};
  blame_gate.attach(app.session);
  ui.click(app, at("menu.blame"));
  blame_gate.wait_until_held();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // long enough for the status line to say so
  ui.frame(app);
  EXPECT_TRUE(shown("blame.loading"));
  EXPECT_TRUE(shown("status.activity"));
  EXPECT_EQ(app.session.activity(std::chrono::milliseconds(0)), std::optional<std::string>("Blaming a.txt\xE2\x80\xA6"));
  EXPECT_FALSE(shown("blame.line.0"));
  blame_gate.open();
  settle();
  EXPECT_FALSE(shown("blame.loading"));
  EXPECT_TRUE(shown("blame.line.1"));
  app.session.runner()->hold({});

  testing::Gate messages_gate(jobs::Topic::Messages);
  testing::Opener open_messages{messages_gate};
  messages_gate.attach(app.session);
  ui.move(at("panel.history"));
  ui.press(app, GLFW_KEY_F, /*ctrl=*/true);
  ui.frame(app);
  ui.type(app, "hidden");
  ui.frame(app);
  EXPECT_EQ(app.find.search.matches(), (std::vector<std::size_t>{0}));
  ui.click(app, at("find.messages"));
  messages_gate.wait_until_held();
  ui.frame(app);
  EXPECT_TRUE(app.find.messages);
  EXPECT_TRUE(app.session.messages_loading());
  EXPECT_EQ(app.find.search.matches(), (std::vector<std::size_t>{0})) << "summaries until the messages are read";
  messages_gate.open();
  settle();
  EXPECT_TRUE(app.find.search.has_messages());
  EXPECT_EQ(app.find.search.matches(), (std::vector<std::size_t>{0, 1})) << "the query ran again over whole messages";
  app.session.runner()->hold({});
}

// The search covers the commits below the loaded rows: the counter gives the listed matches at once
// and says that older commits are searched, then the count of the whole history; Enter past the
// last listed match, or Shift+Enter back past the first, walks the history on to the match below,
// selects it and brings its row into view.
TEST(FindViewsInBackground, SearchCountsOlderCommitsAndEnterWalksOnToThem) {
  // 100 commits, newest first in the list; "needle" in commits 95, 80, 50, 20 and the oldest, 1.
  TestRepo repo;
  std::string stream;
  for (int mark = 1; mark <= 100; ++mark) {
    std::string message = "filler " + std::to_string(mark);
    if (mark == 1) message = "primordial Needle";
    if (mark == 20 || mark == 50 || mark == 80 || mark == 95) message = "a NEEDLE in " + std::to_string(mark);
    message += "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(mark) + "\n";
    stream += "committer Ann <a@example.com> " + std::to_string(1700000000 + mark * 60) + " +0000\n";
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    if (mark > 1) stream += "from :" + std::to_string(mark - 1) + "\n";
    stream += "\n";
  }
  repo.git({"fast-import", "--quiet"}, stream);
  const auto all = testing::lines(repo.git({"log", "--format=%H"}));  // newest first: commit 100 first
  ASSERT_EQ(all.size(), 100u);
  const auto id_of = [&](int mark) { return all[static_cast<std::size_t>(100 - mark)]; };

  GitApp app = std::move(GitApp::create(repo.dir(), Session::Mode::Background)).value();
  app.last_poll = 1.0e300;  // no poll while the test holds the worker
  headless::Context ui;
  ui.move_away();
  Session& s = app.session;
  s.settle();
  // Commits 100 to 71 listed, more than the list shows at once (its end in view walks on).
  s.history_limit = 30;
  s.reload();
  s.settle();
  ui.frame(app);
  ui.frame(app);
  ASSERT_EQ(s.commits.size(), 30u);
  auto settle = [&] {
    for (int i = 0; i < 100 && (s.busy() || s.seeking()); ++i) {
      s.settle();
      ui.frame(app);
    }
    ui.frame(app);
    ui.frame(app);
  };
  auto selected_id = [&]() -> std::string {
    const auto* c = s.selection ? s.selection->as_commit() : nullptr;
    return c ? s.commits[c->index].id.hex() : "";
  };

  {
    testing::Gate gate(jobs::Topic::Search);
    testing::Opener opener{gate};
    testing::Watchdog watchdog{gate};
    gate.attach(s);
    ui.move(*headless::Context::center(app, "panel.history"));
    ui.press(app, GLFW_KEY_F, /*ctrl=*/true);
    ui.frame(app);
    ui.type(app, "primordial");
    ui.frame(app);
    ASSERT_EQ(app.find.text, "primordial");
    gate.wait_until_held();
    ui.frame(app);
    EXPECT_EQ(find_count_text(app), "no matches, searching older commits\xE2\x80\xA6");
    gate.open();
    settle();
    EXPECT_EQ(find_count_text(app), "1 match");
    s.runner()->hold({});
  }
  {
    testing::Gate gate(jobs::Topic::Search);
    testing::Opener opener{gate};
    testing::Watchdog watchdog{gate};
    gate.attach(s);
    ui.press(app, GLFW_KEY_A, /*ctrl=*/true);  // the whole text, replaced by what is typed next
    ui.type(app, "needle");
    ui.frame(app);
    ASSERT_EQ(app.find.text, "needle");
    gate.wait_until_held();
    ui.frame(app);
    EXPECT_EQ(find_count_text(app), "2 matches, searching older commits\xE2\x80\xA6");
    gate.open();
    settle();
    EXPECT_EQ(find_count_text(app), "5 matches");
    s.runner()->hold({});
  }
  ASSERT_EQ(s.commits.size(), 30u) << "nothing walked on yet";
  const auto press_enter = [&](bool shift) {
    ui.press(app, GLFW_KEY_ENTER, false, shift);
    ui.frame(app);
    settle();
  };
  press_enter(false);
  EXPECT_EQ(selected_id(), id_of(95));
  EXPECT_EQ(find_count_text(app), "1 of 5");
  press_enter(false);
  EXPECT_EQ(selected_id(), id_of(80));
  // Past the last listed match: the history is walked on until commit 50 is listed.
  press_enter(false);
  EXPECT_EQ(selected_id(), id_of(50));
  EXPECT_GT(s.commits.size(), 30u);
  EXPECT_EQ(find_count_text(app), "3 of 5");
  // Back past the first match: the oldest commit, at the end of the history.
  press_enter(true);
  press_enter(true);
  press_enter(true);
  ASSERT_EQ(selected_id(), id_of(1));
  EXPECT_EQ(s.selection->as_commit()->index, 99u);
  EXPECT_EQ(find_count_text(app), "5 of 5");
  EXPECT_TRUE(app.probe.items.count("history.commit.99")) << "its row is drawn, in view";
  EXPECT_FALSE(app.probe.items.count("history.commit.0")) << "the list scrolled down to it";
  press_enter(false);  // wraps to the newest match
  EXPECT_EQ(selected_id(), id_of(95));
}

}  // namespace
}  // namespace varnel
