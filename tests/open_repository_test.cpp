// Opening another repository in the window: Ctrl+O's dialog, its refusal of a folder that is not a
// repository, the "Recent" menu, and Tab completion of folder names.
#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::centre;
using testing::has;
using testing::item;
using testing::open_app;
using testing::TestRepo;

std::string folder_of(const GitApp& app) {
  std::string d = app.session.workdir ? app.session.workdir->string() : "";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

struct Opening : ::testing::Test {
  TestRepo first, second;
  GitApp app = [&] {
    first.commit_files("first repository", {{"a.txt", "a\n"}});
    second.commit_files("second repository", {{"b.txt", "b\n"}});
    second.commit_files("second again", {{"b.txt", "bb\n"}});
    return open_app(first);
  }();
  headless::Context ui;
  std::vector<std::string> told;

  void SetUp() override {
    app.on_opened = [this](const std::string& p) { told.push_back(p); };
    ui.move(ImVec2(600, 400));
    ui.frame(app);
    ui.frame(app);
  }
  void click(const std::string& name) {
    ui.click(app, centre(item(app, name)));
    ui.frame(app);
  }
};

TEST_F(Opening, CtrlOOpensAFolderThatIsARepositoryAndRefusesOneThatIsNot) {
  ui.press(app, GLFW_KEY_O, /*ctrl=*/true);
  ui.frame(app);
  ASSERT_TRUE(has(app, "open.path"));

  // A folder that is not a repository: said in the dialog, which stays; the window keeps its own.
  testing::TempDir plain;
  ui.type(app, plain.path().c_str());
  ui.press(app, GLFW_KEY_ENTER);
  ui.frame(app);
  EXPECT_TRUE(has(app, "open.problem"));
  ASSERT_TRUE(app.open_dialog.has_value());
  EXPECT_FALSE(app.open_dialog->problem.empty());
  EXPECT_EQ(folder_of(app), first.dir().string());
  EXPECT_TRUE(told.empty());

  // Corrected to a repository: it opens, its history shows, and it goes first in the recent list.
  app.open_dialog->path.clear();
  ui.press(app, GLFW_KEY_ESCAPE);
  ui.frame(app);
  EXPECT_FALSE(app.open_dialog.has_value()) << "Escape closes the dialog";
  ui.press(app, GLFW_KEY_O, true);
  ui.frame(app);
  ui.type(app, second.dir().c_str());
  ui.press(app, GLFW_KEY_ENTER);
  app.session.settle();
  ui.frame(app);
  EXPECT_FALSE(app.open_dialog.has_value());
  EXPECT_EQ(folder_of(app), second.dir().string());
  ASSERT_EQ(app.session.commits.size(), 2u);
  EXPECT_EQ(app.session.commits.front().summary.str(), "second again");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front(), second.dir().string());
  ASSERT_FALSE(app.recent.empty());
  EXPECT_EQ(app.recent.front(), second.dir().string());
}

TEST_F(Opening, TheRecentMenuOpensARepositoryItLists) {
  app.recent = {second.dir().string(), "/no/such/folder"};
  ui.frame(app);
  click("status.recent");
  ASSERT_TRUE(has(app, "status.recent.0"));
  click("status.recent.0");
  app.session.settle();
  ui.frame(app);
  EXPECT_EQ(folder_of(app), second.dir().string());
  EXPECT_EQ(told, std::vector<std::string>{second.dir().string()});

  // A recent folder that has gone since: said, and nothing else changes.
  click("status.recent");
  click("status.recent.1");
  EXPECT_EQ(folder_of(app), second.dir().string());
  ASSERT_TRUE(app.open_dialog.has_value()) << "the problem is shown where the path can be corrected";
  EXPECT_FALSE(app.open_dialog->problem.empty());
  EXPECT_EQ(told.size(), 1u);
}

TEST(OpenCompletion, TabCompletesAFolderOrItsCommonStart) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  for (const char* f : {"project-one", "project-two", "solo", ".hidden", "plain/inner"}) fs::create_directories(dir.path() / f);
  { std::ofstream(dir.path() / "solo-file.txt") << "not a folder\n"; }
  struct Case {
    std::string typed, expect;
  };
  const std::vector<Case> cases = {
      {d + "/so", d + "/solo/"},                  // one folder (a file of the same start is no folder)
      {d + "/pro", d + "/project-"},              // two: their common start
      {d + "/project-", d + "/project-"},         // nothing more in common
      {d + "/nothing", d + "/nothing"},           // no match: unchanged
      {d + "/.h", d + "/.hidden/"},               // hidden only when asked for
      {d + "/pl", d + "/plain/"},
      {d + "/plain/", d + "/plain/inner/"},       // inside a folder: its one folder
  };
  for (const Case& c : cases) EXPECT_EQ(complete_folder(c.typed), c.expect) << c.typed;
}

}  // namespace
}  // namespace varnel
