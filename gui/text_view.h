#pragma once
// Small drawing helpers shared by the panel contents: the side and diff colours, file markers,
// one-line texts cut with an ellipsis, wrapped horizontal rows and explicit vertical gaps.

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/change.h"
#include "core/hunk.h"

namespace varnel::view {

constexpr ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

inline constexpr ImU32 kGreen = rgb(109, 212, 126);   // Staged side, current branch, added line
inline constexpr ImU32 kOrange = rgb(255, 166, 87);   // Unstaged side
inline constexpr ImU32 kYellow = rgb(255, 209, 84);   // a commit's file header
inline constexpr ImU32 kPink = rgb(255, 126, 154);    // removed line
inline constexpr ImU32 kBlue = rgb(92, 157, 255);     // hunk header, "no newline" line
inline constexpr ImU32 kRed = rgb(255, 92, 92);       // Conflicts side, operation in progress

ImU32 side_colour(Side s);
// The colours above are bright, made for dark panels; text in them would hardly read on the light
// theme's near-white ones, so there it is drawn darker in the same hue. Unchanged in the dark theme.
ImU32 legible(ImU32 colour);
// "unstaged" / "staged" / "conflicts": the word used in item names.
const char* side_word(Side s);
// The one-character marker of a change kind ("+", "−", "~", "R", "?", "!"); a rename's label carries its arrow.
const char* marker(ChangeKind k);
// The prefix written before a diff line's text: " ", "+", "-" (hyphen-minus) or "\\".
const char* line_prefix(LineKind k);
// "{marker} {label}", the label shown on one line (see one_row).
std::string marked(ChangeKind k, std::string_view label);
// A name as it can be drawn on one row: a name holding control characters (a newline, a tab) is
// written the way git quotes it, in double quotes with "\n", "\t", "\\", "\"" and octal escapes;
// any other name is returned as it is.
std::string one_row(std::string_view name);

// The detail panel's and the diff view's own texts: "committed by {}" and "… {} more files, pick
// one to read on".
std::string committer_label(std::string_view committer);
std::string more_files_label(std::size_t count);

// The given font, or the current one when fonts were never loaded (bare test contexts).
ImFont* font_or_current(ImFont* f);
// The size in points at which text painted in `font` is drawn. Fonts are baked at the display's
// pixel density (size x content scale) and the toolkit shrinks its own text back by the global
// font scale; painted text must do the same or it comes out content-scale times too large.
float drawn_size(ImFont* font);

// How much of a one-line text fits into max_width when drawn in `font` at its drawn size.
struct Fit {
  std::size_t bytes = 0;  // the prefix drawn (whole code points)
  bool cut = false;       // an ellipsis follows the prefix
  float width = 0.0f;     // the drawn width, ellipsis included
};
Fit fit_text(ImFont* font, std::string_view text, float max_width);
// Draws the fitted text (its prefix and "…" when cut) with its top-left corner at pos.
void draw_fitted(ImDrawList* dl, ImFont* font, ImVec2 pos, ImU32 colour, std::string_view text, const Fit& fit);
// The width of a one-line text drawn in `font` at its drawn size.
float text_width(ImFont* font, std::string_view text);

// A selectable label whose text is cut at the window's right edge and ends in "…" when it does
// not fit. `id` is the widget identity only (it is never shown). Returns true when clicked.
bool clipped_selectable(const char* id, std::string_view text, bool selected, ImU32 colour,
                        ImGuiSelectableFlags flags = 0);
// A plain label cut the same way.
void clipped_label(std::string_view text, ImU32 colour);
// A remark in place of content ("no textual change", a view still loading): italic, weak text.
void note_text(std::string_view text);

// Button and SmallButton with the text colour of the button's state rather than the label colour.
bool button(const char* label);
bool small_button(const char* label);

// Continues the current row when an item `next_width` wide still fits before the right edge.
void flow_same_line(float next_width);
// Leaves `h` points between the previous item and the next one, on top of the item spacing.
void space(float h);
// The window's right content edge in screen coordinates.
float right_edge();

}  // namespace varnel::view
