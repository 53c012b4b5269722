// Choosing lines in the diff view and the buttons and keys that act on them: click, shift-click and
// drag choose a run of lines of one hunk, "Stage lines" / "Discard lines" / Ctrl+Shift+S move
// exactly those, "Discard" and "Undo discard" / Ctrl+Z work from the file list. git is the oracle.
#include <GLFW/glfw3.h>  // key codes only
#include <gtest/gtest.h>
#include <imgui.h>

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
using testing::item;
using testing::open_app;

// "one".."six" with two and five replaced: one hunk "-two +TWO ... -five +FIVE".
void fixture(TestRepo& repo) {
  repo.commit_files("base", {{"f.txt", "one\ntwo\nthree\nfour\nfive\nsix\n"}, {"g.txt", "g\n"}});
  repo.write("f.txt", "one\nTWO\nthree\nfour\nFIVE\nsix\n");
  repo.write("g.txt", "G\n");
}

class LineChoiceTest : public ::testing::Test {
 protected:
  TestRepo repo;
  GitApp app = (fixture(repo), open_app(repo.dir()));
  headless::Context ui;

  void SetUp() override {
    ui.move_away();
    ui.frame(app);
    ui.frame(app);
    ui.click(app, centre(item(app, "history.side.unstaged")));
    ui.frame(app);
  }
  // The centre of line `i` of hunk 0 of file 0: the lines follow the hunk's header row directly.
  ImVec2 line(std::size_t i) {
    const Area header = item(app, "diff.hunk.0.0");
    const float lh = ImGui::GetTextLineHeight();
    const Area view = item(app, "diff.view");
    return ImVec2(view.max.x - 40.0f, header.max.y + lh * (static_cast<float>(i) + 0.5f));
  }
  std::string index_of(const std::string& path) { return repo.git({"show", ":" + path}); }
};

TEST_F(LineChoiceTest, ClickAndShiftClickChooseARunThatStageLinesStages) {
  // Lines: 0 " one", 1 "-two", 2 "+TWO", 3 " three", 4 " four", 5 "-five", 6 "+FIVE", 7 " six".
  ASSERT_EQ(app.session.diffs.at(0).hunks.size(), 1u);
  ASSERT_EQ(app.session.diffs[0].hunks[0].lines.size(), 8u);
  ui.click(app, line(2));
  ASSERT_TRUE(app.line_choice);
  EXPECT_EQ(app.line_choice->lines(), (std::vector<std::size_t>{2}));
  ui.io().KeyShift = true;
  ui.click(app, line(1));
  ui.io().KeyShift = false;
  EXPECT_EQ(app.line_choice->lines(), (std::vector<std::size_t>{1, 2}));
  // The header row now offers the lines; the chosen rows are drawn on the selection colour.
  ui.frame(app);
  const ImU32 selection = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
  int highlighted = 0;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l)
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
      if (v.col == selection && v.pos.y >= line(1).y - 20 && v.pos.y <= line(2).y + 20) ++highlighted;
  EXPECT_GE(highlighted, 4);

  ui.click(app, centre(item(app, "diff.hunk_button.0.0")));
  EXPECT_EQ(index_of("f.txt"), "one\nTWO\nthree\nfour\nfive\nsix\n");
  EXPECT_EQ(repo.read("f.txt"), "one\nTWO\nthree\nfour\nFIVE\nsix\n");
  EXPECT_EQ(app.session.message, "staged 2 lines");
  EXPECT_FALSE(app.line_choice) << "an action ends the choice";

  // A second click on the only chosen line takes the choice back.
  ui.frame(app);
  ui.click(app, line(2));
  ASSERT_TRUE(app.line_choice);
  ui.click(app, line(2));
  EXPECT_FALSE(app.line_choice);
}

TEST_F(LineChoiceTest, DragChoosesAndCtrlShiftSStagesTheChoiceOrTheHunkUnderThePointer) {
  ui.move(line(5));
  ui.io().MouseDown[0] = true;
  ui.frame(app);
  ui.move(line(6));
  ui.frame(app);
  ui.io().MouseDown[0] = false;
  ui.frame(app);
  ASSERT_TRUE(app.line_choice);
  EXPECT_EQ(app.line_choice->lines(), (std::vector<std::size_t>{5, 6}));

  ui.press(app, GLFW_KEY_S, /*ctrl=*/true, /*shift=*/true);
  EXPECT_EQ(index_of("f.txt"), "one\ntwo\nthree\nfour\nFIVE\nsix\n");
  EXPECT_FALSE(app.line_choice);

  // Nothing chosen: the hunk under the pointer.
  ui.frame(app);
  ui.move(line(0));
  ui.frame(app);
  ui.press(app, GLFW_KEY_S, true, true);
  EXPECT_EQ(index_of("f.txt"), "one\nTWO\nthree\nfour\nFIVE\nsix\n");
}

TEST_F(LineChoiceTest, DiscardLinesHunkAndFileThenUndoWithTheButtonAndCtrlZ) {
  const std::string index = repo.git({"ls-files", "--stage"});
  ui.click(app, line(6));  // +FIVE
  ui.click(app, centre(item(app, "diff.discard_button.0.0")));
  EXPECT_EQ(repo.read("f.txt"), "one\nTWO\nthree\nfour\nsix\n");
  EXPECT_EQ(app.session.message,
            "discarded 1 line of f.txt \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)");
  ui.frame(app);
  ASSERT_TRUE(has(app, "files.undo"));

  ui.click(app, centre(item(app, "diff.discard_button.0.0")));  // the rest of the hunk
  EXPECT_EQ(repo.read("f.txt"), "one\ntwo\nthree\nfour\nfive\nsix\n");
  ui.frame(app);
  ui.click(app, centre(item(app, "files.discard.0")));  // g.txt, now the only file
  EXPECT_EQ(repo.read("g.txt"), "g\n");
  EXPECT_EQ(repo.git({"ls-files", "--stage"}), index);
  ui.frame(app);

  // Ctrl+Z is left to a focused text field; over the application it undoes, last first.
  ui.click(app, centre(item(app, "files.undo")));
  EXPECT_EQ(repo.read("g.txt"), "G\n");
  ui.frame(app);
  ui.click(app, centre(item(app, "history.side.unstaged")));
  ui.frame(app);
  ui.click(app, centre(item(app, "commit.message")));
  ui.press(app, GLFW_KEY_Z, true);
  EXPECT_EQ(repo.read("f.txt"), "one\ntwo\nthree\nfour\nfive\nsix\n");
  ui.click(app, centre(item(app, "diff.view")));
  ui.press(app, GLFW_KEY_Z, true);
  EXPECT_EQ(repo.read("f.txt"), "one\nTWO\nthree\nfour\nsix\n");
  ui.press(app, GLFW_KEY_Z, true);
  EXPECT_EQ(repo.read("f.txt"), "one\nTWO\nthree\nfour\nFIVE\nsix\n");
  ui.frame(app);
  EXPECT_FALSE(has(app, "files.undo"));
}

}  // namespace
}  // namespace varnel
