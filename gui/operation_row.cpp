// The line above the working rows while git has an operation in progress (a merge, a rebase, a
// cherry-pick, ...): what is going on, how many conflicts are left, and the buttons that go on
// with it or end it.

#include <imgui.h>

#include <optional>
#include <string>

#include "gui/app.h"
#include "gui/text_view.h"

namespace varnel {

void operation_row(GitApp& app, RequestSlot& slot) {
  const Session& s = app.session;
  if (!s.operation) return;
  struct Button {
    const char* label;
    const char* word;  // in item names
    OperationStep step;
  };
  static constexpr Button kButtons[] = {
      {"Continue", "continue", OperationStep::Continue},
      {"Abort", "abort", OperationStep::Abort},
      {"Skip", "skip", OperationStep::Skip},
  };
  ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kRed));
  ImGui::TextUnformatted(s.operation_line.data(), s.operation_line.data() + s.operation_line.size());
  ImGui::PopStyleColor();
  app.probe.record("operation.line");
  std::optional<OperationStep> clicked;
  for (const Button& b : kButtons) {
    if (!operation::offers(s.operation->kind, b.step)) continue;
    ImGui::SameLine();
    if (view::small_button(b.label)) clicked = b.step;
    app.probe.record("operation.", b.word);
  }
  // Built in place: GCC 12 warns falsely of an uninitialised string when this variant is
  // assigned from a temporary here.
  if (clicked) slot.emplace().value.emplace<Action::RunOperation>(Action::RunOperation{*clicked});
}

}  // namespace varnel
