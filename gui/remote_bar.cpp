// The remote bar at the top of the branch panel, the progress of a remote command with its Cancel
// (in the status line), and the credential prompt a running command asks through the askpass
// channel.

#include "gui/remote_bar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"

namespace varnel {

std::string divergence_label(const Branches::Divergence& d) {
  // U+2191 UPWARDS ARROW, U+2193 DOWNWARDS ARROW
  return "\xE2\x86\x91" + std::to_string(d.ahead) + " \xE2\x86\x93" + std::to_string(d.behind);
}

namespace {

constexpr const char* kForceId = "##force-push";
constexpr const char* kPromptId = "##credentials";
constexpr const char* kFieldId = "##secret";

float button_width(const char* label) { return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x; }

// The percentage, centred on the progress bar just drawn. The toolkit would draw it in the text
// colour, which hardly reads on the bright fill: over the fill it is dark or light by the fill's
// brightness.
void bar_label(float fraction, const std::string& text) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  const ImVec2 at((min.x + max.x - size.x) / 2, (min.y + max.y - size.y) / 2);
  const bool over_fill = min.x + (max.x - min.x) * fraction >= at.x + size.x / 2;
  ImU32 colour = accent::normal_text();
  if (over_fill) {
    const ImVec4 fill = ImGui::GetStyleColorVec4(ImGuiCol_PlotHistogram);
    const float brightness = 0.2126f * fill.x + 0.7152f * fill.y + 0.0722f * fill.z;
    colour = brightness > 0.5f ? IM_COL32(24, 24, 24, 255) : IM_COL32(250, 250, 250, 255);
  }
  ImGui::GetWindowDrawList()->AddText(at, colour, text.c_str());
}

// Wipes the typed answer: the field's buffer and the toolkit's own copies of the text.
void forget_field(GitApp& app, ImGuiID field) {
  askpass::wipe(app.remote.field.data(), app.remote.field.size());
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(field)) {
    askpass::wipe(state->TextW.Data, static_cast<std::size_t>(state->TextW.Size) * sizeof(ImWchar));
    askpass::wipe(state->TextA.Data, static_cast<std::size_t>(state->TextA.Size));
    askpass::wipe(state->InitialTextA.Data, static_cast<std::size_t>(state->InitialTextA.Size));
    state->CurLenA = state->CurLenW = 0;
    // The undo records keep every character a backspace or a selection took away.
    ImStb::StbUndoState& undo = state->Stb.undostate;
    askpass::wipe(&undo, sizeof undo);
    undo.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
    undo.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
    state->CursorClamp();
  }
  if (ImGui::GetActiveID() == field) ImGui::ClearActiveID();
}

}  // namespace

void remote_bar(GitApp& app, RequestSlot& slot) {
  const bool running = app.remote.activity->running();
  using Kind = Action::Remote::Kind;
  struct Button {
    const char* label;
    const char* probe;
    const char* tip;
    Kind kind;
  };
  static constexpr Button kButtons[] = {
      {"Fetch", "remote.fetch", "fetch every remote, pruning branches deleted there", Kind::Fetch},
      {"Pull", "remote.pull", "bring the current branch up to date with its upstream, as git is configured to", Kind::Pull},
      {"Push", "remote.push", "push the current branch; one without an upstream gets one of the same name", Kind::Push},
      {"Force push", "remote.force", "replace the remote branch with this one, unless someone pushed since the last fetch",
       Kind::ForcePush},
  };
  // Disabled like every other git command while one runs, a remote one included.
  ImGui::BeginDisabled(running || writes_blocked(app));
  bool first = true;
  for (const Button& b : kButtons) {
    if (!first) view::flow_same_line(button_width(b.label));
    first = false;
    if (view::small_button(b.label)) {
      if (b.kind == Kind::ForcePush) {
        app.remote.confirm_force = true;
      } else {
        slot = Action{Action::Remote{b.kind}};
      }
    }
    app.probe.record(b.probe);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", b.tip);
  }
  ImGui::EndDisabled();

  // Force is never implicit: the question comes once, next to its button.
  if (app.remote.confirm_force) {
    app.remote.confirm_force = false;
    ImGui::OpenPopup(kForceId);
  }
  if (ImGui::BeginPopup(kForceId)) {
    const std::string branch = app.session.branches.current.value_or("HEAD");
    const std::string text = "Force push " + view::one_row(branch) +
                             "? The remote branch is replaced with it, losing what only the remote has, "
                             "unless someone pushed there since the last fetch.";
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 22.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    app.probe.record("remote.force_question");
    if (view::button("Force push")) {
      slot = Action{Action::Remote{Kind::ForcePush}};
      ImGui::CloseCurrentPopup();
    }
    app.probe.record("remote.force_confirm");
    ImGui::SameLine();
    if (view::button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
      ImGui::CloseCurrentPopup();
    app.probe.record("remote.force_cancel");
    ImGui::EndPopup();
  }
}

void credential_prompt(GitApp& app, const Area& area) {
  RemoteState& remote = app.remote;
  const auto pending = remote.prompts->pending();
  const bool open = ImGui::IsPopupOpen(kPromptId);
  if (!pending && !open) return;
  if (pending && !open) ImGui::OpenPopup(kPromptId);
  ImGui::SetNextWindowPos(ImVec2((area.min.x + area.max.x) / 2, (area.min.y + area.max.y) / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(kPromptId, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar))
    return;
  const ImGuiID field = ImGui::GetID(kFieldId);
  // The command ended (or was cancelled) while its prompt was on screen: the prompt goes.
  if (!pending) {
    forget_field(app, field);
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  if (remote.prompt_serial != remote.prompts->serial()) {
    // A new prompt starts with an empty field that has the keyboard.
    forget_field(app, field);
    remote.prompt_serial = remote.prompts->serial();
    remote.focus_field = true;
  }
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
  // Which command asks; git's own words say for which remote.
  if (!pending->command.empty()) {
    const std::string asks = pending->command + " asks:";
    ImGui::TextUnformatted(asks.c_str());
    app.probe.record("remote.prompt.command");
  }
  ImGui::TextUnformatted(pending->text.c_str());
  ImGui::PopTextWrapPos();
  app.probe.record("remote.prompt.text");
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 18.0f);
  if (remote.focus_field) {
    ImGui::SetKeyboardFocusHere();
    remote.focus_field = false;
  }
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (pending->masked) flags |= ImGuiInputTextFlags_Password;
  const bool entered = ImGui::InputText(kFieldId, remote.field.data(), remote.field.size(), flags);
  app.probe.record("remote.prompt.field");
  const bool ok = view::button("OK");
  app.probe.record("remote.prompt.ok");
  ImGui::SameLine();
  const bool cancel = view::button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  app.probe.record("remote.prompt.cancel");
  if (entered || ok) {
    remote.prompts->answer(askpass::Secret(std::string_view(remote.field.data(), strnlen(remote.field.data(), remote.field.size()))));
    forget_field(app, field);
    ImGui::CloseCurrentPopup();
  } else if (cancel) {
    remote.prompts->decline();
    forget_field(app, field);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void remote_progress(GitApp& app) {
  remote::Activity& activity = *app.remote.activity;
  const auto latest = activity.latest();
  const bool counted = latest && latest->fraction;
  const float fraction = counted ? static_cast<float>(*latest->fraction) : 0.0f;
  ImGui::ProgressBar(fraction, ImVec2(ImGui::GetFontSize() * 10.0f, ImGui::GetFrameHeight()), "");
  app.probe.record("remote.progress");
  // A phase without a total ("Enumerating objects: 604") has no percentage to show.
  if (counted) bar_label(fraction, std::to_string(static_cast<int>(fraction * 100.0f)) + "%");
  ImGui::SameLine();
  ImGui::BeginDisabled(activity.cancelling());
  if (view::button("Cancel")) activity.cancel();
  ImGui::EndDisabled();
  app.probe.record("remote.cancel");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("interrupt git as Ctrl+C would; it removes its own lock files");
  // What runs, then git's own line for the phase it is in, as a terminal would show it.
  std::string text = app.session.write_in_progress().value_or("");
  if (activity.cancelling())
    text += " cancelling\xE2\x80\xA6";  // U+2026
  else if (app.remote.prompts->pending())
    text += " waiting for credentials";
  else if (latest)
    text += " " + latest->line;
  ImGui::SameLine();
  const std::string row = view::one_row(text);
  ImFont* font = ImGui::GetFont();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const view::Fit fit = view::fit_text(font, row, std::max(0.0f, view::right_edge() - pos.x));
  ImGui::Dummy(ImVec2(fit.width, ImGui::GetFrameHeight()));
  app.probe.record("remote.phase");
  // On the buttons' text line.
  view::draw_fitted(ImGui::GetWindowDrawList(), font, ImVec2(pos.x, pos.y + ImGui::GetStyle().FramePadding.y),
                    accent::normal_text(), row, fit);
}

void run_remote(GitApp& app, Action::Remote::Kind kind) {
  // The command runs on the worker; the window shows its progress and answers its prompts.
  const Session::RemoteWatch watch{app.remote.activity, app.remote.prompts};
  using Kind = Action::Remote::Kind;
  switch (kind) {
    case Kind::Fetch: app.session.fetch(watch); break;
    case Kind::Pull: app.session.pull(watch); break;
    case Kind::Push: app.session.push(false, watch); break;
    case Kind::ForcePush: app.session.push(true, watch); break;
  }
}

}  // namespace varnel
