/*
 * Draws a panel over the whole display: a root window pinned at the origin with the display's
 * size, its padding, rounding and border zeroed, and the full display area handed to the panel.
 */
#include "panel_kit/host.h"

#include <imgui.h>

namespace varnel {

void host_whole_display(Panel& panel) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Clicks inside the panels must not reorder the root, and the panels scroll themselves.
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                 ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##root", nullptr, flags);
  // Popped once Begin has taken them, so the panel's child windows get the installed style back.
  ImGui::PopStyleVar(3);
  panel.ui(Area{ImVec2(0, 0), io.DisplaySize});
  ImGui::End();
}

}  // namespace varnel
