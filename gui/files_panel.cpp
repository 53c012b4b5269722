// The file list and the central diff view. Neither changes the session while drawing: clicks
// leave requests in the frame's slot.
//
// The diff view can hold one file of any size (the first loaded file is never cut off), so it lays
// out only the lines in view. Every diff line is one text line of the same height and the view
// never wraps, so the lines of a hunk above and below the visible band are replaced by one spacer
// each, as wide as the hunk's widest line: the scroll extents and every position are exactly what
// laying out each line would give.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "gui/app.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"

namespace varnel {

namespace {

bool panel_hovered() {
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

ImU32 line_colour(LineKind k) {
  switch (k) {
    case LineKind::Added: return view::legible(view::kGreen);
    case LineKind::Removed: return view::legible(view::kPink);
    case LineKind::NoNewline: return view::legible(view::kBlue);
    case LineKind::Context: break;
  }
  return accent::weak_text();
}

// The drawn text of a diff line: its prefix, then its text.
void line_text(const Line& line, std::string& out) {
  out.assign(view::line_prefix(line.kind));
  out.append(line.text);
}

// Measured the way TextUnformatted sizes its item, so spacers match real lines to the point.
float line_width(const Line& line, std::string& buf) {
  line_text(line, buf);
  return ImGui::CalcTextSize(buf.data(), buf.data() + buf.size()).x;
}

// The buttons of a hunk's header row: for the whole hunk, or for its chosen lines.
struct HunkButtons {
  const char* stage;
  const char* discard;  // nothing on the Staged side
};
HunkButtons hunk_buttons(Side side, bool lines) {
  if (side == Side::Staged) return {lines ? "Unstage lines" : "Unstage hunk", nullptr};
  return {lines ? "Stage lines" : "Stage hunk", lines ? "Discard lines" : "Discard hunk"};
}

float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
}

// The width the header row of a hunk takes: its buttons, if any, and its header text. The row is
// measured with the wider of its two sets of buttons, so choosing lines never changes the extent.
float hunk_row_width(const Hunk& hunk, bool with_button, Side side) {
  float w = ImGui::CalcTextSize(hunk.header.data(), hunk.header.data() + hunk.header.size()).x;
  if (with_button && hunk.patch_text && side != Side::Conflicted) {
    float buttons = 0.0f;
    for (const bool lines : {false, true}) {
      const HunkButtons b = hunk_buttons(side, lines);
      buttons = std::max(buttons, button_width(b.stage) + (b.discard ? button_width(b.discard) : 0.0f));
    }
    w += buttons;
  }
  return w;
}

// What the clipped layout of one file needs: its widest row and, per hunk, how many rows (header
// and lines) come before it. Every spacer that stands in for rows out of view is as wide as the
// widest row of the whole file, so the view's extent is exactly that of a full layout.
struct FileMetrics {
  float width = 0.0f;
  std::vector<std::size_t> rows_before;  // one per hunk, and the total at the end
};

void measure(const FileDiff& diff, bool with_button, Side side, FileMetrics& m) {
  std::string buf;
  m.width = 0.0f;
  m.rows_before.assign(1, 0);
  for (const Hunk& h : diff.hunks) {
    m.width = std::max(m.width, hunk_row_width(h, with_button, side));
    for (const Line& l : h.lines) m.width = std::max(m.width, line_width(l, buf));
    m.rows_before.push_back(m.rows_before.back() + 1 + h.lines.size());
  }
}

// Measuring a hundred thousand lines every frame would cost what clipping saves, so large files
// keep their metrics across frames, keyed by where their hunks live and a fingerprint of sampled
// lines (the session replaces diffs whole when it reloads them; a reused address with the same
// hunk count, line count and sampled content would have the same metrics in all but contrived
// cases). Entries not drawn for a few frames are dropped.
constexpr std::size_t kMeasureAlways = 256;

struct MetricsKey {
  const void* context;
  const void* font;
  const void* hunks;
  std::size_t count;
  std::size_t lines;
  int button;  // -1 none, else the side
  std::uint64_t fingerprint;
  friend bool operator==(const MetricsKey&, const MetricsKey&) = default;
};
struct MetricsKeyHash {
  std::size_t operator()(const MetricsKey& k) const noexcept {
    std::uint64_t h = k.fingerprint;
    auto mix = [&h](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    mix(reinterpret_cast<std::uintptr_t>(k.context));
    mix(reinterpret_cast<std::uintptr_t>(k.font));
    mix(reinterpret_cast<std::uintptr_t>(k.hunks));
    mix(k.count);
    mix(k.lines);
    mix(static_cast<std::uint64_t>(k.button + 1));
    return static_cast<std::size_t>(h);
  }
};
struct MetricsEntry {
  FileMetrics metrics;
  int last_frame = 0;
};

std::uint64_t fingerprint(const std::vector<Hunk>& hunks, std::size_t total) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over sampled lines
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  auto mix_text = [&](const std::string& t) {
    for (char ch : t) mix(static_cast<std::uint8_t>(ch));
    mix(0xFF);
  };
  // Up to 64 lines spread over the whole file, and the first and last hunk headers.
  const std::size_t samples = std::min<std::size_t>(total, 64);
  std::size_t hunk = 0, before = 0;
  for (std::size_t s = 0; s < samples; ++s) {
    const std::size_t at = samples <= 1 ? 0 : s * (total - 1) / (samples - 1);
    while (hunk < hunks.size() && at >= before + hunks[hunk].lines.size()) before += hunks[hunk++].lines.size();
    if (hunk == hunks.size()) break;
    const Line& l = hunks[hunk].lines[at - before];
    mix(static_cast<std::uint8_t>(l.kind));
    mix_text(l.text);
  }
  if (!hunks.empty()) {
    mix_text(hunks.front().header);
    mix_text(hunks.back().header);
  }
  return h;
}

const FileMetrics& file_metrics(const FileDiff& diff, std::optional<Side> side) {
  const bool with_button = side.has_value();
  const Side s = side.value_or(Side::Unstaged);
  std::size_t total = 0;
  for (const Hunk& h : diff.hunks) total += h.lines.size();
  if (total < kMeasureAlways) {
    static FileMetrics scratch;
    measure(diff, with_button, s, scratch);
    return scratch;
  }
  static std::unordered_map<MetricsKey, MetricsEntry, MetricsKeyHash> cache;
  const int frame = ImGui::GetFrameCount();
  const MetricsKey key{ImGui::GetCurrentContext(), ImGui::GetFont(), diff.hunks.data(), diff.hunks.size(), total,
                       with_button ? static_cast<int>(s) : -1, fingerprint(diff.hunks, total)};
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::erase_if(cache, [frame](const auto& e) { return frame - e.second.last_frame > 2; });
    MetricsEntry entry;
    entry.last_frame = frame;
    measure(diff, with_button, s, entry.metrics);
    it = cache.emplace(key, std::move(entry)).first;
  }
  it->second.last_frame = frame;
  return it->second.metrics;
}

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

// The visible band of the current window in screen coordinates.
ImVec2 visible_band() {
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  return ImVec2(clip.Min.y, clip.Max.y);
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
  if (panel_hovered()) app.arrow_target = ArrowTarget::FileList;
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
    ImGui::PushFont(view::font_or_current(fonts().italic));
    ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
    ImGui::TextUnformatted("no textual change");
    ImGui::PopStyleColor();
    ImGui::PopFont();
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
      const std::string more = view::more_files_label(s.more_files);
      ImGui::PushFont(view::font_or_current(fonts().italic));
      ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
      ImGui::TextUnformatted(more.data(), more.data() + more.size());
      ImGui::PopStyleColor();
      ImGui::PopFont();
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
