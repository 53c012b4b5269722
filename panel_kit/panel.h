#pragma once
// The panel interface: something with a title that draws itself into an area once per frame.

#include <imgui.h>

#include <string>

namespace varnel {

// A rectangle of the frame in screen coordinates (logical points).
struct Area {
  ImVec2 min;
  ImVec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual std::string title() const = 0;
  virtual void ui(const Area& area) = 0;
};

}  // namespace varnel
