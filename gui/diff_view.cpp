// The central diff view: the loaded files' hunks, their buttons, and the lines a click chooses.
// Nothing here changes the session while drawing: clicks leave requests in the frame's slot.
//
// The view can hold one file of any size (the first loaded file is never cut off), so it lays
// out only the lines in view. Every diff line is one text line of the same height and the view
// never wraps, so the lines of a hunk above and below the visible band are replaced by one spacer
// each, as wide as the hunk's widest line: the scroll extents and every position are exactly what
// laying out each line would give (gui/diff_metrics.h measures them).

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/app.h"
#include "gui/diff_metrics.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"

namespace varnel {

namespace {

ImU32 line_colour(LineKind k) {
  switch (k) {
    case LineKind::Added: return view::legible(view::kGreen);
    case LineKind::Removed: return view::legible(view::kPink);
    case LineKind::NoNewline: return view::legible(view::kBlue);
    case LineKind::Context: break;
  }
  return accent::weak_text();
}

// The visible band of the current window in screen coordinates.
ImVec2 visible_band() {
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  return ImVec2(clip.Min.y, clip.Max.y);
}

}  // namespace

std::vector<std::size_t> LineChoice::lines() const {
  std::vector<std::size_t> out;
  for (std::size_t i = std::min(anchor, last); i <= std::max(anchor, last); ++i) out.push_back(i);
  return out;
}

bool LineChoice::contains(std::size_t line) const { return line >= std::min(anchor, last) && line <= std::max(anchor, last); }

std::optional<Action> stage_shortcut(const GitApp& app) {
  const Session& s = app.session;
  auto side_of = [](const FileRef& f) { return f.as_working() ? std::optional<Side>(f.as_working()->side) : std::nullopt; };
  if (const auto& c = app.line_choice; c && side_of(c->file)) return Action{Action::StageLines{c->file, c->hunk, c->lines()}};
  if (const auto& h = app.hovered_hunk; h && side_of(h->file)) {
    for (const FileDiff& d : s.diffs) {
      if (d.file == h->file && h->hunk < d.hunks.size() && d.hunks[h->hunk].patch_text)
        return Action{Action::ApplyHunk{*d.hunks[h->hunk].patch_text, *side_of(d.file)}};
    }
  }
  return std::nullopt;
}

void hunk_view(GitApp& app, const Hunk& hunk, std::optional<Side> side, std::size_t file_index,
               std::size_t hunk_index, RequestSlot& slot) {
  // The view scrolls sideways, so the row never needs to wrap: button and header share one line.
  ImGui::PushID(static_cast<int>(hunk_index));
  const auto& diffs = app.session.diffs;
  if (hunk.patch_text && side && *side != Side::Conflicted && file_index < diffs.size()) {
    const FileRef& file = diffs[file_index].file;
    const LineChoice* choice = app.line_choice && app.line_choice->file == file && app.line_choice->hunk == hunk_index
                                   ? &*app.line_choice
                                   : nullptr;
    HunkButtons b = hunk_buttons(*side, choice != nullptr);
    if (diffs[file_index].kind == ChangeKind::Conflicted) b.discard = nullptr;  // resolved with git, not thrown away
    ImGui::BeginDisabled(writes_blocked(app));
    if (view::small_button(b.stage)) {
      if (choice)
        slot = Action{Action::StageLines{file, hunk_index, choice->lines()}};
      else
        slot = Action{Action::ApplyHunk{*hunk.patch_text, *side}};
    }
    app.probe.record("diff.hunk_button.", file_index, ".", hunk_index);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+Shift+S");
    ImGui::SameLine();
    if (b.discard) {
      if (view::small_button(b.discard)) {
        if (choice)
          slot = Action{Action::DiscardLines{file, hunk_index, choice->lines()}};
        else
          slot = Action{Action::DiscardHunk{file, hunk_index}};
      }
      app.probe.record("diff.discard_button.", file_index, ".", hunk_index);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+Z brings it back");
      ImGui::SameLine();
    }
    ImGui::EndDisabled();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kBlue));
  ImGui::TextUnformatted(hunk.header.data(), hunk.header.data() + hunk.header.size());
  ImGui::PopStyleColor();
  app.probe.record("diff.hunk.", file_index, ".", hunk_index);
  ImGui::PopID();
}

namespace {

// The blanks a changed line ends with, right after its text: a faint "·" per space and "→" per tab
// (any other white space is a "·" too), so that an edit of trailing blanks alone can be seen.
void trailing_marks(const Line& l) {
  std::string marks;
  for (const char c : l.trailing) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a wider character
    marks += c == '\t' ? "\xE2\x86\x92" : "\xC2\xB7";
  }
  const ImU32 colour = (line_colour(l.kind) & ~IM_COL32_A_MASK) | (IM_COL32(0, 0, 0, 120) & IM_COL32_A_MASK);
  const ImVec2 at(ImGui::GetItemRectMax().x, ImGui::GetItemRectMin().y);
  ImGui::GetWindowDrawList()->AddText(at, colour, marks.data(), marks.data() + marks.size());
}

// The lines of one hunk, laid out only where they meet the visible band; chosen lines are drawn
// on the style's text-selection colour across the whole row.
void hunk_lines(GitApp& app, const Hunk& hunk, float width, const LineChoice* chosen, std::size_t file_index,
                std::size_t hunk_index) {
  const std::size_t n = hunk.lines.size();
  if (n == 0) return;
  const float lh = ImGui::GetTextLineHeight();
  const float top = ImGui::GetCursorScreenPos().y;
  const ImVec2 band = visible_band();
  auto clamp_row = [n](float v) {
    if (!(v > 0.0f)) return std::size_t{0};
    return std::min(n, static_cast<std::size_t>(v));
  };
  const std::size_t first = clamp_row(std::floor((band.x - top) / lh));
  const std::size_t end = std::max(first, clamp_row(std::ceil((band.y - top) / lh)));
  if (first > 0) ImGui::Dummy(ImVec2(width, lh * static_cast<float>(first)));
  const float row_width = std::max(width, ImGui::GetContentRegionAvail().x);
  const ImU32 highlight = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
  std::string buf;
  for (std::size_t i = first; i < end; ++i) {
    const Line& l = hunk.lines[i];
    if (chosen && chosen->contains(i)) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + row_width, p.y + lh), highlight);
    }
    line_text(l, buf);
    ImGui::PushStyleColor(ImGuiCol_Text, line_colour(l.kind));
    ImGui::TextUnformatted(buf.data(), buf.data() + buf.size());
    ImGui::PopStyleColor();
    if (!l.trailing.empty() && (l.kind == LineKind::Added || l.kind == LineKind::Removed)) trailing_marks(l);
    // The first line of a hunk, for scripts that click lines: the others follow one line height apart.
    if (i == 0) app.probe.record("diff.line.", file_index, ".", hunk_index);
  }
  app.probe.count_lines(end - first);
  if (end < n) ImGui::Dummy(ImVec2(width, lh * static_cast<float>(n - end)));
}

// A click on a line of a hunk that can be staged chooses it; a shift-click or a drag from there
// extends the choice within the hunk; a click on the only chosen line takes the choice back. The
// row under the pointer follows from its height, so the whole width of a row counts.
void choose_lines(GitApp& app, const Hunk& hunk, const FileRef& file, std::size_t hunk_index, float top) {
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsWindowHovered() || io.MousePos.y < top) return;
  const auto row = static_cast<std::size_t>((io.MousePos.y - top) / ImGui::GetTextLineHeight());
  if (row >= hunk.lines.size()) return;
  auto& choice = app.line_choice;
  const bool same = choice && choice->file == file && choice->hunk == hunk_index;
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (same && io.KeyShift)
      choice->last = row;
    else if (same && choice->anchor == row && choice->last == row)
      choice.reset();
    else
      choice = LineChoice{file, hunk_index, hunk.header, row, row};
    app.choosing_lines = choice.has_value();
  } else if (same && app.choosing_lines && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    choice->last = row;
  }
}

}  // namespace

std::optional<Action> file_view(GitApp& app, const FileDiff& diff, bool scroll) {
  if (scroll) ImGui::SetScrollY(ImGui::GetCursorPosY());
  const auto& diffs = app.session.diffs;
  const std::size_t file_index =
      (&diff >= diffs.data() && &diff < diffs.data() + diffs.size()) ? static_cast<std::size_t>(&diff - diffs.data())
                                                                     : 0;
  std::optional<Side> side;
  if (const auto* w = diff.file.as_working()) side = w->side;

  view::space(8.0f);
  const ImU32 header_colour = view::legible(side ? view::side_colour(*side) : view::kYellow);
  const std::string header = view::marked(diff.kind, diff.label);
  ImGui::PushStyleColor(ImGuiCol_Text, header_colour);
  ImGui::TextUnformatted(header.data(), header.data() + header.size());
  ImGui::PopStyleColor();
  app.probe.record("diff.file.", file_index);
  view::space(2.0f);

  if (diff.hunks.empty()) {
    view::note_text("no textual change");
    app.probe.record("diff.no_change.", file_index);
    return std::nullopt;
  }

  // Hunk k, with the 6-point gap after it, spans rows_before[k] rows and 6 k points from the top:
  // find the hunks that meet the visible band and stand one spacer in for each run of the others.
  RequestSlot slot;
  const FileMetrics& m = file_metrics(diff, side);
  const float lh = ImGui::GetTextLineHeight();
  const float top = ImGui::GetCursorScreenPos().y;
  const ImVec2 band = visible_band();
  const std::size_t n = diff.hunks.size();
  auto offset = [&](std::size_t k) { return lh * static_cast<float>(m.rows_before[k]) + 6.0f * static_cast<float>(k); };
  // First hunk whose end lies below the band's top; first hunk that starts at or below its bottom.
  std::size_t first = 0, end = n;
  {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (top + offset(mid + 1) <= band.x) lo = mid + 1; else hi = mid;
    }
    first = lo;
    lo = first;
    hi = n;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (top + offset(mid) < band.y) lo = mid + 1; else hi = mid;
    }
    end = lo;
  }
  if (first > 0) ImGui::Dummy(ImVec2(m.width, offset(first)));
  const ImGuiIO& io = ImGui::GetIO();
  for (std::size_t h = first; h < end; ++h) {
    const Hunk& hunk = diff.hunks[h];
    const float hunk_top = ImGui::GetCursorScreenPos().y;
    hunk_view(app, hunk, side, file_index, h, slot);
    const float lines_top = ImGui::GetCursorScreenPos().y;
    const bool choosable = side && hunk.patch_text;
    const LineChoice* chosen =
        choosable && app.line_choice && app.line_choice->file == diff.file && app.line_choice->hunk == h
            ? &*app.line_choice
            : nullptr;
    hunk_lines(app, hunk, m.width, chosen, file_index, h);
    if (choosable) {
      choose_lines(app, hunk, diff.file, h, lines_top);
      if (ImGui::IsWindowHovered() && io.MousePos.y >= hunk_top && io.MousePos.y < ImGui::GetCursorScreenPos().y)
        app.hovered_hunk = GitApp::HunkRef{diff.file, h};
    }
    view::space(6.0f);
  }
  if (end < n && end >= first) ImGui::Dummy(ImVec2(m.width, offset(n) - offset(end)));
  return slot;
}

void diff_view(GitApp& app, RequestSlot& slot) {
  if (ImGui::BeginChild("##diff", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    const ImVec2 pos = ImGui::GetWindowPos();
    app.probe.set("diff.view", Area{pos, ImVec2(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight())});
    const Session& s = app.session;
    // Scroll once, in the first frame after the opened file changed.
    const bool changed = app.shown_file != s.opened;
    for (const FileDiff& d : s.diffs) {
      const bool scroll = changed && s.opened && *s.opened == d.file;
      if (auto request = file_view(app, d, scroll)) slot = std::move(request);
    }
    if (s.more_files > 0) {
      view::space(8.0f);
      view::note_text(view::more_files_label(s.more_files));
      app.probe.record("diff.more");
    }
    view::space(8.0f);
    // The laid-out extent of the content, for tests that compare it with a fully laid-out view.
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    app.probe.set("diff.extent", Area{w->DC.CursorStartPos, w->DC.CursorMaxPos});
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
}

}  // namespace varnel
