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
    case LineKind::Added: return view::kGreen;
    case LineKind::Removed: return view::kPink;
    case LineKind::NoNewline: return view::kBlue;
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

// The widest line of a hunk. Measuring a hundred thousand lines every frame would cost what
// clipping saves, so large hunks keep their width across frames, keyed by where their lines live
// and a fingerprint of sampled lines (the session replaces a diff whole when it reloads it, and a
// reused address with the same sampled content and length would have the same widest line in all
// but contrived cases). Entries not drawn for a while are dropped.
constexpr std::size_t kMeasureAlways = 256;

struct WidthKey {
  const void* context;
  const void* lines;
  std::size_t count;
  const void* font;
  std::uint64_t fingerprint;
  friend bool operator==(const WidthKey&, const WidthKey&) = default;
};
struct WidthKeyHash {
  std::size_t operator()(const WidthKey& k) const noexcept {
    std::uint64_t h = k.fingerprint;
    h ^= reinterpret_cast<std::uintptr_t>(k.lines) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= k.count + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= reinterpret_cast<std::uintptr_t>(k.font) + (h << 6) + (h >> 2);
    h ^= reinterpret_cast<std::uintptr_t>(k.context) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};
struct WidthEntry {
  float width = 0.0f;
  int last_frame = 0;
};

std::uint64_t fingerprint(const std::vector<Line>& lines) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over sampled lines
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  const std::size_t n = lines.size();
  const std::size_t samples = std::min<std::size_t>(n, 64);
  for (std::size_t s = 0; s < samples; ++s) {
    const Line& l = lines[samples <= 1 ? 0 : s * (n - 1) / (samples - 1)];
    mix(static_cast<std::uint8_t>(l.kind));
    for (char ch : l.text) mix(static_cast<std::uint8_t>(ch));
    mix(0xFF);
  }
  return h;
}

float widest_line(const Hunk& hunk) {
  ImFont* font = ImGui::GetFont();
  std::string buf;
  auto measure = [&] {
    float w = 0.0f;
    for (const Line& l : hunk.lines) w = std::max(w, line_width(l, buf));
    return w;
  };
  if (hunk.lines.size() < kMeasureAlways) return measure();

  static std::unordered_map<WidthKey, WidthEntry, WidthKeyHash> cache;
  const int frame = ImGui::GetFrameCount();
  const WidthKey key{ImGui::GetCurrentContext(), hunk.lines.data(), hunk.lines.size(), font,
                     fingerprint(hunk.lines)};
  auto it = cache.find(key);
  if (it == cache.end()) {
    if (cache.size() > 64) std::erase_if(cache, [frame](const auto& e) { return frame - e.second.last_frame > 2; });
    it = cache.emplace(key, WidthEntry{measure(), frame}).first;
  }
  it->second.last_frame = frame;
  return it->second.width;
}

// The visible band of the current window in screen coordinates.
ImVec2 visible_band() {
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  return ImVec2(clip.Min.y, clip.Max.y);
}

bool band_hits(float top, float height) {
  const ImVec2 band = visible_band();
  return top < band.y && top + height > band.x;
}

}  // namespace

void working_files(GitApp& app, Side side, const std::vector<Entry>& entries, RequestSlot& slot) {
  const char* button = side == Side::Staged ? "Unstage" : "Stage";
  const std::string word = view::side_word(side);
  const ImU32 colour = view::side_colour(side);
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
      if (ImGui::SmallButton(button)) slot = Action{Action::StageFile{i, side}};
      app.probe.record("files.stage." + word + "." + std::to_string(i));
      // Room for the marker and an ellipsis keeps the label on the button's line.
      view::flow_same_line(ImGui::GetFontSize() * 2.0f);
      const bool selected = opened && opened->side == side && opened->index == i;
      if (view::clipped_selectable("##file", view::marked(e.kind, e.label), selected, colour))
        slot = Action{Action::OpenFile{FileRef::working(side, i)}};
      app.probe.record("files.open." + word + "." + std::to_string(i));
      ImGui::PopID();
    }
  }
}

void file_panel(GitApp& app, RequestSlot& slot) {
  if (panel_hovered()) app.arrow_target = ArrowTarget::FileList;
  if (ImGui::BeginChild("##files", ImVec2(0.0f, 0.0f), false)) {
    const Session& s = app.session;
    const auto* side = s.selection ? s.selection->as_side() : nullptr;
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
          app.probe.record("files.open.commit." + std::to_string(i));
          ImGui::PopID();
        }
      }
    }
  }
  ImGui::EndChild();
}

void hunk_view(GitApp& app, const Hunk& hunk, std::optional<Side> side, std::size_t file_index,
               std::size_t hunk_index, RequestSlot& slot) {
  // The view scrolls sideways, so the row never needs to wrap: button and header share one line.
  ImGui::PushID(static_cast<int>(hunk_index));
  if (hunk.patch_text && side) {
    if (ImGui::SmallButton(*side == Side::Staged ? "Unstage hunk" : "Stage hunk"))
      slot = Action{Action::ApplyHunk{*hunk.patch_text, *side}};
    app.probe.record("diff.hunk_button." + std::to_string(file_index) + "." + std::to_string(hunk_index));
    ImGui::SameLine();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, view::kBlue);
  ImGui::TextUnformatted(hunk.header.data(), hunk.header.data() + hunk.header.size());
  ImGui::PopStyleColor();
  app.probe.record("diff.hunk." + std::to_string(file_index) + "." + std::to_string(hunk_index));
  ImGui::PopID();
}

namespace {

// The width the header row of a hunk takes, for rows outside the visible band.
float hunk_row_width(const Hunk& hunk, std::optional<Side> side) {
  float w = ImGui::CalcTextSize(hunk.header.data(), hunk.header.data() + hunk.header.size()).x;
  if (hunk.patch_text && side) {
    const char* label = *side == Side::Staged ? "Unstage hunk" : "Stage hunk";
    w += ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
  }
  return w;
}

// The lines of one hunk, laid out only where they meet the visible band.
void hunk_lines(GitApp& app, const Hunk& hunk) {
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
    app.probe.diff_lines_laid_out += n;
    return;
  }
  const float width = widest_line(hunk);
  if (first > 0) ImGui::Dummy(ImVec2(width, lh * static_cast<float>(first)));
  std::string buf;
  for (std::size_t i = first; i < end; ++i) {
    const Line& l = hunk.lines[i];
    line_text(l, buf);
    ImGui::PushStyleColor(ImGuiCol_Text, line_colour(l.kind));
    ImGui::TextUnformatted(buf.data(), buf.data() + buf.size());
    ImGui::PopStyleColor();
  }
  app.probe.diff_lines_laid_out += end - first;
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
  const ImU32 header_colour = side ? view::side_colour(*side) : view::kYellow;
  const std::string header = view::marked(diff.kind, diff.label);
  ImGui::PushStyleColor(ImGuiCol_Text, header_colour);
  ImGui::TextUnformatted(header.data(), header.data() + header.size());
  ImGui::PopStyleColor();
  app.probe.record("diff.file." + std::to_string(file_index));
  view::space(2.0f);

  if (diff.hunks.empty()) {
    ImGui::PushFont(view::font_or_current(fonts().italic));
    ImGui::PushStyleColor(ImGuiCol_Text, accent::weak_text());
    ImGui::TextUnformatted("no textual change");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    app.probe.record("diff.no_change." + std::to_string(file_index));
    return std::nullopt;
  }

  RequestSlot slot;
  const float lh = ImGui::GetTextLineHeight();
  for (std::size_t h = 0; h < diff.hunks.size(); ++h) {
    const Hunk& hunk = diff.hunks[h];
    const float top = ImGui::GetCursorScreenPos().y;
    const float height = lh * static_cast<float>(hunk.lines.size() + 1);
    if (!band_hits(top, height + 6.0f)) {
      // The whole hunk lies outside the view: one spacer of its exact size stands in for it.
      float width = hunk_row_width(hunk, side);
      if (!hunk.lines.empty()) width = std::max(width, widest_line(hunk));
      ImGui::Dummy(ImVec2(width, height));
    } else {
      hunk_view(app, hunk, side, file_index, h, slot);
      hunk_lines(app, hunk);
    }
    view::space(6.0f);
  }
  return slot;
}

void diff_view(GitApp& app, RequestSlot& slot) {
  if (ImGui::BeginChild("##diff", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    const ImVec2 pos = ImGui::GetWindowPos();
    app.probe.items["diff.view"] = Area{pos, ImVec2(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight())};
    const Session& s = app.session;
    // Scroll once, in the first frame after the opened file changed.
    const bool changed = app.shown_file != s.opened;
    for (const FileDiff& d : s.diffs) {
      const bool scroll = changed && s.opened && *s.opened == d.file;
      if (auto request = file_view(app, d, scroll)) slot = std::move(request);
    }
    if (s.more_files > 0) {
      view::space(8.0f);
      const std::string more = "\xE2\x80\xA6 " + std::to_string(s.more_files) + " more files, pick one to read on";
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
    app.probe.items["diff.extent"] = Area{w->DC.CursorStartPos, w->DC.CursorMaxPos};
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
}

}  // namespace varnel
