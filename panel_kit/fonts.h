#pragma once
// DejaVu Sans and DejaVu Sans Mono, found through fontconfig and baked at every size the
// interface uses (a baked font scaled at draw time blurs, so each size is its own ImFont).

#include <imgui.h>

#include <optional>
#include <string>

namespace varnel {

struct Fonts {
  ImFont* body = nullptr;     // proportional 14: labels, buttons, fields (the default font)
  ImFont* heading = nullptr;  // proportional 18
  ImFont* small = nullptr;    // proportional 11.5
  ImFont* mono = nullptr;     // monospace 13
  ImFont* row = nullptr;      // proportional 13: history rows
  ImFont* chip = nullptr;     // proportional 11: reference chips
  ImFont* hash = nullptr;     // monospace 12: short ids in the history
  ImFont* italic = nullptr;   // proportional oblique 14: quiet notes in the diff view
};

// Adds the fonts to the context's atlas, rasterised for `scale` device pixels per point.
// Gives the error text when no usable font file is found.
std::optional<std::string> load_fonts(ImGuiIO& io, float scale = 1.0f);
// The fonts of the current context's last load_fonts.
const Fonts& fonts();

// Moves every glyph of a rendered frame by less than a pixel so that its top edge lies on a
// device pixel. Dear ImGui places text on whole points; at a fractional content scale (1.25, 1.5)
// a whole point is a fraction of a pixel, and the glyphs, baked for whole pixels, would be
// resampled between two rows and come out blurred. Shapes are left where they are.
void snap_glyphs_to_pixels(ImDrawData* data, float pixels_per_point);

}  // namespace varnel
