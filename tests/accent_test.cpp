// The accent styling's colour arithmetic and style values, and the fonts, without a window.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/headless.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel {
namespace {

Rgba grey(int g) { return Rgba{std::uint8_t(g), std::uint8_t(g), std::uint8_t(g), 255}; }
Rgba rgb(int r, int g, int b) { return Rgba{std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), 255}; }

std::string show(Rgba c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
         std::to_string(c.a) + ")";
}

Rgba from_vec(const ImVec4& v) {
  auto b = [](float f) { return std::uint8_t(std::lround(f * 255.0f)); };
  return Rgba{b(v.x), b(v.y), b(v.z), b(v.w)};
}

TEST(AccentColour, HsvRoundTripKeepsEveryColour) {
  for (Rgba c : {grey(0), grey(27), grey(255), rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(109, 212, 126),
                 rgb(255, 166, 87), rgb(12, 200, 250), rgb(250, 10, 200), Rgba{40, 39, 38, 7}}) {
    EXPECT_EQ(accent::from_hsva(accent::to_hsva(c)), c) << show(c);
  }
}

TEST(AccentColour, ValueIsTheLargestLinearChannelSrgbEncoded) {
  // V of a colour is the sRGB encoding of its largest linear channel, so for pure hues it is
  // the 8-bit level of that channel; hue and saturation come from the linear triple.
  const accent::Hsva orange = accent::to_hsva(rgb(255, 166, 87));
  EXPECT_NEAR(orange.v, 1.0f, 1e-6);
  const accent::Hsva g = accent::to_hsva(grey(128));
  EXPECT_NEAR(g.v, 128 / 255.0f, 1e-5);
  EXPECT_FLOAT_EQ(g.s, 0.0f);
  EXPECT_NEAR(accent::to_hsva(rgb(0, 0, 200)).h, 2.0f / 3.0f, 1e-6);
  // Linear light, not sRGB values: (255, 128, 0) is decoded before the hue is taken.
  const float lin_g = std::pow((128 / 255.0f + 0.055f) / 1.055f, 2.4f);
  EXPECT_NEAR(accent::to_hsva(rgb(255, 128, 0)).h, lin_g / 6.0f, 1e-5);
}

struct TintCase {
  Theme theme;
  const char* what;
  Rgba (*pick)(const accent::ThemeColors&);
  Rgba want;
};

TEST(AccentColour, DressedColoursMatchTheKnownFigures) {
  const TintCase cases[] = {
      {Theme::Dark, "dark panel 27", [](const accent::ThemeColors& c) { return c.panel; }, rgb(40, 39, 38)},
      {Theme::Dark, "dark window 27", [](const accent::ThemeColors& c) { return c.window; }, rgb(40, 39, 38)},
      {Theme::Light, "light panel 248", [](const accent::ThemeColors& c) { return c.panel; }, rgb(243, 238, 234)},
      {Theme::Dark, "dark inactive foreground 180 lifts", [](const accent::ThemeColors& c) { return c.inactive.foreground; },
       grey(231)},
      {Theme::Dark, "dark non-interactive foreground 140 lifts",
       [](const accent::ThemeColors& c) { return c.noninteractive.foreground; }, grey(191)},
      {Theme::Dark, "dark open foreground 210 caps", [](const accent::ThemeColors& c) { return c.open.foreground; }, grey(255)},
      {Theme::Dark, "dark hovered foreground 240 caps", [](const accent::ThemeColors& c) { return c.hovered.foreground; },
       grey(255)},
      {Theme::Dark, "dark active foreground stays white", [](const accent::ThemeColors& c) { return c.active.foreground; },
       grey(255)},
      {Theme::Light, "light text unchanged", [](const accent::ThemeColors& c) { return c.noninteractive.foreground; },
       grey(80)},
      {Theme::Light, "light inactive text unchanged", [](const accent::ThemeColors& c) { return c.inactive.foreground; },
       grey(60)},
      {Theme::Light, "light active text unchanged", [](const accent::ThemeColors& c) { return c.active.foreground; },
       grey(0)},
  };
  for (const TintCase& tc : cases) {
    const Rgba got = tc.pick(accent::dressed_colors(tc.theme, 1.0f));
    EXPECT_EQ(got, tc.want) << tc.what << ": got " << show(got) << ", want " << show(tc.want);
  }
}

TEST(AccentColour, TopBrightnessIsShiftedDownInTheLightTheme) {
  const Rgba extreme = accent::dressed_colors(Theme::Light, 1.0f).extreme;
  // V 1 - 0.02 on the red channel (the largest at hue 0.08), the others below it.
  EXPECT_EQ(extreme.r, 250) << show(extreme);
  EXPECT_LT(extreme.b, extreme.g);
  EXPECT_LT(extreme.g, extreme.r);
}

TEST(AccentColour, LiftCapsAtFullBrightnessFrom204Up) {
  for (int g : {204, 210, 230, 255}) EXPECT_EQ(accent::lift(grey(g)), grey(255)) << g;
  EXPECT_LT(accent::lift(grey(203)).r, 255);
  // Hue and saturation stay: a tinted colour lifts along its own hue.
  const Rgba warm = rgb(120, 100, 80);
  const accent::Hsva before = accent::to_hsva(warm), after = accent::to_hsva(accent::lift(warm));
  EXPECT_NEAR(after.h, before.h, 0.01);
  EXPECT_NEAR(after.s, before.s, 0.01);
  EXPECT_NEAR(after.v, before.v + 0.2f, 0.005);
}

// An independent reading of the tint for a grey g: V = g/255 + shift, clamped; hue 0.08 lies in
// the first sixth of the circle, so red carries V, blue V(1 - s) and green V(1 - s(1 - 0.48)),
// all in linear light.
Rgba reference_tint(int g, float s, float shift) {
  auto dec = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  auto enc = [](double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
  auto byte = [](double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  const double v = dec(std::clamp(g / 255.0 + shift, 0.0, 1.0));
  const double f = 0.08 * 6;
  return Rgba{byte(enc(v)), byte(enc(v * (1 - s * (1 - f)))), byte(enc(v * (1 - s))), 255};
}

TEST(AccentColour, TintOfEveryGreyMatchesAnIndependentReading) {
  for (float s : {0.03f, 0.08f})
    for (float shift : {accent::kDarkShift, accent::kLightShift})
      for (int g = 0; g <= 255; ++g) {
        const Rgba want = reference_tint(g, s, shift);
        const Rgba got = accent::tint(grey(g), s, shift);
        ASSERT_EQ(got, want) << "grey " << g << " s " << s << " shift " << shift << ": got " << show(got);
      }
}

TEST(AccentColour, IntensitySetsTheSaturationWithinItsRange) {
  struct K {
    float k, s;
  };
  for (K kc : {K{1.0f, 0.08f}, K{0.0f, 0.03f}, K{0.5f, 0.055f}, K{7.0f, 0.08f}, K{-3.0f, 0.03f}}) {
    EXPECT_NEAR(accent::saturation(kc.k), kc.s, 1e-6) << kc.k;
    // Every tinted colour of the dressed palette is the reference tint at that saturation.
    const accent::ThemeColors c = accent::dressed_colors(Theme::Dark, kc.k);
    EXPECT_EQ(c.panel, reference_tint(27, kc.s, accent::kDarkShift)) << kc.k;
    EXPECT_EQ(c.hovered.fill, reference_tint(70, kc.s, accent::kDarkShift)) << kc.k;
    EXPECT_EQ(c.open.weak_fill, reference_tint(45, kc.s, accent::kDarkShift)) << kc.k;
    const accent::ThemeColors l = accent::dressed_colors(Theme::Light, kc.k);
    EXPECT_EQ(l.active.fill, reference_tint(165, kc.s, accent::kLightShift)) << kc.k;
    EXPECT_EQ(l.extreme, reference_tint(255, kc.s, accent::kLightShift)) << kc.k;
  }
  // A clearly coloured result reads back with the accent hue and saturation.
  const accent::Hsva h = accent::to_hsva(accent::tint(grey(200), 0.08f, 0.0f));
  EXPECT_NEAR(h.h, accent::kHue, 0.01);
  EXPECT_NEAR(h.s, 0.08, 0.01);
}

TEST(AccentColour, AdditiveFaintBackgroundKeepsAlphaZero) {
  const Rgba dark = accent::dressed_colors(Theme::Dark, 1.0f).faint;
  EXPECT_EQ(dark, (Rgba{reference_tint(5, 0.08f, 0.05f).r, reference_tint(5, 0.08f, 0.05f).g,
                        reference_tint(5, 0.08f, 0.05f).b, 0}))
      << show(dark);
  // In the light theme 5/255 - 0.02 falls below zero: nothing is added.
  EXPECT_EQ(accent::dressed_colors(Theme::Light, 1.0f).faint, (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(accent::tint(Rgba{100, 100, 100, 0}, 0.08f, 0.05f).a, 0);
  EXPECT_EQ(accent::tint(Rgba{100, 100, 100, 77}, 0.08f, 0.05f).a, 77);
}

TEST(AccentStyle, StyleValues) {
  for (Theme t : {Theme::Dark, Theme::Light}) {
    const ImGuiStyle s = accent::dressed_style(t, 1.0f);
    EXPECT_FLOAT_EQ(s.FrameRounding, 6);
    EXPECT_FLOAT_EQ(s.GrabRounding, 6);
    EXPECT_FLOAT_EQ(s.WindowRounding, 7);
    EXPECT_FLOAT_EQ(s.PopupRounding, 6);
    EXPECT_FLOAT_EQ(s.ItemSpacing.x, 8);
    EXPECT_FLOAT_EQ(s.ItemSpacing.y, 4);
    EXPECT_FLOAT_EQ(s.FramePadding.x, 7);
    // An interactive widget with body text is 24 high.
    EXPECT_FLOAT_EQ(accent::kBodySize + 2 * s.FramePadding.y, accent::kInteractHeight);
    EXPECT_FLOAT_EQ(s.IndentSpacing, 18);
    EXPECT_FLOAT_EQ(s.WindowPadding.x, 10);
    EXPECT_FLOAT_EQ(s.WindowPadding.y, 10);
    // Everything else keeps Dear ImGui's default.
    const ImGuiStyle d;
    EXPECT_FLOAT_EQ(s.ScrollbarSize, d.ScrollbarSize);
    EXPECT_FLOAT_EQ(s.Alpha, d.Alpha);
    EXPECT_FLOAT_EQ(s.WindowBorderSize, d.WindowBorderSize);
  }
  const ImGuiStyle dark = accent::dressed_style(Theme::Dark, 1.0f);
  const ImGuiStyle light = accent::dressed_style(Theme::Light, 1.0f);
  EXPECT_EQ(from_vec(dark.Colors[ImGuiCol_WindowBg]), rgb(40, 39, 38));
  EXPECT_EQ(from_vec(dark.Colors[ImGuiCol_ChildBg]), rgb(40, 39, 38));
  EXPECT_EQ(from_vec(light.Colors[ImGuiCol_WindowBg]), rgb(243, 238, 234));
  EXPECT_EQ(from_vec(dark.Colors[ImGuiCol_Text]), grey(191));
  EXPECT_EQ(from_vec(light.Colors[ImGuiCol_Text]), grey(80));
  EXPECT_EQ(from_vec(dark.Colors[ImGuiCol_Button]), accent::dressed_colors(Theme::Dark, 1.0f).inactive.fill);
  EXPECT_EQ(from_vec(dark.Colors[ImGuiCol_ButtonHovered]), accent::dressed_colors(Theme::Dark, 1.0f).hovered.fill);
  EXPECT_EQ(from_vec(light.Colors[ImGuiCol_FrameBg]), accent::dressed_colors(Theme::Light, 1.0f).extreme);
  // The additive faint background becomes a faint overlay, not an invisible one.
  const Rgba faint = accent::dressed_colors(Theme::Dark, 1.0f).faint;
  EXPECT_NEAR(dark.Colors[ImGuiCol_TableRowBgAlt].w, faint.r / 255.0f, 1e-6);
  EXPECT_FLOAT_EQ(light.Colors[ImGuiCol_TableRowBgAlt].w, 0.0f);
}

TEST(AccentStyle, DressInstallsBothThemesAndDarkIsShown) {
  headless::Context ctx;
  accent::dress(ctx.context(), 1.0f);
  EXPECT_EQ(accent::current_theme(), Theme::Dark);
  EXPECT_EQ(from_vec(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), rgb(40, 39, 38));
  const ImU32 dark_strong = accent::strong_text(), dark_weak = accent::weak_text();
  EXPECT_EQ(dark_strong, IM_COL32(255, 255, 255, 255));

  accent::use_theme(Theme::Light);
  EXPECT_EQ(accent::current_theme(), Theme::Light);
  EXPECT_EQ(from_vec(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), rgb(243, 238, 234));
  EXPECT_EQ(accent::strong_text(), IM_COL32(0, 0, 0, 255));
  EXPECT_EQ(accent::normal_text(), IM_COL32(80, 80, 80, 255));
  EXPECT_NE(accent::weak_text(), dark_weak);
  // Weak text is the style's TextDisabled, tinted.
  EXPECT_EQ(accent::weak_text(), ImGui::GetColorU32(ImGuiCol_TextDisabled));

  accent::use_theme(Theme::Dark);
  EXPECT_EQ(accent::weak_text(), dark_weak);
  EXPECT_EQ(accent::weak_text(), ImGui::GetColorU32(ImGuiCol_TextDisabled));
}

TEST(Fonts, EverySizeIsBakedWithTheSymbolsAndScripts) {
  headless::Context ctx;
  const Fonts& f = fonts();
  struct Sized {
    ImFont* font;
    float size;
  };
  for (Sized s : {Sized{f.body, 14}, Sized{f.heading, 18}, Sized{f.small, 11.5f}, Sized{f.mono, 13}, Sized{f.row, 13},
                  Sized{f.chip, 11}, Sized{f.hash, 12}, Sized{f.italic, 14}}) {
    ASSERT_NE(s.font, nullptr);
    EXPECT_FLOAT_EQ(s.font->FontSize, s.size);
    // — → − ● … U+FFFD, Latin extended, Greek, Cyrillic.
    for (ImWchar c : {0x2014, 0x2192, 0x2212, 0x25CF, 0x2026, 0xFFFD, 0x00E9, 0x0141, 0x03B1, 0x0416, 0x20AC})
      EXPECT_NE(s.font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    // Undecodable bytes and unknown characters draw as U+FFFD.
    EXPECT_EQ(s.font->FallbackChar, 0xFFFD);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, f.body);
  // The monospace font has equal advances; the proportional one does not.
  EXPECT_FLOAT_EQ(f.mono->CalcTextSizeA(13, 1e9f, 0, "iiii").x, f.mono->CalcTextSizeA(13, 1e9f, 0, "MMMM").x);
  EXPECT_LT(f.body->CalcTextSizeA(14, 1e9f, 0, "iiii").x, f.body->CalcTextSizeA(14, 1e9f, 0, "MMMM").x);
}

TEST(Fonts, RasterisedAtTheContentScaleAndDrawnBackAtPointSize) {
  ImFontAtlas atlas;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext(&atlas);
  ImGui::SetCurrentContext(ctx);
  ASSERT_FALSE(load_fonts(ImGui::GetIO(), 2.0f).has_value());
  ASSERT_TRUE(atlas.Build());
  EXPECT_FLOAT_EQ(fonts().body->FontSize, 28.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.5f);
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
}

}  // namespace
}  // namespace varnel
