// The file list: the working-tree side's files with their buttons, or the selected commit's files.
// Nothing here changes the session while drawing: clicks leave requests in the frame's slot.

#include <imgui.h>

#include <ctime>
#include <string>

#include "core/text.h"
#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"

namespace varnel {

namespace {

// Keeps where a clipped list's rows were, for bringing a row into view in a later frame. The rows
// are all one height, which the clipper measured on the first one; a selectable row's highlight
// reaches half the item spacing above and below its text, and that is what must be in view.
void remember_rows(ListScroll& scroll, const ImGuiListClipper& clipper) {
  if (clipper.ItemsHeight > 0.0f) {
    const float half_spacing = ImGui::GetStyle().ItemSpacing.y * 0.5f;
    scroll.remember(clipper.StartPosY - half_spacing - ImGui::GetWindowPos().y + ImGui::GetScrollY(),
                    clipper.ItemsHeight);
  }
}

// The buttons of a conflicted file: explicit resolutions only. Stage and Unstage are never offered:
// git add or git reset would throw away git's record of the conflict.
void conflict_buttons(GitApp& app, std::size_t i, RequestSlot& slot) {
  struct Button {
    const char* label;
    const char* word;
    Session::Resolution how;
  };
  static constexpr Button kButtons[] = {
      {"Mark resolved", "resolved", Session::Resolution::AsItIs},
      {"Take ours", "ours", Session::Resolution::Ours},
      {"Take theirs", "theirs", Session::Resolution::Theirs},
  };
  for (const Button& b : kButtons) {
    // Wrapped like the label after them: the same for every row, so the rows keep one height.
    if (b.how != Session::Resolution::AsItIs)
      view::flow_same_line(ImGui::CalcTextSize(b.label).x + 2.0f * ImGui::GetStyle().FramePadding.x);
    if (view::small_button(b.label)) slot = Action{Action::Resolve{i, b.how}};
    app.probe.record("files.", b.word, ".", i);
  }
}

// "2026-12-17 16:04" in local time.
std::string local_minute(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32];
  if (!::localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm) == 0) return "?";
  return text;
}

// The discards kept on refs/varnel/discarded, newest first: when, what, and a way back.
void kept_discards(GitApp& app, RequestSlot& slot) {
  const Session& s = app.session;
  if (s.kept_discards.empty()) return;
  view::space(6.0f);
  const std::string title = "Kept discards (" + std::to_string(s.kept_discards.size()) + ")###kept";
  if (!ImGui::TreeNodeEx(title.c_str(), ImGuiTreeNodeFlags_SpanAvailWidth | ImGuiTreeNodeFlags_DefaultOpen)) return;
  app.probe.record("files.kept");
  ImGui::BeginDisabled(writes_blocked(app));
  for (std::size_t i = 0; i < s.kept_discards.size(); ++i) {
    const discard::Kept& k = s.kept_discards[i];
    ImGui::PushID(static_cast<int>(i));
    if (view::small_button("Restore")) slot = Action{Action::RestoreKept{i}};
    app.probe.record("files.kept.restore.", i);
    ImGui::SameLine();
    const std::size_t n = k.saved.files.size();
    const std::string text = local_minute(k.when) + "  " + k.label +
                             (n > 1 ? "  (" + std::to_string(n) + " files)" : std::string());
    view::clipped_selectable("##kept", text, false, accent::normal_text());
    if (ImGui::IsItemHovered()) {
      std::string files;
      for (std::size_t f = 0; f < n && f < 20; ++f) files += decode_utf8(k.saved.files[f].path) + "\n";
      if (n > 20) files += "\xE2\x80\xA6 and " + std::to_string(n - 20) + " more\n";
      files += "kept in " + std::string(discard::kRef) + " as " + k.saved.commit.substr(0, 12);
      ImGui::SetTooltip("%s", files.c_str());
    }
    ImGui::PopID();
  }
  ImGui::EndDisabled();
  ImGui::TreePop();
}

}  // namespace

void working_files(GitApp& app, Side side, const std::vector<Entry>& entries, RequestSlot& slot) {
  const char* button = side == Side::Staged ? "Unstage" : "Stage";
  const char* word = view::side_word(side);
  const ImU32 colour = view::legible(view::side_colour(side));
  const auto* opened = app.session.opened ? app.session.opened->as_working() : nullptr;

  // Every row is a button and a label on one line (or two, the same for every row of a narrow
  // panel), so the rows have one height and only those in view are laid out.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(entries.size()));
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const std::size_t i = static_cast<std::size_t>(row);
      const Entry& e = entries[i];
      ImGui::PushID(row);
      ImGui::BeginDisabled(writes_blocked(app));
      if (side == Side::Conflicted) {
        conflict_buttons(app, i, slot);
      } else {
        if (view::small_button(button)) slot = Action{Action::StageFile{i, side}};
        app.probe.record("files.stage.", word, ".", i);
      }
      if (side == Side::Unstaged && e.kind != ChangeKind::Conflicted) {
        ImGui::SameLine();
        if (view::small_button("Discard")) slot = Action{Action::DiscardFile{i}};
        app.probe.record("files.discard.", i);
        if (ImGui::IsItemHovered())
          ImGui::SetTooltip(e.kind == ChangeKind::Untracked ? "remove the file; Ctrl+Z brings it back"
                                                            : "back to the staged content; Ctrl+Z brings it back");
      }
      ImGui::EndDisabled();
      // Room for the marker and an ellipsis keeps the label on the button's line.
      view::flow_same_line(ImGui::GetFontSize() * 2.0f);
      const bool selected = opened && opened->side == side && opened->index == i;
      std::string text = view::marked(e.kind, e.label);
      if (!e.conflict.empty()) text += " (" + e.conflict + ")";
      if (view::clipped_selectable("##file", text, selected, colour))
        slot = Action{Action::OpenFile{FileRef::working(side, i)}};
      app.probe.record("files.open.", word, ".", i);
      file_menu(app, e.path, std::nullopt, e.kind != ChangeKind::Untracked && e.kind != ChangeKind::Deleted, slot);
      ImGui::PopID();
    }
  }
  remember_rows(app.file_scroll, clipper);
}

void file_panel(GitApp& app, RequestSlot& slot) {
  const Session& s = app.session;
  const auto* side = s.selection ? s.selection->as_side() : nullptr;
  // The opened file's row, brought into view when the arrow keys moved to it.
  if (s.opened) {
    const auto* w = s.opened->as_working();
    const auto* c = s.opened->as_commit();
    if (side && w && w->side == side->side)
      app.file_scroll.bring_into_view(w->index);
    else if (!side && c)
      app.file_scroll.bring_into_view(c->index);
  }
  app.file_scroll.reveal = false;
  if (ImGui::BeginChild("##files", ImVec2(0.0f, 0.0f), false)) {
    const ImVec2 pos = ImGui::GetWindowPos();
    app.probe.set("files.list", Area{pos, ImVec2(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight())});
    // Another row's files start at the top, not at the scroll position of the list before.
    if (app.files_shown_for != s.selection) {
      ImGui::SetScrollY(0.0f);
      app.files_shown_for = s.selection;
    }
    if (const auto label = s.undo_label()) {
      view::space(4.0f);
      const bool drop = s.undo_stack.back().dropped.has_value();
      if (view::small_button(drop ? "Undo drop" : "Undo discard")) slot = Action{Action::UndoDiscard{}};
      app.probe.record("files.undo");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("put back %s (Ctrl+Z)", label->c_str());
    }
    if (side) {
      view::space(4.0f);
      working_files(app, side->side, s.changes.of(side->side), slot);
      kept_discards(app, slot);
    } else {
      const auto* opened = s.opened ? s.opened->as_commit() : nullptr;
      const ImU32 colour = accent::normal_text();
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(s.commit_files.size()));
      while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
          const std::size_t i = static_cast<std::size_t>(row);
          const FileChange& f = s.commit_files[i];
          ImGui::PushID(row);
          if (view::clipped_selectable("##file", view::marked(f.kind, f.path), opened && opened->index == i, colour))
            slot = Action{Action::OpenFile{FileRef::commit(i)}};
          app.probe.record("files.open.commit.", i);
          if (const auto* sel = s.selection ? s.selection->as_commit() : nullptr; sel && sel->index < s.commits.size())
            file_menu(app, f.path, s.commits[sel->index].id, f.kind != ChangeKind::Deleted, slot);
          ImGui::PopID();
        }
      }
      remember_rows(app.file_scroll, clipper);
    }
  }
  ImGui::EndChild();
}

}  // namespace varnel
