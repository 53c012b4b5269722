#pragma once
// The look of the interface: a warm, barely saturated tint over the base palettes, rounder
// corners, softer shadows, larger text and roomier spacing, for a dark and a light theme.

#include <imgui.h>

#include <cstdint>

namespace varnel {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme : std::uint8_t { Dark = 0, Light = 1 };

namespace accent {

// HSV of linear-light RGB, with V re-encoded by the sRGB curve.
struct Hsva {
  float h = 0, s = 0, v = 0;
  std::uint8_t a = 255;
};
Hsva to_hsva(Rgba c);
Rgba from_hsva(const Hsva& c);
// Accent hue and saturation s, V shifted and clamped; alpha kept.
Rgba tint(Rgba c, float saturation, float shift);
// V raised by 0.2, capped at 1; hue and saturation kept.
Rgba lift(Rgba c);

inline constexpr float kHue = 0.08f;          // of a full turn
inline constexpr float kLiftStep = 0.2f;      // dark foregrounds
inline constexpr float kDarkShift = 0.05f;
inline constexpr float kLightShift = -0.02f;
// 0.03 + 0.05 * clamp(k, 0, 1).
float saturation(float k);

// A widget state's colours: background fill, weak background fill, foreground (text and icons).
struct WidgetColors {
  Rgba fill, weak_fill, foreground;
};
// The soft drop shadow of windows and pop-ups (2 points down, blurred over 8). Dear ImGui 1.86
// draws no shadows, so the values are kept for hosts that can draw one.
struct Shadow {
  float x = 0, y = 2, blur = 8, spread = 0;
  Rgba color{0, 0, 0, 48};
};
// Everything `dress` computes for one theme, before and after it lands in the ImGuiStyle.
struct ThemeColors {
  Rgba panel, window, faint, extreme;
  WidgetColors noninteractive, inactive, hovered, active, open;
  // Row fills of the lists: the selected row is the strongest fill of a list, a hovered row sits
  // between it and the plain background.
  Rgba selected_row, hovered_row;
  Rgba text, strong, weak;  // normal, emphasised and quiet text
  Shadow window_shadow, popup_shadow;
};
// The base palette of a theme (grey levels) and the dressed colours for intensity k.
ThemeColors base_colors(Theme theme);
ThemeColors dressed_colors(Theme theme, float k);
// The full ImGuiStyle that `dress` installs for a theme.
ImGuiStyle dressed_style(Theme theme, float k);

// Text sizes of the styling, in points (ImGui font sizes).
inline constexpr float kHeadingSize = 18.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kButtonSize = 14.0f;
inline constexpr float kSmallSize = 11.5f;
inline constexpr float kMonoSize = 13.0f;
inline constexpr float kInteractHeight = 24.0f;
inline constexpr float kCheckSize = 18.0f;
inline constexpr float kCheckMark = 10.8f;
inline constexpr float kAnimationTime = 0.12f;

// Builds and installs the dark and the light style for intensity k (clamped to 0..1) in the
// context, and shows the dark one (the default theme).
void dress(ImGuiContext* context, float k);
// Switches the context to the installed style of a theme.
void use_theme(Theme theme);
Theme current_theme();

// The colours `dress` installed for a theme (the stock ones for k = 1 before any dress).
const ThemeColors& installed_colors(Theme theme);

// Text colours of the current theme beyond ImGui's own Text: emphasised and quiet text.
ImU32 normal_text();
ImU32 strong_text();
ImU32 weak_text();
// The text of a button: the inactive widget foreground, or the hovered one while the pointer is on
// the button or it is held.
ImU32 button_text(bool hot);

}  // namespace accent
}  // namespace varnel
