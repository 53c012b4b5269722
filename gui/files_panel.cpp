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

// The width the header row of a hunk takes: its button, if any, and its header text.
float hunk_row_width(const Hunk& hunk, bool with_button, Side side) {
  float w = ImGui::CalcTextSize(hunk.header.data(), hunk.header.data() + hunk.header.size()).x;
  if (with_button && hunk.patch_text && side != Side::Conflicted) {
    const char* label = side == Side::Staged ? "Unstage hunk" : "Stage hunk";
    w += ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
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
      if (side == Side::Conflicted) {
        conflict_buttons(app, i, slot);
      } else {
        if (view::small_button(button)) slot = Action{Action::StageFile{i, side}};
        app.probe.record("files.stage.", word, ".", i);
      }
      // Room for the marker and an ellipsis keeps the label on the button's line.
      view::flow_same_line(ImGui::GetFontSize() * 2.0f);
      const bool selected = opened && opened->side == side && opened->index == i;
      std::string text = view::marked(e.kind, e.label);
      if (!e.conflict.empty()) text += " (" + e.conflict + ")";
      if (view::clipped_selectable("##file", text, selected, colour))
        slot = Action{Action::OpenFile{FileRef::working(side, i)}};
      app.probe.record("files.open.", word, ".", i);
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
  if (hunk.patch_text && side && *side != Side::Conflicted) {
    if (view::small_button(*side == Side::Staged ? "Unstage hunk" : "Stage hunk"))
      slot = Action{Action::ApplyHunk{*hunk.patch_text, *side}};
    app.probe.record("diff.hunk_button.", file_index, ".", hunk_index);
    ImGui::SameLine();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, view::legible(view::kBlue));
  ImGui::TextUnformatted(hunk.header.data(), hunk.header.data() + hunk.header.size());
  ImGui::PopStyleColor();
  app.probe.record("diff.hunk.", file_index, ".", hunk_index);
  ImGui::PopID();
}

namespace {

// The lines of one hunk, laid out only where they meet the visible band.
void hunk_lines(GitApp& app, const Hunk& hunk, float width) {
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
  if (first == 0 && end == n) {
    std::string buf;
    for (const Line& l : hunk.lines) {
      line_text(l, buf);
      ImGui::PushStyleColor(ImGuiCol_Text, line_colour(l.kind));
      ImGui::TextUnformatted(buf.data(), buf.data() + buf.size());
      ImGui::PopStyleColor();
    }
    app.probe.count_lines(n);
    return;
  }
  if (first > 0) ImGui::Dummy(ImVec2(width, lh * static_cast<float>(first)));
  std::string buf;
  for (std::size_t i = first; i < end; ++i) {
    const Line& l = hunk.lines[i];
    line_text(l, buf);
    ImGui::PushStyleColor(ImGuiCol_Text, line_colour(l.kind));
    ImGui::TextUnformatted(buf.data(), buf.data() + buf.size());
    ImGui::PopStyleColor();
  }
  app.probe.count_lines(end - first);
  if (end < n) ImGui::Dummy(ImVec2(width, lh * static_cast<float>(n - end)));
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
  for (std::size_t h = first; h < end; ++h) {
    hunk_view(app, diff.hunks[h], side, file_index, h, slot);
    hunk_lines(app, diff.hunks[h], m.width);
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
