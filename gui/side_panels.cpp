// The branch list with its new-branch field, the commit box and the commit details.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include "core/text.h"
#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel {

namespace {

int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

// A multi-line editor with a hint, which InputTextMultiline lacks.
bool multiline_with_hint(const char* id, const char* hint, std::string& text, ImVec2 size) {
  return ImGui::InputTextEx(id, hint, text.data(), static_cast<int>(text.capacity()) + 1, size,
                            static_cast<int>(ImGuiInputTextFlags_Multiline) | ImGuiInputTextFlags_CallbackResize,
                            resize_string, &text);
}

// Empties a text field's edit copy while it keeps the focus. Its undo records point into the old
// text and Escape would bring that text back, so both go too.
void empty_in_place(ImGuiInputTextState& state) {
  state.ClearText();
  state.ClearSelection();
  if (!state.InitialTextA.empty()) state.InitialTextA[0] = '\0';
  ImStb::StbUndoState& undo = state.Stb.undostate;
  undo.undo_point = 0;
  undo.undo_char_point = 0;
  undo.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  undo.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  state.CursorAnimReset();
}

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void weak_label(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// A local branch row whose name is cut short enough to leave its upstream counts whole at the
// right edge, in the weak colour. Gives where the counts were drawn.
Area counted_row(const std::string& text, const std::string& counts, bool selected, ImU32 colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  if (selected) ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImGui::GetColorU32(ImGuiCol_Header));
  ImGui::Selectable("##branch", selected, ImGuiSelectableFlags_AllowDoubleClick, ImVec2(0.0f, ImGui::GetTextLineHeight()));
  if (selected) ImGui::PopStyleColor();
  ImFont* font = ImGui::GetFont();
  const float right = view::right_edge();
  // The counts whole unless the row itself is narrower; the name gets what is left.
  const view::Fit counts_fit = view::fit_text(font, counts, std::max(0.0f, right - pos.x));
  const float counts_width = counts_fit.width;
  const float gap = ImGui::GetFontSize() * 0.75f;
  const ImVec2 counts_pos(std::max(pos.x, right - counts_width), pos.y);
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const view::Fit name_fit = view::fit_text(font, text, std::max(0.0f, counts_pos.x - gap - pos.x));
    view::draw_fitted(dl, font, pos, colour, text, name_fit);
    view::draw_fitted(dl, font, counts_pos, accent::weak_text(), counts, counts_fit);
  }
  return Area{counts_pos, ImVec2(counts_pos.x + counts_width, pos.y + ImGui::GetTextLineHeight())};
}

struct Section {
  const char* title;
  const char* word;  // in item names
  const std::vector<std::string>* names;
  bool checkout;
};

// The "Stashes" section: one row per stash, and the buttons of the one shown under its row.
void stash_list(GitApp& app, RequestSlot& slot) {
  const Session& s = app.session;
  if (s.stashes.empty()) return;
  view::space(6.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, accent::strong_text());
  ImGui::TextUnformatted("Stashes");
  ImGui::PopStyleColor();
  ImGui::PushID("stash");
  for (std::size_t i = 0; i < s.stashes.size(); ++i) {
    const bool shown = s.shown_stash == i;
    const std::string text = "stash@{" + std::to_string(i) + "}: " + s.stashes[i].message;
    ImGui::PushID(static_cast<int>(i));
    if (view::clipped_selectable("##stash", text, shown, accent::normal_text())) slot = Action{Action::SelectStash{i}};
    app.probe.record("branches.stash.", i);
    if (shown) {
      ImGui::Indent();
      ImGui::BeginDisabled(writes_blocked(app));
      if (view::small_button("Apply")) slot = Action{Action::ApplyStash{i, false}};
      app.probe.record("branches.stash_apply");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("bring the changes back and keep the stash");
      ImGui::SameLine();
      if (view::small_button("Pop")) slot = Action{Action::ApplyStash{i, true}};
      app.probe.record("branches.stash_pop");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("bring the changes back and drop the stash");
      ImGui::SameLine();
      if (view::small_button("Drop")) slot = Action{Action::DropStash{i}};
      app.probe.record("branches.stash_drop");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("throw the stash away; Ctrl+Z brings it back");
      ImGui::EndDisabled();
      ImGui::Unindent();
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}

}  // namespace

void branch_panel(GitApp& app, RequestSlot& slot) {
  if (ImGui::BeginChild("##branches", ImVec2(0.0f, 0.0f), false)) {
    view::space(4.0f);
    remote_bar(app, slot);
    view::space(4.0f);
    ImGui::BeginDisabled(writes_blocked(app));
    if (view::small_button("New")) slot = Action{Action::CreateBranch{}};
    ImGui::EndDisabled();
    app.probe.record("branches.new");
    view::flow_same_line(ImGui::GetFontSize() * 4.0f);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint("##branch-name", "branch name", &app.branch_name);
    app.probe.record("branches.field");
    // Enter ends the edit and takes the focus away in the same frame; a click elsewhere does too,
    // but only Enter creates the branch.
    if (ImGui::IsItemDeactivated() && enter_pressed()) slot = Action{Action::CreateBranch{}};

    const Branches& b = app.session.branches;
    const Section sections[] = {
        {"Branches", "local", &b.locals, true},
        {"Remotes", "remote", &b.remotes, true},
        {"Tags", "tag", &b.tags, false},
    };
    for (const Section& sec : sections) {
      if (sec.names->empty()) continue;
      view::space(6.0f);
      ImGui::PushStyleColor(ImGuiCol_Text, accent::strong_text());
      ImGui::TextUnformatted(sec.title);
      ImGui::PopStyleColor();
      ImGui::PushID(sec.word);
      int n = 0;
      for (const std::string& name : *sec.names) {
        const bool current = b.current && *b.current == name;
        const std::string text = (current ? "\xE2\x97\x8F " : "  ") + name;  // U+25CF BLACK CIRCLE
        ImGui::PushID(n++);
        const ImU32 colour = current ? view::legible(view::kGreen) : accent::normal_text();
        // A branch with an upstream ends its row with how far apart the two are.
        const auto apart = sec.names == &b.locals ? b.upstream.find(name) : b.upstream.end();
        const std::string counts = apart != b.upstream.end() ? divergence_label(apart->second) : std::string();
        if (counts.empty()) {
          view::clipped_selectable("##branch", text, current, colour,
                                   sec.checkout ? ImGuiSelectableFlags_AllowDoubleClick : 0);
          app.probe.record("branches.", sec.word, ".", name);
        } else {
          const Area at = counted_row(text, counts, current, colour);
          app.probe.record("branches.", sec.word, ".", name);
          app.probe.set_named(at, "branches.counts.", name);
        }
        if (sec.checkout && ImGui::IsItemHovered()) {
          if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            if (sec.names == &b.remotes)
              slot = Action{Action::TrackBranch{name}};
            else
              slot = Action{Action::SwitchBranch{name}};
          }
          if (!counts.empty())
            ImGui::SetTooltip("double-click to check out\n%zu ahead of its upstream, %zu behind", apart->second.ahead,
                              apart->second.behind);
          else
            ImGui::SetTooltip(sec.names == &b.remotes ? "double-click to check out as a local branch that tracks it"
                                                      : "double-click to check out");
        }
        ImGui::PopID();
      }
      ImGui::PopID();
    }
    stash_list(app, slot);
  }
  ImGui::EndChild();
}

void commit_panel(GitApp& app, bool& commit_clicked, RequestSlot& slot) {
  const std::vector<Entry>& staged = app.session.changes.staged;
  view::space(4.0f);
  // A merge commits once no conflict is left, even when its result equals HEAD's tree; an amend
  // may only reword, so it needs no staged file either.
  const Session& session = app.session;
  const bool merging = session.operation && session.operation->kind == OperationKind::Merge;
  const bool enabled = (!staged.empty() || merging || app.amend) && session.changes.conflicts.empty() &&
                       !trim(app.commit_message).empty();
  // While a commit runs its button says so; no other git command starts meanwhile.
  const std::optional<std::string> running = session.write_in_progress();
  const bool committing = running && (*running == Session::kCommitting || *running == Session::kAmending);
  ImGui::BeginDisabled(!enabled || running);
  if (view::button(committing ? (*running + "###commit").c_str() : "Commit") && enabled && !running)
    commit_clicked = true;
  ImGui::EndDisabled();
  app.probe.record("commit.button");
  const std::string count = std::to_string(staged.size()) + " staged";
  view::flow_same_line(ImGui::CalcTextSize(count.c_str()).x);
  ImGui::TextUnformatted(count.data(), count.data() + count.size());
  app.probe.record("commit.staged");
  const float box = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x;
  view::flow_same_line(box + ImGui::CalcTextSize("Amend").x);
  bool amend = app.amend;
  if (ImGui::Checkbox("Amend", &amend)) slot = Action{Action::ToggleAmend{}};
  app.probe.record("commit.amend");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("replace the last commit; with nothing staged only its message changes");
  view::flow_same_line(ImGui::CalcTextSize("Stash").x + 2.0f * ImGui::GetStyle().FramePadding.x);
  ImGui::BeginDisabled(running.has_value());
  if (view::button("Stash")) slot = Action{Action::StashChanges{}};
  ImGui::EndDisabled();
  app.probe.record("commit.stash");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("put every change aside; the message, if any, names the stash");
  view::flow_same_line(box + ImGui::CalcTextSize("untracked").x);
  ImGui::Checkbox("untracked", &app.stash_untracked);
  app.probe.record("commit.stash_untracked");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("stash untracked files too");
  if (app.amend && app.amend_pushed_to) {
    const std::string warning = "the last commit is already on " + *app.amend_pushed_to +
                                ": amending rewrites a commit that was pushed";
    ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kOrange));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(warning.data(), warning.data() + warning.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    app.probe.record("commit.pushed");
  }
  view::space(4.0f);
  // While the editor is being edited the toolkit shows its own copy of the text. If the message
  // was changed under it while it kept the focus (a commit empties it), that copy must go, or it
  // would be shown and written back. An emptied message empties the copy in place, so the editor
  // keeps the focus and the next message can be typed at once; any other change hands the focus
  // back in the next frame with the new text.
  const ImGuiID editor = ImGui::GetID("##commit-message");
  if (ImGui::GetActiveID() == editor) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(editor);
        state && std::string_view(state->TextA.Data, static_cast<std::size_t>(state->CurLenA)) != app.commit_message) {
      if (app.commit_message.empty() && !state->TextW.empty() && !state->TextA.empty()) {
        empty_in_place(*state);
      } else {
        ImGui::ClearActiveID();
        ImGui::SetKeyboardFocusHere();
      }
    }
  }
  multiline_with_hint("##commit-message", "Commit message", app.commit_message, ImVec2(-FLT_MIN, -FLT_MIN));
  app.probe.record("commit.message");
}

void detail_panel(GitApp& app, const Details& details, RequestSlot& slot) {
  if (ImGui::BeginChild("##details", ImVec2(0.0f, 0.0f), false)) {
    view::space(4.0f);
    // The whole id, to copy: the history shows only its first digits.
    const std::string hex = details.id.hex();
    ImGui::PushFont(view::font_or_current(fonts().hash));
    weak_label(hex);
    ImGui::PopFont();
    app.probe.record("details.id");
    ImGui::SameLine();
    if (view::small_button("Copy id")) {
      ImGui::SetClipboardText(hex.c_str());
      app.session.message = "copied " + hex;
    }
    app.probe.record("details.copy_id");
    weak_label(details.author);
    app.probe.record("details.author");
    if (details.committer) {
      weak_label(view::committer_label(*details.committer));
      app.probe.record("details.committer");
    }
    if (!details.parents.empty()) {
      // Each parent is a link to its row (walking the history on when it is not listed yet).
      weak_label(details.parents.size() == 1 ? "parent" : "parents");
      app.probe.record("details.parents");
      for (std::size_t i = 0; i < details.parents.size() && i < details.parent_ids.size(); ++i) {
        ImGui::SameLine();
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushFont(view::font_or_current(fonts().hash));
        if (view::small_button(details.parents[i].c_str())) slot = Action{Action::SelectCommit{details.parent_ids[i]}};
        ImGui::PopFont();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Select %s", details.parent_ids[i].hex().c_str());
        app.probe.record("details.parent.", i);
        ImGui::PopID();
      }
    }
    view::space(6.0f);
    const std::string_view message = trim_end(details.message);
    ImGui::PushStyleColor(ImGuiCol_Text, accent::normal_text());
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(message.data(), message.data() + message.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    app.probe.record("details.message");
    view::space(4.0f);
  }
  ImGui::EndChild();
}

}  // namespace varnel
