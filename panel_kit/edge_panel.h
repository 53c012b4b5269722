#pragma once
// Panels on an edge of the remaining area: each call cuts its strip (and a separator strip on its
// inner edge) off the area that is left, and opens a child window there. The size a user dragged
// to is kept in the enclosing window's state storage under the panel's identity.

#include <imgui.h>

#include <cstdint>

#include "panel_kit/panel.h"

namespace varnel {

enum class Edge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

struct EdgePanel {
  const char* id;       // identity within the current ID stack; not shown
  Edge edge;
  float default_size;   // across (left/right) or high (top/bottom), in points
  float min_size;
  bool resizable;       // a drag handle on the inner edge
  bool fit_content = false;  // size follows the content height of the previous frame
};

// Thickness of the separator strip between a panel and the rest (holds the drag handle).
inline constexpr float kEdgeGrip = 6.0f;

// Cuts the panel's strip off `rest`, draws the separator and the handle, and begins the child
// window. Returns the panel's area. Always pair with end_edge_panel().
Area begin_edge_panel(const EdgePanel& panel, Area& rest);
void end_edge_panel();

// The size a panel currently has (its stored size), or the default when it was never drawn.
float edge_panel_size(const EdgePanel& panel);

}  // namespace varnel
