// What the user sees: painted text at its logical size and on whole pixels on high-DPI screens,
// reference chips that read as the lane colour at 35 %, row fills whose strength follows selection
// and hover, button text in its state's colour, and the fixed text colours legible on the light
// theme. Headless frames over real repositories; colours and glyph
// boxes are read back from the frame's draw data.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/headless.h"
#include "gui/history_view.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;
using testing::open_app;
using testing::item;
using testing::centre;

const ImVec2 kAway(1190, 790);

void warm(headless::Context& ctx, GitApp& app) {
  ctx.frame(app);
  ctx.frame(app);
}

struct Glyph {
  Area box;
  ImU32 colour;
};

// The glyphs of the last frame: quads drawn as the triangles (a, a+1, a+2) and (a, a+2, a+3) from
// one colour and atlas coordinates other than the white pixel that untextured shapes use.
std::vector<Glyph> glyphs() {
  std::vector<Glyph> out;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    const auto& idx = list->IdxBuffer;
    const auto& vtx = list->VtxBuffer;
    for (int i = 0; i + 6 <= idx.Size; i += 3) {
      const unsigned a = idx[i];
      if (idx[i + 1] != a + 1 || idx[i + 2] != a + 2 || idx[i + 3] != a || idx[i + 4] != a + 2 ||
          idx[i + 5] != a + 3 || a + 3 >= static_cast<unsigned>(vtx.Size))
        continue;
      bool text = true;
      Area box{vtx[a].pos, vtx[a].pos};
      for (unsigned k = a; k <= a + 3; ++k) {
        const ImDrawVert& v = vtx[k];
        text = text && v.col == vtx[a].col && (v.uv.x != white.x || v.uv.y != white.y);
        box.min = ImVec2(std::min(box.min.x, v.pos.x), std::min(box.min.y, v.pos.y));
        box.max = ImVec2(std::max(box.max.x, v.pos.x), std::max(box.max.y, v.pos.y));
      }
      if (text) out.push_back({box, vtx[a].col});
      i += 3;  // the quad's second triangle
    }
  }
  return out;
}

std::vector<Glyph> glyphs_in(const Area& a) {
  std::vector<Glyph> out;
  for (const Glyph& g : glyphs())
    if (a.contains(centre(g.box))) out.push_back(g);
  return out;
}

// Colours of the last frame's vertices inside the area.
std::vector<ImU32> colours_in(const Area& a) {
  std::vector<ImU32> out;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l)
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
      if (a.contains(v.pos)) out.push_back(v.col);
  return out;
}

bool has_colour(const Area& a, ImU32 colour) {
  for (ImU32 c : colours_in(a))
    if (c == colour) return true;
  return false;
}

struct Rgb {
  double r, g, b;
};
Rgb rgb_of(ImU32 c) {
  return {double((c >> IM_COL32_R_SHIFT) & 0xFF), double((c >> IM_COL32_G_SHIFT) & 0xFF),
          double((c >> IM_COL32_B_SHIFT) & 0xFF)};
}
// What the screen shows for `src` drawn with straight alpha over an opaque `dst`.
Rgb over(ImU32 src, ImU32 dst) {
  const double a = double((src >> IM_COL32_A_SHIFT) & 0xFF) / 255.0;
  const Rgb s = rgb_of(src), d = rgb_of(dst);
  return {s.r * a + d.r * (1 - a), s.g * a + d.g * (1 - a), s.b * a + d.b * (1 - a)};
}
double luma(const Rgb& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// Two commits with chips (main and topic on the tip, v1 below), two changed files.
void chip_repo(TestRepo& repo) {
  repo.commit_files("first", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  repo.git({"tag", "v1"});
  repo.commit_files("second, with a summary long enough to fill a good part of the row", {{"c.txt", "c\n"}});
  repo.git({"branch", "topic"});
  repo.write("a.txt", "a2\n");
  repo.write("b.txt", "b2\n");
}

TEST(HighDpi, PaintedTextKeepsItsLogicalSizeAndStaysInItsRowAtEveryContentScale) {
  TestRepo repo;
  chip_repo(repo);
  const std::vector<std::string> rows = {
      "history.side.unstaged", "history.commit.0", "history.commit.1", "files.open.unstaged.0",
      "files.open.unstaged.1", "branches.local.main", "branches.local.topic", "branches.tag.v1",
  };
  const std::vector<std::string> others = {"files.stage.unstaged.0", "status.reload", "diff.hunk.0.0", "diff.file.0",
                                           "commit.button", "panel.history", "history.list"};
  std::map<std::string, Area> at_one;
  for (const float scale : {1.0f, 1.25f, 2.0f}) {
    SCOPED_TRACE("content scale " + std::to_string(scale));
    GitApp app = open_app(repo.dir());
    headless::Context ctx(ImVec2(1200, 800), scale);
    ctx.move(kAway);
    warm(ctx, app);
    ctx.click(app, centre(item(app, "history.side.unstaged")));
    ctx.move(kAway);
    warm(ctx, app);

    // On the screen's pixels: every glyph's top edge on a whole pixel once the frame is snapped
    // (at 1.25, Dear ImGui's whole points put some of them between two pixel rows).
    auto off_grid = [scale] {
      int n = 0;
      for (const Glyph& g : glyphs()) {
        const float px = g.box.min.y * scale;
        n += std::abs(px - std::round(px)) > 0.01f;
      }
      return n;
    };
    if (scale == 1.25f) {
      EXPECT_GT(off_grid(), 0);
    }
    snap_glyphs_to_pixels(ImGui::GetDrawData(), scale);
    EXPECT_EQ(off_grid(), 0);

    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 14.0f);
    const float pitch = item(app, "history.commit.1").min.y - item(app, "history.commit.0").min.y;
    EXPECT_FLOAT_EQ(pitch, 18.0f);
    // Every laid-out item has the size and place it has at scale 1, in points.
    for (const auto& names : {rows, others}) {
      for (const std::string& name : names) {
        const Area a = item(app, name);
        if (scale == 1.0f) {
          at_one[name] = a;
          continue;
        }
        const Area want = at_one[name];
        EXPECT_NEAR(a.min.x, want.min.x, 0.5f) << name;
        EXPECT_NEAR(a.min.y, want.min.y, 0.5f) << name;
        EXPECT_NEAR(a.max.x, want.max.x, 0.5f) << name;
        EXPECT_NEAR(a.max.y, want.max.y, 0.5f) << name;
      }
    }
    // No glyph of a row's text reaches past the row, and the texts are as wide as at scale 1
    // (a row's glyphs end where they end at scale 1, within a point).
    for (const std::string& name : rows) {
      const Area row = item(app, name);
      const std::vector<Glyph> gs = glyphs_in(row);
      ASSERT_FALSE(gs.empty()) << name;
      float right = row.min.x;
      for (const Glyph& g : gs) {
        EXPECT_GE(g.box.min.y, row.min.y - 0.01f) << name;
        EXPECT_LE(g.box.max.y, row.max.y + 0.01f) << name;
        right = std::max(right, g.box.max.x);
      }
      if (scale == 1.0f)
        at_one[name + ".text"] = Area{row.min, ImVec2(right, row.max.y)};
      else
        EXPECT_NEAR(right, at_one[name + ".text"].max.x, 1.0f) << name;
    }
  }
}

TEST(ReferenceChips, BlendToTheLaneColourAtThirtyFivePercentOverThePanel) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  GitApp app = open_app(repo.dir());
  Commit c;
  c.id = *Oid::parse("0123456789abcdef0123456789abcdef01234567");
  c.summary = "chips";
  c.author = "Ann";
  c.date = "2024-01-02";
  c.refs = {"main"};
  c.row.width = 1;
  Commit far = c;
  far.refs = {"v2"};
  far.row.lane = 13;  // palette index 5
  far.row.width = 14;
  app.session.commits = {c, far};

  struct Case {
    Theme theme;
    std::size_t row;
    Rgb want;  // lane colour over the panel at 89/255
  };
  const Case cases[] = {
      {Theme::Dark, 0, {58, 80, 114}},
      {Theme::Light, 0, {190, 210, 241}},
      {Theme::Dark, 1, {54, 100, 98}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("theme " + std::to_string(int(k.theme)) + " row " + std::to_string(k.row));
    headless::Context ctx;
    accent::use_theme(k.theme);
    ctx.move(kAway);
    warm(ctx, app);
    const Area row = item(app, "history.commit." + std::to_string(k.row));
    const float x0 = row.min.x + 14.0f * std::min<float>(app.session.commits[k.row].row.width, 12) + 14.0f;
    const Area chips{ImVec2(x0, row.min.y), ImVec2(x0 + 60, row.max.y)};
    int fills = 0;
    for (ImU32 col : colours_in(chips)) {
      if (((col >> IM_COL32_A_SHIFT) & 0xFF) != 89) continue;
      ++fills;
      const Rgb shown = over(col, ImGui::GetColorU32(ImGuiCol_ChildBg));
      EXPECT_NEAR(shown.r, k.want.r, 1.0);
      EXPECT_NEAR(shown.g, k.want.g, 1.0);
      EXPECT_NEAR(shown.b, k.want.b, 1.0);
    }
    EXPECT_GT(fills, 0);
    // The chip's name is in the strong text colour, on the chip.
    bool named = false;
    for (const Glyph& g : glyphs_in(chips)) named = named || g.colour == accent::strong_text();
    EXPECT_TRUE(named);
  }
  accent::use_theme(Theme::Dark);
}

TEST(RowFills, SelectedIsTheStrongestFillAndHoveredSitsBetweenInBothThemes) {
  TestRepo repo;
  chip_repo(repo);
  repo.commit_files("third", {{"d.txt", "d\n"}});
  repo.write("a.txt", "a3\n");
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    SCOPED_TRACE("theme " + std::to_string(int(theme)));
    GitApp app = open_app(repo.dir());
    headless::Context ctx;
    accent::use_theme(theme);
    warm(ctx, app);
    ctx.click(app, centre(item(app, "history.commit.1")));
    ctx.move(centre(item(app, "history.commit.2")));
    warm(ctx, app);

    const ImU32 selected = ImGui::GetColorU32(ImGuiCol_Header);
    const ImU32 hovered = ImGui::GetColorU32(ImGuiCol_HeaderHovered);
    const ImU32 plain = ImGui::GetColorU32(ImGuiCol_ChildBg);
    EXPECT_TRUE(has_colour(item(app, "history.commit.1"), selected));
    EXPECT_TRUE(has_colour(item(app, "history.commit.2"), hovered));
    EXPECT_FALSE(has_colour(item(app, "history.commit.0"), selected));
    EXPECT_FALSE(has_colour(item(app, "history.commit.0"), hovered));

    // Brighter than the background in the dark theme, darker in the light one; the selection
    // clearly ahead of the hover, and the hover visible on its own.
    const double sign = theme == Theme::Dark ? 1.0 : -1.0;
    const double bg = luma(rgb_of(plain));
    const double hover_step = sign * (luma(rgb_of(hovered)) - bg);
    const double select_step = sign * (luma(rgb_of(selected)) - bg);
    EXPECT_GT(hover_step, 6.0);
    EXPECT_GT(select_step, hover_step + 15.0);

    // A selected row keeps the selection fill under the pointer, in the history and in the file
    // list alike.
    ctx.move(centre(item(app, "history.commit.1")));
    warm(ctx, app);
    EXPECT_TRUE(has_colour(item(app, "history.commit.1"), selected));
    ctx.click(app, centre(item(app, "history.side.unstaged")));
    ctx.move(centre(item(app, "files.open.unstaged.0")));
    warm(ctx, app);
    ASSERT_EQ(app.session.opened, std::optional<FileRef>(FileRef::working(Side::Unstaged, 0)));
    EXPECT_TRUE(has_colour(item(app, "files.open.unstaged.0"), selected));
    EXPECT_FALSE(has_colour(item(app, "files.open.unstaged.0"), hovered));
  }
  accent::use_theme(Theme::Dark);
}

TEST(ButtonText, ButtonsShowTheForegroundOfTheirStateInBothThemes) {
  TestRepo repo;
  chip_repo(repo);
  struct Case {
    Theme theme;
    ImU32 idle, hot;
  };
  const Case cases[] = {
      {Theme::Dark, IM_COL32(231, 231, 231, 255), IM_COL32(255, 255, 255, 255)},
      {Theme::Light, IM_COL32(60, 60, 60, 255), IM_COL32(0, 0, 0, 255)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("theme " + std::to_string(int(k.theme)));
    GitApp app = open_app(repo.dir());
    headless::Context ctx;
    accent::use_theme(k.theme);
    ctx.move(kAway);
    warm(ctx, app);
    ctx.click(app, centre(item(app, "history.side.unstaged")));
    ctx.move(kAway);
    warm(ctx, app);
    for (const char* button : {"status.reload", "files.stage.unstaged.0", "diff.hunk_button.0.0"}) {
      const std::vector<Glyph> gs = glyphs_in(item(app, button));
      ASSERT_FALSE(gs.empty()) << button;
      for (const Glyph& g : gs) EXPECT_EQ(g.colour, k.idle) << button;
    }
    // Labels keep the normal text colour.
    for (const Glyph& g : glyphs_in(item(app, "status.message"))) EXPECT_EQ(g.colour, accent::normal_text());

    ctx.move(centre(item(app, "status.reload")));
    warm(ctx, app);
    const std::vector<Glyph> hot = glyphs_in(item(app, "status.reload"));
    ASSERT_FALSE(hot.empty());
    for (const Glyph& g : hot) EXPECT_EQ(g.colour, k.hot);
  }
  accent::use_theme(Theme::Dark);
}

// WCAG relative luminance and contrast ratio of two opaque colours.
double relative_luminance(ImU32 c) {
  auto lin = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const Rgb x = rgb_of(c);
  return 0.2126 * lin(x.r) + 0.7152 * lin(x.g) + 0.0722 * lin(x.b);
}
double contrast(ImU32 a, ImU32 b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(LightTheme, TheFixedTextColoursReadOnLightPanelsAndStayAsTheyAreOnDarkOnes) {
  for (const ImU32 c : {view::kGreen, view::kOrange, view::kYellow, view::kPink, view::kBlue}) {
    accent::use_theme(Theme::Dark);
    EXPECT_EQ(view::legible(c), c);
    accent::use_theme(Theme::Light);
    const ImU32 panel = ImGui::ColorConvertFloat4ToU32(accent::dressed_style(Theme::Light, 1.0f).Colors[ImGuiCol_ChildBg]);
    EXPECT_GE(contrast(view::legible(c), panel), 3.0) << std::hex << c;
  }

  // As drawn: a commit's file header (yellow) and a current branch (green).
  TestRepo repo;
  chip_repo(repo);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  accent::use_theme(Theme::Light);
  ctx.move(kAway);
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.commit.0")));
  ctx.move(kAway);
  warm(ctx, app);
  for (const auto& [name, colour] : {std::pair<const char*, ImU32>{"diff.file.0", view::kYellow},
                                     std::pair<const char*, ImU32>{"branches.local.main", view::kGreen}}) {
    const std::vector<Glyph> gs = glyphs_in(item(app, name));
    ASSERT_FALSE(gs.empty()) << name;
    for (const Glyph& g : gs) EXPECT_EQ(g.colour, view::legible(colour)) << name;
  }
  accent::use_theme(Theme::Dark);
}

}  // namespace
}  // namespace varnel
