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

// Builds and installs the dark and the light style for intensity k (clamped to 0..1).
void dress(ImGuiContext* context, float k);
// Switches the context to the installed style of a theme.
void use_theme(Theme theme);
Theme current_theme();

// Text colours of the current theme beyond ImGui's own Text: emphasised and quiet text.
ImU32 normal_text();
ImU32 strong_text();
ImU32 weak_text();

}  // namespace accent
}  // namespace varnel
