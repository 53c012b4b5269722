// The accent styling: both themes start from one grey palette each, get a warm, barely saturated
// tint (hue 0.08, saturation 0.03..0.08) in a brightness space that behaves like the eye (HSV of
// linear light, V re-encoded with the sRGB curve), rounder corners, larger text and roomier
// spacing. The dressed styles are computed once and installed per theme.

#include "panel_kit/accent.h"

#include <algorithm>
#include <cmath>

namespace varnel::accent {
namespace {

float decode(float v) {  // sRGB -> linear
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
float encode(float v) {  // linear -> sRGB
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}
std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

Rgba grey(int g) {
  const auto b = static_cast<std::uint8_t>(g);
  return {b, b, b, 255};
}

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// Dear ImGui blends by alpha only. An additive colour (alpha 0: "add these channels") is
// approximated by its channels stretched to full scale at an alpha of their largest value:
// over a background b that gives b * (1 - a) + c, which is b + c while b * a is small.
ImVec4 additive_vec(Rgba c) {
  const int top = std::max({c.r, c.g, c.b});
  if (top == 0) return ImVec4(0, 0, 0, 0);
  return ImVec4(c.r / float(top), c.g / float(top), c.b / float(top), top / 255.0f);
}

struct Installed {
  bool dressed = false;
  ImGuiStyle style[2];
  ThemeColors colors[2];
  Theme current = Theme::Dark;
};
Installed& installed() {
  static Installed i;
  return i;
}

void ensure_dressed() {
  if (!installed().dressed) {
    Installed& in = installed();
    for (Theme t : {Theme::Dark, Theme::Light}) {
      in.style[int(t)] = dressed_style(t, 1.0f);
      in.colors[int(t)] = dressed_colors(t, 1.0f);
    }
    in.dressed = true;
  }
}

}  // namespace

Hsva to_hsva(Rgba c) {
  const float r = decode(c.r / 255.0f), g = decode(c.g / 255.0f), b = decode(c.b / 255.0f);
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const float d = mx - mn;
  float h = 0;
  if (d > 0) {
    if (mx == r)
      h = std::fmod((g - b) / d, 6.0f);
    else if (mx == g)
      h = (b - r) / d + 2.0f;
    else
      h = (r - g) / d + 4.0f;
    h /= 6.0f;
    if (h < 0) h += 1.0f;
  }
  const float s = mx > 0 ? d / mx : 0.0f;
  return {h, s, encode(mx), c.a};
}

Rgba from_hsva(const Hsva& c) {
  const float v = decode(std::clamp(c.v, 0.0f, 1.0f));
  const float s = std::clamp(c.s, 0.0f, 1.0f);
  float h = c.h - std::floor(c.h);
  h *= 6.0f;
  const int sector = static_cast<int>(h) % 6;
  const float f = h - std::floor(h);
  const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  float r = v, g = v, b = v;
  switch (sector) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  return {to_byte(encode(r)), to_byte(encode(g)), to_byte(encode(b)), c.a};
}

float saturation(float k) { return 0.03f + 0.05f * std::clamp(k, 0.0f, 1.0f); }

Rgba tint(Rgba c, float sat, float shift) {
  Hsva h = to_hsva(c);
  h.h = kHue;
  h.s = sat;
  h.v = std::clamp(h.v + shift, 0.0f, 1.0f);
  return from_hsva(h);
}

Rgba lift(Rgba c) {
  Hsva h = to_hsva(c);
  h.v = std::min(h.v + kLiftStep, 1.0f);
  return from_hsva(h);
}

ThemeColors base_colors(Theme theme) {
  ThemeColors c;
  const bool dark = theme == Theme::Dark;
  c.panel = c.window = grey(dark ? 27 : 248);
  c.faint = Rgba{5, 5, 5, 0};  // additive in both themes
  c.extreme = grey(dark ? 10 : 255);
  auto w = [](int fill, int weak, int fg) { return WidgetColors{grey(fill), grey(weak), grey(fg)}; };
  if (dark) {
    c.noninteractive = w(27, 27, 140);
    c.inactive = w(60, 60, 180);
    c.hovered = w(70, 70, 240);
    c.active = w(55, 55, 255);
    c.open = w(27, 45, 210);
  } else {
    c.noninteractive = w(248, 248, 80);
    c.inactive = w(230, 230, 60);
    c.hovered = w(220, 220, 0);
    c.active = w(165, 165, 0);
    c.open = w(220, 220, 0);
  }
  // Brighter than the background in the dark theme, darker in the light one; the widget fills
  // cannot serve, since a hovered widget is meant to stand out more than an idle one.
  // Both stay far enough from the quiet text colour that a selected row's hash and date read.
  c.selected_row = grey(dark ? 66 : 215);
  c.hovered_row = grey(dark ? 44 : 235);
  c.text = c.noninteractive.foreground;
  c.strong = c.active.foreground;
  // The quiet text colour: Dear ImGui's own TextDisabled grey of each stock palette.
  c.weak = grey(dark ? 128 : 153);
  return c;
}

ThemeColors dressed_colors(Theme theme, float k) {
  const float sat = saturation(k);
  const bool dark = theme == Theme::Dark;
  const float shift = dark ? kDarkShift : kLightShift;
  ThemeColors c = base_colors(theme);
  for (Rgba* bg : {&c.panel, &c.window, &c.faint, &c.extreme, &c.selected_row, &c.hovered_row})
    *bg = tint(*bg, sat, shift);
  for (WidgetColors* wc : {&c.noninteractive, &c.inactive, &c.hovered, &c.active, &c.open}) {
    wc->fill = tint(wc->fill, sat, shift);
    wc->weak_fill = tint(wc->weak_fill, sat, shift);
    if (dark) wc->foreground = lift(wc->foreground);
  }
  c.text = c.noninteractive.foreground;
  c.strong = c.active.foreground;
  c.weak = tint(c.weak, sat, shift);
  return c;
}

ImGuiStyle dressed_style(Theme theme, float k) {
  const ThemeColors c = dressed_colors(theme, k);
  ImGuiStyle st;  // Dear ImGui's default sizes, colours replaced below
  if (theme == Theme::Dark)
    ImGui::StyleColorsDark(&st);
  else
    ImGui::StyleColorsLight(&st);

  // The one mapping of the palette onto Dear ImGui's colour slots. Slots not named here keep the
  // stock colour of the theme (separators, borders, check marks, sliders, plot colours): outline
  // strokes are already quiet in the stock palettes, and tinting them would blur the panel edges.
  //   panel / window background -> WindowBg, ChildBg, MenuBarBg, TitleBg, TitleBgCollapsed
  //   extreme background        -> FrameBg, FrameBgActive (inside text fields), ScrollbarBg
  //   faint background          -> TableRowBgAlt (alternating rows; see additive_vec)
  //   non-interactive           -> fill: TableHeaderBg; weak fill: TabUnfocused;
  //                                foreground: Text (the normal text of labels)
  //   inactive                  -> fill: Button; weak fill: Tab, FrameBgHovered, ScrollbarGrab;
  //                                foreground: button text (button_text())
  //   hovered                   -> fill: ButtonHovered; weak fill: TabHovered,
  //                                ScrollbarGrabHovered; foreground: hovered button text
  //   active                    -> fill: ButtonActive; weak fill: ScrollbarGrabActive;
  //                                foreground: the strong text colour (strong_text())
  //   selected row              -> Header, HeaderActive (a pressed row is about to be selected)
  //   hovered row               -> HeaderHovered
  //   open                      -> fill: PopupBg, TabUnfocusedActive; weak fill: TabActive,
  //                                TitleBgActive
  //   quiet text                -> TextDisabled (weak_text())
  // Dear ImGui has a single Text colour: labels take the non-interactive foreground, and buttons
  // push the foreground of their state around themselves (button_text()).
  ImVec4* col = st.Colors;
  for (ImGuiCol i : {ImGuiCol_WindowBg, ImGuiCol_ChildBg, ImGuiCol_MenuBarBg, ImGuiCol_TitleBg,
                     ImGuiCol_TitleBgCollapsed})
    col[i] = vec(c.window);
  col[ImGuiCol_FrameBg] = col[ImGuiCol_FrameBgActive] = col[ImGuiCol_ScrollbarBg] = vec(c.extreme);
  col[ImGuiCol_TableRowBgAlt] = additive_vec(c.faint);
  col[ImGuiCol_TableHeaderBg] = vec(c.noninteractive.fill);
  col[ImGuiCol_TabUnfocused] = vec(c.noninteractive.weak_fill);
  col[ImGuiCol_Text] = vec(c.text);
  col[ImGuiCol_Button] = vec(c.inactive.fill);
  col[ImGuiCol_Tab] = col[ImGuiCol_FrameBgHovered] = col[ImGuiCol_ScrollbarGrab] = vec(c.inactive.weak_fill);
  col[ImGuiCol_ButtonHovered] = vec(c.hovered.fill);
  col[ImGuiCol_TabHovered] = col[ImGuiCol_ScrollbarGrabHovered] = vec(c.hovered.weak_fill);
  col[ImGuiCol_ButtonActive] = vec(c.active.fill);
  col[ImGuiCol_Header] = col[ImGuiCol_HeaderActive] = vec(c.selected_row);
  col[ImGuiCol_HeaderHovered] = vec(c.hovered_row);
  col[ImGuiCol_ScrollbarGrabActive] = vec(c.active.weak_fill);
  col[ImGuiCol_PopupBg] = col[ImGuiCol_TabUnfocusedActive] = vec(c.open.fill);
  col[ImGuiCol_TabActive] = col[ImGuiCol_TitleBgActive] = vec(c.open.weak_fill);
  col[ImGuiCol_TextDisabled] = vec(c.weak);

  // Corners: 6 on every widget, 7 on windows, 6 on menus and pop-ups. Child windows are the
  // edge panels and stay square so that they meet their separators.
  st.FrameRounding = st.GrabRounding = st.TabRounding = st.ScrollbarRounding = 6.0f;
  st.WindowRounding = 7.0f;
  st.PopupRounding = 6.0f;
  st.ChildRounding = 0.0f;
  // Spacing. Dear ImGui derives a widget's height from font size + 2 * FramePadding.y, so the
  // interactive height of 24 with 14-point text needs 5 down rather than the 3 of the button
  // padding; the height wins because it is what the user sees. Check boxes are a frame high
  // in Dear ImGui (24 here) and its animations have no duration setting: kCheckSize,
  // kCheckMark and kAnimationTime are there for drawing code that wants them.
  st.ItemSpacing = ImVec2(8, 4);
  st.FramePadding = ImVec2(7, std::max(3.0f, (kInteractHeight - kButtonSize) / 2));
  st.IndentSpacing = 18;
  st.WindowPadding = ImVec2(10, 10);
  return st;
}

void dress(ImGuiContext* context, float k) {
  Installed& in = installed();
  for (Theme t : {Theme::Dark, Theme::Light}) {
    in.style[int(t)] = dressed_style(t, k);
    in.colors[int(t)] = dressed_colors(t, k);
  }
  in.dressed = true;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context);
  use_theme(Theme::Dark);
  ImGui::SetCurrentContext(previous);
}

void use_theme(Theme theme) {
  ensure_dressed();
  installed().current = theme;
  if (ImGui::GetCurrentContext()) ImGui::GetStyle() = installed().style[int(theme)];
}

Theme current_theme() { return installed().current; }

const ThemeColors& installed_colors(Theme theme) {
  ensure_dressed();
  return installed().colors[int(theme)];
}

ImU32 normal_text() { return ImGui::ColorConvertFloat4ToU32(vec(installed_colors(current_theme()).text)); }
ImU32 strong_text() { return ImGui::ColorConvertFloat4ToU32(vec(installed_colors(current_theme()).strong)); }
ImU32 button_text(bool hot) {
  const ThemeColors& c = installed_colors(current_theme());
  return ImGui::ColorConvertFloat4ToU32(vec(hot ? c.hovered.foreground : c.inactive.foreground));
}
ImU32 weak_text() { return ImGui::ColorConvertFloat4ToU32(vec(installed_colors(current_theme()).weak)); }

}  // namespace varnel::accent
