// Opening another repository in the window: Ctrl+O's dialog (a path field that completes folder
// names with Tab, and the recent repositories) and the status line's "Recent" menu. The session
// opens it as it opens any repository; work on the last one is cancelled as on closing.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"

namespace varnel {

namespace {

namespace fs = std::filesystem;

// "~/x" as the shell reads it; nothing else of the shell's (no variables, no globs).
std::string expanded(const std::string& typed) {
  if (typed == "~" || typed.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME"); home && *home) return home + typed.substr(1);
  }
  return typed;
}

// The folders below `typed`'s last '/' whose names start with what follows it, sorted; hidden
// folders only when that part starts with '.'.
std::vector<std::string> folder_completions(const std::string& typed) {
  const std::string path = expanded(typed);
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(parent.empty() ? "/" : parent, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (!name.empty() && name.front() == '.' && (prefix.empty() || prefix.front() != '.')) continue;
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    names.push_back(name);
    if (names.size() > 4096) break;  // a folder of that many is not browsed by Tab
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// What Tab makes of `typed`: the one folder completed with a '/', else the names' common start.
std::string complete_folder(const std::string& typed) {
  const auto names = folder_completions(typed);
  if (names.empty()) return typed;
  const std::size_t slash = typed.rfind('/');
  const std::string head = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  if (names.size() == 1) return head + names.front() + "/";
  std::string common = names.front();
  for (const std::string& n : names) {
    std::size_t k = 0;
    while (k < common.size() && k < n.size() && common[k] == n[k]) ++k;
    common.resize(k);
  }
  const std::string tail = slash == std::string::npos ? typed : typed.substr(slash + 1);
  return common.size() > tail.size() ? head + common : typed;
}

void recent_list(GitApp& app, const char* probe_prefix, RequestSlot& slot) {
  for (std::size_t i = 0; i < app.recent.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const std::string shown = decode_utf8(app.recent[i]);
    if (ImGui::Selectable(shown.c_str())) slot = Action{Action::OpenRepository{app.recent[i]}};
    app.probe.record(probe_prefix, i);
    ImGui::PopID();
  }
}

void GitApp::open_repository(const std::string& path) {
  const git_repository* before = session.repository();
  const std::string typed = expanded(path);
  if (typed.empty()) return;
  open(typed);
  if (session.repository() == before) {
    // Not a repository (or not readable): the session says why and keeps the one it had. The
    // dialog stays up with that line, so the path can be corrected.
    if (!open_dialog) open_dialog.emplace();
    open_dialog->path = path;
    open_dialog->problem = session.message;
    return;
  }
  open_dialog.reset();
  const std::string where = location();
  settings::remember(recent, where);
  if (on_opened) on_opened(where);
}

void GitApp::open_repository_dialog(const Area& area, RequestSlot& slot) {
  constexpr const char* kId = "##open_repository";
  if (!open_dialog) return;
  if (!ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  ImGui::SetNextWindowPos(ImVec2((area.min.x + area.max.x) / 2, (area.min.y + area.max.y) / 3), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(kId, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) return;
  OpenDialog& d = *open_dialog;
  bool close = false;
  ImGui::TextUnformatted("Open a repository");
  view::space(4.0f);
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 32.0f);
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  // Tab completes the folder name being typed (ImGuiInputTextFlags_CallbackCompletion).
  const ImGuiInputTextCallback on_tab = [](ImGuiInputTextCallbackData* data) -> int {
    const std::string typed(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::string completed = complete_folder(typed);
    if (completed != typed) {
      data->DeleteChars(0, data->BufTextLen);
      data->InsertChars(0, completed.data(), completed.data() + completed.size());
    }
    return 0;
  };
  const bool entered =
      ImGui::InputTextWithHint("##path", "folder of a repository (Tab completes)", &d.path,
                               ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion, on_tab);
  probe.record("open.path");
  if (!d.problem.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kRed));
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    ImGui::TextUnformatted(d.problem.data(), d.problem.data() + d.problem.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    probe.record("open.problem");
  }
  if (!recent.empty()) {
    view::space(4.0f);
    ImGui::TextDisabled("Recent");
    recent_list(*this, "open.recent.", slot);
  }
  view::space(4.0f);
  const bool typed = !trim(d.path).empty();
  ImGui::BeginDisabled(!typed);
  if ((view::button("Open") || entered) && typed) slot = Action{Action::OpenRepository{d.path}};
  ImGui::EndDisabled();
  probe.record("open.open");
  ImGui::SameLine();
  if (view::button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) close = true;
  probe.record("open.cancel");
  if (close) {
    open_dialog.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace varnel
