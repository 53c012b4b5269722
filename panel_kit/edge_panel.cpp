// Edge panels after the pattern that suits Dear ImGui 1.86: each panel is a child window placed
// by hand, and the separator strip next to it belongs to the enclosing window so that its drag
// handle is never shadowed by the child (children take hover priority over their parent).

#define IMGUI_DEFINE_MATH_OPERATORS
#include "panel_kit/edge_panel.h"

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

namespace varnel {
namespace {

struct Open {
  ImGuiID size_key;
  bool fit_content;
};
std::vector<Open>& open_panels() {
  static std::vector<Open> stack;
  return stack;
}

bool horizontal(Edge e) { return e == Edge::Left || e == Edge::Right; }

}  // namespace

float edge_panel_size(const EdgePanel& panel) {
  return ImGui::GetStateStorage()->GetFloat(ImGui::GetID(panel.id), panel.default_size);
}

Area begin_edge_panel(const EdgePanel& panel, Area& rest) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  ImGui::PushID(panel.id);
  const ImGuiID drag_key = ImGui::GetID("##drag_start");
  ImGui::PopID();
  const ImGuiID size_key = ImGui::GetID(panel.id);
  // By value: ImGuiStorage is a sorted vector, so a reference into it dies with the next insert.
  float size = storage->GetFloat(size_key, panel.default_size);

  const bool across = horizontal(panel.edge);
  const float grip = panel.resizable ? kEdgeGrip : 1.0f;
  const float avail = across ? rest.width() : rest.height();
  // Clamp every frame: the window may have shrunk since the size was set. No largest size, but
  // the rest keeps a sliver so that the panels after this one stay reachable.
  size = std::clamp(size, panel.min_size, std::max(panel.min_size, avail - grip - 20.0f));
  const float used = std::clamp(size, 0.0f, std::max(0.0f, avail - grip));

  Area p = rest, g = rest;
  switch (panel.edge) {
    case Edge::Left:
      p.max.x = rest.min.x + used;
      g.min.x = p.max.x, g.max.x = p.max.x + grip;
      rest.min.x = g.max.x;
      break;
    case Edge::Right:
      p.min.x = rest.max.x - used;
      g.max.x = p.min.x, g.min.x = p.min.x - grip;
      rest.max.x = g.min.x;
      break;
    case Edge::Top:
      p.max.y = rest.min.y + used;
      g.min.y = p.max.y, g.max.y = p.max.y + grip;
      rest.min.y = g.max.y;
      break;
    case Edge::Bottom:
      p.min.y = rest.max.y - used;
      g.max.y = p.min.y, g.min.y = p.min.y - grip;
      rest.max.y = g.min.y;
      break;
  }
  rest.max.x = std::max(rest.max.x, rest.min.x);
  rest.max.y = std::max(rest.max.y, rest.min.y);

  bool active = false;
  if (panel.resizable && g.width() > 0 && g.height() > 0) {
    ImGui::SetCursorScreenPos(g.min);
    ImGui::PushID(panel.id);
    ImGui::InvisibleButton("##split", g.max - g.min);
    ImGui::PopID();
    // The drag delta since the press plus the size at the press: adding per-frame deltas would
    // drift once the size hits its clamp.
    if (ImGui::IsItemActivated()) storage->SetFloat(drag_key, size);
    active = ImGui::IsItemActive();
    if (active) {
      const ImVec2 d = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0.0f);
      const float start = storage->GetFloat(drag_key, size);
      const float delta = panel.edge == Edge::Left ? d.x : panel.edge == Edge::Right ? -d.x
                          : panel.edge == Edge::Top ? d.y : -d.y;
      size = std::clamp(start + delta, panel.min_size, std::max(panel.min_size, avail - grip - 20.0f));
    }
    if (ImGui::IsItemHovered() || active)
      ImGui::SetMouseCursor(across ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  }
  storage->SetFloat(size_key, size);
  // The separator line on the panel's inner edge.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 line = ImGui::GetColorU32(active ? ImGuiCol_SeparatorActive : ImGuiCol_Separator);
  if (across) {
    const float x = panel.edge == Edge::Left ? g.min.x + 0.5f : g.max.x - 0.5f;
    dl->AddLine(ImVec2(x, g.min.y), ImVec2(x, g.max.y), line);
  } else {
    const float y = panel.edge == Edge::Top ? g.min.y + 0.5f : g.max.y - 0.5f;
    dl->AddLine(ImVec2(g.min.x, y), ImVec2(g.max.x, y), line);
  }

  ImGui::SetCursorScreenPos(p.min);
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysUseWindowPadding;
  if (panel.fit_content) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  // A zero-sized child would take the whole remaining region: keep at least a point.
  ImGui::BeginChild(panel.id, ImVec2(std::max(p.width(), 1.0f), std::max(p.height(), 1.0f)), false, flags);
  open_panels().push_back({size_key, panel.fit_content});
  return p;
}

void end_edge_panel() {
  const Open o = open_panels().back();
  open_panels().pop_back();
  float content = 0;
  if (o.fit_content) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    content = w->DC.CursorMaxPos.y - w->Pos.y + w->WindowPadding.y;
  }
  ImGui::EndChild();
  if (o.fit_content && content > 0) ImGui::GetStateStorage()->SetFloat(o.size_key, content);
}

}  // namespace varnel
