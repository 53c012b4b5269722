#pragma once
// The arithmetic of the history list, shared by its drawing and its tests: the lane palette, the
// reference-chip tint, the rows in view and the working-row text.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/change.h"

namespace varnel::history_view {

inline constexpr float kRowHeight = 18.0f;
inline constexpr float kLanePitch = 14.0f;
inline constexpr std::uint32_t kDrawnLanes = 12;
inline constexpr std::uint32_t kNodeLaneLimit = 11;

// The lane palette, by lane number modulo 8.
ImU32 lane_colour(std::uint32_t lane);
// The lane colour at 35 % opacity (straight alpha 89), the fill of a reference chip.
ImU32 chip_colour(std::uint32_t lane);

// The rows laid out for a visible band [a, b) of the content (offsets from its top), of n rows.
struct RowRange {
  std::size_t first = 0;
  std::size_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};
RowRange rows_in_view(float a, float b, std::size_t n);

// "Uncommitted changes — 2 files" / "Staged for commit — 1 file".
std::string working_row_text(Side side, std::size_t count);

}  // namespace varnel::history_view
