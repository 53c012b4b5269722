// The history list: working rows, the commit list that lays out only the rows in view, and the
// painted graph, chips and texts of a commit row. Headless frames on real repositories; colours
// are read back from the frame's draw lists.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/headless.h"
#include "gui/history_view.h"
#include "gui/text_view.h"
#include "panel_kit/fonts.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::open_app;
using testing::item;
using testing::centre;
using testing::vertices;
using namespace history_view;


Commit synthetic(std::string summary, Row row, std::vector<std::string> refs = {}) {
  Commit c;
  c.id = *Oid::parse("0123456789abcdef0123456789abcdef01234567");
  c.summary = std::move(summary);
  c.author = "Ann";
  c.date = "2024-01-02";
  c.refs = std::move(refs);
  c.row = std::move(row);
  return c;
}

TEST(HistoryView, ArithmeticOfRowsChipsAndTexts) {
  struct Case {
    float a, b;
    std::size_t n;
    RowRange want;
  };
  const Case cases[] = {
      {0, 100, 1000, {0, 7}},               // ceil(100/18) + 1
      {18 * 990, 18 * 990 + 100, 1000, {990, 997}},
      {18 * 995 + 5, 18 * 995 + 105, 1000, {993, 1000}},  // clamped at the end, length kept
      {0, 500, 3, {0, 3}},
      {0, 100, 0, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_in_view(c.a, c.b, c.n), c.want) << c.a << ".." << c.b;

  EXPECT_EQ(lane_colour(0), view::rgb(92, 157, 255));
  EXPECT_EQ(lane_colour(13), view::rgb(79, 214, 210));
  // Straight alpha: the lane colour itself at 89/255 (what the screen shows is tested in look_test).
  EXPECT_EQ(chip_colour(0), IM_COL32(92, 157, 255, 89));
  EXPECT_EQ(chip_colour(13), IM_COL32(79, 214, 210, 89));
  EXPECT_EQ(chip_colour(8), chip_colour(0));

  EXPECT_EQ(working_row_text(Side::Unstaged, 2), "Uncommitted changes \xE2\x80\x94 2 files");
  EXPECT_EQ(working_row_text(Side::Staged, 1), "Staged for commit \xE2\x80\x94 1 file");
}

TEST(HistoryPanel, WorkingRowsUnstagedFirstInSideColoursAndClickSelectsInTheSameFrame) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}});
  repo.write("a.txt", "a2\n");
  repo.write("b.txt", "b2\n");
  repo.write("c.txt", "c2\n");
  repo.git({"add", "--", "c.txt"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);

  const Area unstaged = item(app, "history.side.unstaged");
  const Area staged = item(app, "history.side.staged");
  EXPECT_LT(unstaged.max.y, staged.min.y);
  EXPECT_FLOAT_EQ(unstaged.height(), 18.0f);
  EXPECT_GT(vertices(unstaged, view::kOrange), 0);
  EXPECT_EQ(vertices(unstaged, view::kGreen), 0);
  EXPECT_GT(vertices(staged, view::kGreen), 0);
  EXPECT_EQ(vertices(staged, view::kOrange), 0);
  // The first commit row sits under the working rows.
  EXPECT_GT(item(app, "history.commit.0").min.y, staged.max.y);

  ctx.click(app, centre(staged));
  EXPECT_EQ(app.session.selection, Selection::side(Side::Staged));
  // The file list of the click's own frame already shows the staged side.
  EXPECT_TRUE(app.probe.items.count("files.open.staged.0"));
  EXPECT_FALSE(app.probe.items.count("files.open.unstaged.0"));

  // The highlight stays while the pointer moves away.
  ctx.move(ImVec2(1190, 790));
  ctx.frame(app);
  const ImU32 header = ImGui::GetColorU32(ImGuiCol_Header);
  EXPECT_GT(vertices(item(app, "history.side.staged"), header), 0);
  EXPECT_EQ(vertices(item(app, "history.side.unstaged"), header), 0);
}

TEST(HistoryPanel, CommitRowsTouchFromTheTopAndAClickSelectsInTheSameFrame) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "1\n"}});
  repo.commit_files("two", {{"b.txt", "2\n"}});
  repo.commit_files("three", {{"c.txt", "3\n"}});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);

  EXPECT_FALSE(app.probe.items.count("history.side.unstaged"));
  EXPECT_FALSE(app.probe.items.count("history.side.staged"));
  const Area list = item(app, "history.list");
  for (int i = 0; i < 3; ++i) {
    const Area row = item(app, "history.commit." + std::to_string(i));
    EXPECT_FLOAT_EQ(row.min.y, list.min.y + 18.0f * i) << i;
    EXPECT_FLOAT_EQ(row.height(), 18.0f) << i;
  }
  EXPECT_EQ(app.probe.commit_rows_painted, 3u);

  ctx.click(app, centre(item(app, "history.commit.1")));
  EXPECT_EQ(app.session.selection, Selection::commit(1));
  // "two" added b.txt: its file list and details are drawn in the click's frame.
  EXPECT_TRUE(app.probe.items.count("files.open.commit.0"));
  EXPECT_FALSE(app.probe.items.count("files.open.commit.1"));
  EXPECT_TRUE(app.probe.items.count("details.author"));
}

TEST(HistoryPanel, With32768CommitsOnlyTheRowsInViewArePainted) {
  // A full history of synthetic linear rows over a real repository: painting is what is measured.
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  GitApp app = open_app(repo.dir());
  Row linear;
  linear.width = 1;
  linear.has_incoming = true;
  linear.outgoing = {0};
  app.session.commits.assign(Session::kHistoryLimit, synthetic("linear", linear));
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);

  const Area list = item(app, "history.list");
  const auto in_view = static_cast<std::size_t>(std::ceil(list.height() / 18.0f));
  EXPECT_GE(app.probe.commit_rows_painted, in_view);
  EXPECT_LE(app.probe.commit_rows_painted, in_view + 1);
  EXPECT_TRUE(app.probe.items.count("history.commit.0"));
  EXPECT_FALSE(app.probe.items.count("history.commit." + std::to_string(in_view + 2)));

  // Scrolled to the very end, the last row ends at the list's bottom edge.
  ctx.move(centre(list));
  ctx.io().MouseWheel = -1.0e6f;
  ctx.frame(app);
  ctx.frame(app);
  const std::string last = "history.commit." + std::to_string(Session::kHistoryLimit - 1);
  ASSERT_TRUE(app.probe.items.count(last));
  EXPECT_NEAR(item(app, last).max.y, list.max.y, 0.5f);
  EXPECT_LE(app.probe.commit_rows_painted, in_view + 1);
  EXPECT_GE(app.probe.commit_rows_painted, in_view);

  ctx.click(app, centre(item(app, last)));
  EXPECT_EQ(app.session.selection, Selection::commit(Session::kHistoryLimit - 1));
}

TEST(HistoryPanel, NodeLaneIsClampedFarLanesAreLeftOutChipsTakeTheCommitsLane) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  GitApp app = open_app(repo.dir());
  Row far;
  far.lane = 13;
  far.width = 14;
  far.has_incoming = true;
  far.passing_runs = {{0, 3}, {12, 1}};
  far.outgoing = {13};
  Row root;  // a root commit in lane 2 with no edges at all
  root.lane = 2;
  root.width = 3;
  app.session.commits = {synthetic("far", far, {"main", "v1", "origin/main"}), synthetic("root", root)};
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);

  const Area row0 = item(app, "history.commit.0");
  const float cy = (row0.min.y + row0.max.y) / 2;
  const float x11 = row0.min.x + 11.5f * 14.0f;
  // The node sits in lane 11 in lane 11's colour (palette index 3).
  EXPECT_GT(vertices(Area{ImVec2(x11 - 5, cy - 5), ImVec2(x11 + 5, cy + 5)}, lane_colour(3)), 0);
  // Lanes 12 and 13 (palette 4 and 5) are not drawn; lanes 0..2 run through.
  EXPECT_EQ(vertices(row0, lane_colour(12)), 0);
  EXPECT_EQ(vertices(row0, lane_colour(13)), 0);
  for (std::uint32_t l = 0; l < 3; ++l) EXPECT_GT(vertices(row0, lane_colour(l)), 0) << l;
  // Chips use lane 13's tint, left to right after the 12 drawn lanes.
  const float x0 = row0.min.x + 14.0f * 12 + 14.0f;
  EXPECT_GT(vertices(Area{ImVec2(x0, row0.min.y), row0.max}, chip_colour(13)), 0);
  EXPECT_EQ(vertices(Area{row0.min, ImVec2(x0, row0.max.y)}, chip_colour(13)), 0);
  EXPECT_EQ(vertices(row0, chip_colour(11)), 0);

  // A root commit with an empty incoming list draws only its node: no line above or below it
  // (the row above ends its lane-2 line exactly on this row's top edge).
  const Area row1 = item(app, "history.commit.1");
  const float x2 = row1.min.x + 2.5f * 14.0f;
  const float cy1 = (row1.min.y + row1.max.y) / 2;
  EXPECT_GT(vertices(row1, lane_colour(2)), 0);
  EXPECT_EQ(vertices(Area{ImVec2(x2 - 2, row1.min.y + 1), ImVec2(x2 + 2, cy1 - 5)}, lane_colour(2)), 0);
  EXPECT_EQ(vertices(Area{ImVec2(x2 - 2, cy1 + 5), ImVec2(x2 + 2, row1.max.y)}, lane_colour(2)), 0);
}

TEST(HistoryPanel, ACutSummaryEndsInAnEllipsisAndItsRowShowsATooltip) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  GitApp app = open_app(repo.dir());
  std::string long_summary;
  for (int i = 0; i < 80; ++i) long_summary += "word" + std::to_string(i) + " ";
  Row r;
  r.width = 1;
  app.session.commits = {synthetic(long_summary, r), synthetic("short", r)};
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);

  auto tooltip_shown = [] {
    ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
    return w != nullptr && w->Active;
  };
  ctx.move(centre(item(app, "history.commit.0")));
  ctx.frame(app);
  ctx.frame(app);
  EXPECT_TRUE(tooltip_shown());
  ctx.move(centre(item(app, "history.commit.1")));
  ctx.frame(app);
  ctx.frame(app);
  EXPECT_FALSE(tooltip_shown());

  // The cut text fits the room it was given and ends in the ellipsis.
  ImFont* font = view::font_or_current(fonts().row);
  const view::Fit fit = view::fit_text(font, long_summary, 300.0f);
  EXPECT_TRUE(fit.cut);
  EXPECT_LE(fit.width, 300.0f);
  EXPECT_GT(fit.width, 280.0f);
  EXPECT_FALSE(view::fit_text(font, "short", 300.0f).cut);
  EXPECT_EQ(view::fit_text(font, long_summary, 0.0f).bytes, 0u);
}

}  // namespace
}  // namespace varnel
