// Headless frames of the application: the panel arrangement and its sizes, "Reload" acting within
// the frame, polling on toolkit time, and the panels that come and go with the selection.

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "panel_kit/edge_panel.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;
using testing::centre;
using testing::open_app;
using testing::has;

// Three commits and one modified file, so both a working-tree row and commit rows exist.
std::unique_ptr<TestRepo> fixture() {
  auto repo = std::make_unique<TestRepo>();
  repo->commit_files("first", {{"a.txt", "one\n"}});
  repo->commit_files("second", {{"a.txt", "one\ntwo\n"}});
  repo->commit_files("third", {{"b.txt", "bee\n"}});
  repo->write("a.txt", "one\ntwo\nthree\n");
  return repo;
}

Area item(const GitApp& app, const std::string& name) {
  auto it = app.probe.items.find(name);
  EXPECT_NE(it, app.probe.items.end()) << name << " was not laid out";
  return it == app.probe.items.end() ? Area{} : it->second;
}

class AppFrame : public ::testing::Test {
 protected:
  std::unique_ptr<TestRepo> repo = fixture();
  GitApp app = open_app(*repo);
  headless::Context ui;

  void warm_up() {
    ui.move_away();
    ui.frame(app);
    ui.frame(app);
  }
  void click(const std::string& name) {
    ASSERT_TRUE(has(app, name)) << name;
    ui.click(app, centre(item(app, name)));
  }
};

TEST_F(AppFrame, PanelsTileTheAreaWithTheirDefaultSizes) {
  warm_up();
  const Area status = item(app, "panel.status"), branches = item(app, "panel.branches"),
             history = item(app, "panel.history"), files = item(app, "panel.files"),
             central = item(app, "panel.central");
  const float frame_h = ImGui::GetFrameHeight(), pad = ImGui::GetStyle().WindowPadding.y;

  // Status: across the whole bottom, as high as its row.
  EXPECT_FLOAT_EQ(status.min.x, 0);
  EXPECT_FLOAT_EQ(status.max.x, 1200);
  EXPECT_FLOAT_EQ(status.max.y, 800);
  EXPECT_FLOAT_EQ(status.height(), frame_h + 2 * pad);
  // Branches: full height on the left, above the status row and its separator.
  EXPECT_FLOAT_EQ(branches.min.x, 0);
  EXPECT_FLOAT_EQ(branches.width(), 190);
  EXPECT_FLOAT_EQ(branches.min.y, 0);
  EXPECT_LT(branches.max.y, status.min.y);
  // History: across the top to the right of the branches.
  EXPECT_FLOAT_EQ(history.min.x, branches.max.x + kEdgeGrip);
  EXPECT_FLOAT_EQ(history.max.x, 1200);
  EXPECT_FLOAT_EQ(history.min.y, 0);
  EXPECT_FLOAT_EQ(history.height(), 320);
  // Files: under the history, on the left of the rest.
  EXPECT_FLOAT_EQ(files.min.x, history.min.x);
  EXPECT_FLOAT_EQ(files.min.y, history.max.y + kEdgeGrip);
  EXPECT_FLOAT_EQ(files.width(), 280);
  EXPECT_FLOAT_EQ(files.max.y, branches.max.y);
  // The central view takes what is left.
  EXPECT_FLOAT_EQ(central.min.x, files.max.x + kEdgeGrip);
  EXPECT_FLOAT_EQ(central.min.y, files.min.y);
  EXPECT_FLOAT_EQ(central.max.x, 1200);
  EXPECT_FLOAT_EQ(central.max.y, files.max.y);
  EXPECT_FALSE(has(app, "panel.commit"));
  EXPECT_FALSE(has(app, "panel.details"));

  // The status row holds "Reload" and the message.
  const Area reload = item(app, "status.reload"), message = item(app, "status.message");
  EXPECT_TRUE(status.contains(centre(reload)));
  EXPECT_TRUE(status.contains(centre(message)));
  EXPECT_GT(message.min.x, reload.max.x);
}

TEST_F(AppFrame, DraggedSizesStickAndStopAtTheSmallestSize) {
  warm_up();
  struct Drag {
    const char* panel;
    bool across;
    float by;
    float want;
  };
  // The handle sits in the strip on the panel's inner edge. The cases chain: each starts from the
  // size the one before left, and the other panels keep theirs.
  for (Drag d : {Drag{"panel.history", false, 100, 420}, Drag{"panel.history", false, -1000, 20},
                 Drag{"panel.branches", true, 60, 250}, Drag{"panel.branches", true, -500, 96},
                 Drag{"panel.files", true, 40, 320}}) {
    const Area p = item(app, d.panel);
    const ImVec2 grip = d.across ? ImVec2(p.max.x + kEdgeGrip / 2, (p.min.y + p.max.y) / 2)
                                 : ImVec2((p.min.x + p.max.x) / 2, p.max.y + kEdgeGrip / 2);
    const float before = d.across ? p.width() : p.height();
    ui.move(grip);
    ui.frame(app);
    ui.io().MouseDown[0] = true;
    ui.frame(app);
    ui.move(d.across ? ImVec2(grip.x + d.by, grip.y) : ImVec2(grip.x, grip.y + d.by));
    ui.frame(app);
    ui.io().MouseDown[0] = false;
    ui.frame(app);
    ui.move_away();
    ui.frame(app);
    ui.frame(app);
    const Area after = item(app, d.panel);
    EXPECT_FLOAT_EQ(d.across ? after.width() : after.height(), std::max(d.want, 0.0f))
        << d.panel << " dragged by " << d.by << " from " << before;
  }
  EXPECT_FLOAT_EQ(item(app, "panel.history").height(), 20);
  EXPECT_FLOAT_EQ(item(app, "panel.branches").width(), 96);
  // The status row has no handle: a drag over its separator changes nothing.
  const Area status = item(app, "panel.status");
  ui.move(ImVec2(600, status.min.y - 0.5f));
  ui.frame(app);
  ui.io().MouseDown[0] = true;
  ui.frame(app);
  ui.move(ImVec2(600, status.min.y - 200));
  ui.frame(app);
  ui.io().MouseDown[0] = false;
  ui.frame(app);
  EXPECT_FLOAT_EQ(item(app, "panel.status").height(), status.height());
}

TEST_F(AppFrame, ReloadActsWithinTheFrameOfTheClick) {
  warm_up();
  click("history.commit.0");
  ASSERT_TRUE(app.session.selection.has_value());
  ASSERT_TRUE(has(app, "panel.details"));
  ASSERT_FALSE(app.session.diffs.empty());
  EXPECT_TRUE(has(app, "diff.file.0"));
  const std::size_t loads = app.session.history_loads;

  // A commit made behind the application's back: only a reload shows it.
  repo->commit_files("fourth", {{"c.txt", "sea\n"}});
  ui.frame(app);
  EXPECT_FALSE(has(app, "history.commit.3"));

  const ImVec2 reload = centre(item(app, "status.reload"));
  ui.move(reload);
  ui.frame(app);
  ui.io().MouseDown[0] = true;
  ui.frame(app);
  EXPECT_EQ(app.session.history_loads, loads) << "the press alone must not reload";
  ui.io().MouseDown[0] = false;
  ui.frame(app);  // the button fires on release: this very frame draws the reloaded state
  EXPECT_EQ(app.session.history_loads, loads + 1);
  EXPECT_EQ(app.session.commits.size(), 4u);
  EXPECT_TRUE(has(app, "history.commit.3")) << "the history of the same frame shows the new commit";
  // The selected commit stays selected by its id (one row down now), with its files and details.
  EXPECT_EQ(app.session.selection, Selection::commit(1));
  EXPECT_TRUE(has(app, "diff.file.0")) << "the diff view of the same frame still shows its diff";
  EXPECT_TRUE(has(app, "files.open.commit.0")) << "the file list of the same frame still lists its files";
  EXPECT_EQ(app.session.message, "4 commits");
  EXPECT_TRUE(has(app, "panel.details"));
}

TEST_F(AppFrame, FirstPollOnlyAfterOneAndAHalfSecondsOfToolkitTime) {
  const std::size_t loads = app.session.history_loads;
  repo->commit_files("moved", {{"d.txt", "dee\n"}});  // HEAD moves right after start
  ui.move_away();
  // Frames at 0.5, 1.0 and 1.5 s: 1.5 - 0 is not more than 1.5, so no poll yet.
  for (int i = 0; i < 3; ++i) {
    ui.frame(app, 0.5f);
    EXPECT_EQ(app.session.history_loads, loads) << "t = " << ui.time();
    EXPECT_EQ(app.session.commits.size(), 3u);
    EXPECT_LE(app.repaint_after, 1.5);
    EXPECT_GT(app.repaint_after, 0.0);
  }
  ui.frame(app, 0.5f);  // t = 2.0
  EXPECT_EQ(app.session.history_loads, loads + 1);
  EXPECT_EQ(app.session.commits.size(), 4u);
  EXPECT_DOUBLE_EQ(app.last_poll, 2.0);

  // The next poll waits another 1.5 s from there; a quiet poll loads nothing.
  repo->commit_files("again", {{"e.txt", "ee\n"}});
  for (int i = 0; i < 3; ++i) ui.frame(app, 0.5f);  // up to 3.5
  EXPECT_EQ(app.session.commits.size(), 4u);
  ui.frame(app, 0.5f);  // 4.0
  EXPECT_EQ(app.session.commits.size(), 5u);
  const std::size_t after = app.session.history_loads;
  ui.run_for(app, 4.0, 0.25f);
  EXPECT_EQ(app.session.history_loads, after);
  EXPECT_GE(app.last_poll, 7.0);
}

TEST_F(AppFrame, CommitAndDetailsPanelsFollowTheSelection) {
  warm_up();
  EXPECT_FALSE(has(app, "panel.commit"));
  EXPECT_FALSE(has(app, "panel.details"));

  click("history.side.unstaged");
  EXPECT_TRUE(has(app, "panel.commit"));
  EXPECT_FALSE(has(app, "panel.details"));
  const Area commit = item(app, "panel.commit"), central = item(app, "panel.central");
  EXPECT_FLOAT_EQ(commit.height(), 120);
  EXPECT_FLOAT_EQ(commit.min.x, central.min.x);
  EXPECT_FLOAT_EQ(commit.min.y, central.max.y + kEdgeGrip);

  click("history.commit.1");
  EXPECT_FALSE(has(app, "panel.commit"));
  ASSERT_TRUE(has(app, "panel.details"));
  const Area details = item(app, "panel.details"), central2 = item(app, "panel.central");
  EXPECT_FLOAT_EQ(details.height(), 110);
  EXPECT_FLOAT_EQ(central2.min.y, details.max.y + kEdgeGrip);
  EXPECT_FLOAT_EQ(details.min.y, item(app, "panel.files").min.y);

  // Selection lands within the click's frame: the panels of that frame already follow it.
  ui.move(centre(item(app, "history.side.unstaged")));
  ui.frame(app);
  ui.io().MouseDown[0] = true;
  ui.frame(app);
  ui.io().MouseDown[0] = false;
  ui.frame(app);
  EXPECT_TRUE(has(app, "panel.commit"));
  EXPECT_FALSE(has(app, "panel.details"));
}

TEST_F(AppFrame, OpenReplacesTheRepositoryAndEmptiesTheFields) {
  warm_up();
  app.branch_name = "topic";
  app.commit_message = "typed";
  TestRepo other;
  other.commit_files("only", {{"x.txt", "x\n"}});
  app.open(other.dir());
  EXPECT_EQ(app.name(), other.dir().filename().string());
  EXPECT_EQ(app.title(), app.name());
  EXPECT_TRUE(app.branch_name.empty());
  EXPECT_TRUE(app.commit_message.empty());
  ui.frame(app);
  EXPECT_TRUE(has(app, "history.commit.0"));
  EXPECT_FALSE(has(app, "history.commit.1"));
}

// A host with two applications side by side: each lays out inside its own area, and a size the
// user drags in one does not move the other's panels.
TEST(AppHosting, TwoApplicationsKeepSeparatePanels) {
  auto repo = fixture();
  GitApp left = open_app(*repo), right = open_app(*repo);
  left.probe.enabled = right.probe.enabled = true;
  headless::Context ui;
  auto frame = [&] {
    ImGui::SetCurrentContext(ui.context());
    ui.io().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PushID("left");
    left.git_ui(Area{ImVec2(0, 0), ImVec2(600, 800)});
    ImGui::PopID();
    ImGui::PushID("right");
    right.git_ui(Area{ImVec2(600, 0), ImVec2(1200, 800)});
    ImGui::PopID();
    ImGui::End();
    ImGui::Render();
    left.finish_frame();
    right.finish_frame();
  };
  ui.move_away();
  frame();
  frame();
  const Area lh = item(left, "panel.history"), rh = item(right, "panel.history");
  EXPECT_FLOAT_EQ(item(left, "panel.branches").min.x, 0);
  EXPECT_FLOAT_EQ(item(right, "panel.branches").min.x, 600);
  EXPECT_FLOAT_EQ(lh.max.x, 600);
  EXPECT_FLOAT_EQ(rh.max.x, 1200);
  EXPECT_FLOAT_EQ(item(right, "panel.status").min.x, 600);

  // Drag the left history's handle down by 80.
  const ImVec2 grip((lh.min.x + lh.max.x) / 2, lh.max.y + kEdgeGrip / 2);
  ui.move(grip);
  frame();
  ui.io().MouseDown[0] = true;
  frame();
  ui.move(ImVec2(grip.x, grip.y + 80));
  frame();
  ui.io().MouseDown[0] = false;
  frame();
  frame();
  EXPECT_FLOAT_EQ(item(left, "panel.history").height(), 400);
  EXPECT_FLOAT_EQ(item(right, "panel.history").height(), 320);
}

// Probing is the end-to-end scripts' and the tests' business: off, a frame records nothing; on,
// it records what is in view and nothing of a list scrolled out of it.
TEST(AppProbe, OffItRecordsNothingOnItRecordsOnlyWhatIsInView) {
  auto repo = fixture();
  std::string refs;
  for (int i = 0; i < 300; ++i) refs += "create refs/tags/t" + std::to_string(1000 + i) + " HEAD\n";
  repo->git({"update-ref", "--stdin"}, refs);
  GitApp app = open_app(*repo);
  headless::Context ui;
  ui.set_probing(false);
  ui.move_away();
  ui.frame(app);
  ui.frame(app);
  EXPECT_TRUE(app.probe.items.empty());
  EXPECT_EQ(app.probe.commit_rows_painted, 0u);

  ui.set_probing(true);
  ui.frame(app);
  EXPECT_TRUE(has(app, "panel.branches"));
  EXPECT_TRUE(has(app, "history.commit.0"));
  EXPECT_EQ(app.probe.commit_rows_painted, 3u);
  EXPECT_TRUE(has(app, "branches.tag.t1000"));
  EXPECT_FALSE(has(app, "branches.tag.t1299"));
  const Area panel = item(app, "panel.branches");
  for (const auto& [name, area] : app.probe.items) {
    if (name.rfind("branches.", 0) == 0) {
      EXPECT_LT(area.min.y, panel.max.y) << name;
    }
  }

  // Scrolled to the end of the list, the first tags are out of view and unrecorded.
  ui.move(centre(panel));
  ui.io().MouseWheel = -1.0e6f;
  ui.frame(app);
  ui.frame(app);
  EXPECT_TRUE(has(app, "branches.tag.t1299"));
  EXPECT_FALSE(has(app, "branches.tag.t1000"));
}

TEST(AppCreate, FailuresCarryTheSessionError) {
  testing::TempDir outside;
  auto app = GitApp::create(outside.path());
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().text().find("Could not find a git repository in '"), std::string::npos) << app.error().text();
  auto limited = GitApp::limited({});
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text(), "no path given");
}

TEST(AppCreate, LimitedFindsTheRepositoryFromTheFirstPath) {
  auto repo = fixture();
  auto app = GitApp::limited({repo->dir() / "b.txt"});
  ASSERT_TRUE(app.ok()) << app.error().text();
  EXPECT_EQ(app->name(), repo->dir().filename().string());
  ASSERT_EQ(app->session.commits.size(), 1u);
  EXPECT_EQ(app->session.commits[0].summary, "third");
}

}  // namespace
}  // namespace varnel
