/*
 * Helpers that the panels use to draw text, built on Dear ImGui. Some map change sides, change
 * kinds and diff lines to colours, markers and words. fit_text measures how much of a string fits
 * a width, and draw_fitted draws that prefix and, if the string was cut, an ellipsis after it.
 * clipped_selectable and clipped_label stop their text at right_edge(). button and small_button
 * colour their label from the previous frame's hover state, and flow_same_line and space do small
 * layout steps.
 */
#include "gui/text_view.h"

#include <imgui_internal.h>

#include <algorithm>

#include "core/text.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel::view {

namespace {
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
}

// Any side that is neither Staged nor Unstaged gets red, matching the "conflicts" word in
// side_word.
ImU32 side_colour(Side s) { return s == Side::Staged ? kGreen : s == Side::Unstaged ? kOrange : kRed; }

// On any theme but Light the colour passes through unchanged. Under Light, each colour channel is
// scaled down; for example, a red of 200 becomes 200*3/5 = 120, and alpha is kept.
ImU32 legible(ImU32 colour) {
  if (accent::current_theme() != Theme::Light) return colour;
  auto darker = [colour](int shift) {  // three fifths of each channel: the hue stays
    return static_cast<ImU32>(((colour >> shift) & 0xFFu) * 3 / 5) << shift;
  };
  return darker(IM_COL32_R_SHIFT) | darker(IM_COL32_G_SHIFT) | darker(IM_COL32_B_SHIFT) | (colour & IM_COL32_A_MASK);
}

const char* side_word(Side s) { return s == Side::Staged ? "staged" : s == Side::Unstaged ? "unstaged" : "conflicts"; }

const char* marker(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added: return "+";
    case ChangeKind::Deleted: return "\xE2\x88\x92";  // U+2212 MINUS SIGN
    case ChangeKind::Modified: return "~";
    case ChangeKind::Renamed: return "R";  // the label itself reads "old → new"
    case ChangeKind::Untracked: return "?";
    case ChangeKind::Conflicted: return "!";
  }
  // Reached only for a value outside the listed enumerators.
  return "~";
}

const char* line_prefix(LineKind k) {
  switch (k) {
    case LineKind::Context: return " ";
    case LineKind::Added: return "+";
    case LineKind::Removed: return "-";
    case LineKind::NoNewline: return "\\";
  }
  return " ";
}

std::string marked(ChangeKind k, std::string_view label) {
  std::string out = marker(k);
  out += ' ';
  out.append(one_row(label));
  return out;
}

// A name with no control byte comes back unchanged. Otherwise the whole name is quoted and
// escaped, so tabs and newlines cannot break the row, and other control bytes become three octal
// digits: 0x1B gives \033. Bytes of 0x80 and up are not control bytes, so UTF-8 passes through.
std::string one_row(std::string_view name) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::none_of(name.begin(), name.end(), control)) return std::string(name);
  std::string out = "\"";
  for (const char c : name) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (control(c)) {
          const auto b = static_cast<unsigned char>(c);
          out += '\\';
          out += static_cast<char>('0' + (b >> 6));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string committer_label(std::string_view committer) {
  std::string out = "committed by ";
  out.append(committer);
  return out;
}

std::string more_files_label(std::size_t count) {
  return std::string(kEllipsis) + " " + counted(count, "more file", "more files") + ", pick one to read on";
}

ImFont* font_or_current(ImFont* f) { return f ? f : ImGui::GetFont(); }

// Baked size times the global scale; fit_text divides this by FontSize to scale the baked glyph
// advances.
float drawn_size(ImFont* font) { return font->FontSize * ImGui::GetIO().FontGlobalScale; }

float text_width(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(drawn_size(font), FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// When the whole text fits, cut stays false and width is its full width. Otherwise width includes
// the ellipsis. If max_width is smaller than the ellipsis itself, no byte is kept and only the
// ellipsis is drawn.
Fit fit_text(ImFont* font, std::string_view text, float max_width) {
  Fit fit;
  const float full = text_width(font, text);
  if (full <= max_width) {
    fit.bytes = text.size();
    fit.width = full;
    return fit;
  }
  fit.cut = true;
  const float ellipsis = text_width(font, kEllipsis);
  // Walk whole code points, keeping the longest prefix that leaves room for the ellipsis. The
  // font's advances are in baked pixels.
  const float scale = drawn_size(font) / font->FontSize;
  const char* s = text.data();
  const char* end = s + text.size();
  float width = 0.0f;
  while (s < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s, end);
    // Stops at a decode that consumes nothing, so the loop cannot stall.
    if (n <= 0) break;
    // Line breaks count no width here.
    const float advance = c == '\n' || c == '\r' ? 0.0f : font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    // With max_width 100, an ellipsis of 10 and glyphs of 30: the third glyph gives 60+30+10 =
    // 100, which is not over, so it is kept. The fourth gives 130, so three glyphs are kept and
    // the width is 100.
    if (width + advance + ellipsis > max_width) break;
    width += advance;
    s += n;
  }
  fit.bytes = static_cast<std::size_t>(s - text.data());
  fit.width = width + ellipsis;
  return fit;
}

void draw_fitted(ImDrawList* dl, ImFont* font, ImVec2 pos, ImU32 colour, std::string_view text, const Fit& fit) {
  const char* b = text.data();
  const float size = drawn_size(font);
  dl->AddText(font, size, pos, colour, b, b + fit.bytes);
  if (fit.cut) {
    // The ellipsis starts where the kept prefix ends, measured at the drawn size.
    const float w = text_width(font, text.substr(0, fit.bytes));
    dl->AddText(font, size, ImVec2(pos.x + w, pos.y), colour, kEllipsis.data(),
                kEllipsis.data() + kEllipsis.size());
  }
}

// In screen coordinates, like GetCursorScreenPos, so callers subtract a row's screen x to get its
// room.
float right_edge() { return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x; }

bool clipped_selectable(const char* id, std::string_view text, bool selected, ImU32 colour,
                        ImGuiSelectableFlags flags) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // A selected row keeps the selection fill under the pointer: the hovered fill is the weaker one.
  if (selected) ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImGui::GetColorU32(ImGuiCol_Header));
  // The row is one text line high. The caller's text is drawn afterwards over the selectable, cut
  // to the room left before the right edge.
  const bool clicked = ImGui::Selectable(id, selected, flags, ImVec2(0.0f, ImGui::GetTextLineHeight()));
  if (selected) ImGui::PopStyleColor();
  // Rows scrolled out of view skip measuring and drawing.
  if (ImGui::IsItemVisible()) {
    ImFont* font = ImGui::GetFont();
    const Fit fit = fit_text(font, text, std::max(0.0f, right_edge() - pos.x));
    draw_fitted(ImGui::GetWindowDrawList(), font, pos, colour, text, fit);
  }
  return clicked;
}

void clipped_label(std::string_view text, ImU32 colour) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const Fit fit = fit_text(font, text, std::max(0.0f, right_edge() - pos.x));
  // Reserves the fitted width as an item, so the layout advances and hover tests work on the
  // label.
  ImGui::Dummy(ImVec2(fit.width, ImGui::GetTextLineHeight()));
  if (ImGui::IsItemVisible()) draw_fitted(ImGui::GetWindowDrawList(), font, pos, colour, text, fit);
}

namespace {
// Whether the button with this label is under the pointer or held. Its hover state of this frame
// is only known once it is submitted, so the previous frame's is used: the frames after any
// pointer move redraw anyway.
bool button_hot(const char* label) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetID(label);
  // Held (active) counts as hot even after the pointer leaves the button.
  return g.HoveredIdPreviousFrame == id || g.ActiveId == id;
}
}  // namespace

bool button(const char* label) {
  // The colour must be pushed before the button is submitted, which is why button_hot cannot use
  // this frame's hover.
  ImGui::PushStyleColor(ImGuiCol_Text, accent::button_text(button_hot(label)));
  const bool clicked = ImGui::Button(label);
  ImGui::PopStyleColor();
  return clicked;
}

bool small_button(const char* label) {
  ImGui::PushStyleColor(ImGuiCol_Text, accent::button_text(button_hot(label)));
  const bool clicked = ImGui::SmallButton(label);
  ImGui::PopStyleColor();
  return clicked;
}

void flow_same_line(float next_width) {
  // With the previous item ending at 200, a spacing of 8, a next width of 50 and a right edge of
  // 250, 258 > 250, so the next item starts a new line.
  const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  if (x + next_width <= right_edge()) ImGui::SameLine();
}

void note_text(std::string_view text) {
  ImGui::PushFont(font_or_current(fonts().italic));
  ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void space(float h) {
  // Dummy adds the item spacing after itself; take it off so the gap is spacing + h.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // With ItemSpacing.y 4 and h 6, the Dummy is 2 high. With h 2, rest is negative, so the cursor
  // is moved down 2 and no item is added.
  const float rest = h - spacing;
  if (rest >= 0.0f) {
    ImGui::Dummy(ImVec2(0.0f, rest));
  } else {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + h);
  }
}

}  // namespace varnel::view
