// The diff view's measurements of a file, kept across frames for large files.

#include "gui/diff_metrics.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "gui/text_view.h"

namespace varnel {

namespace {

// Measured the way TextUnformatted sizes its item, so spacers match real lines to the point.
float line_width(const Line& line, std::string& buf) {
  line_text(line, buf);
  return ImGui::CalcTextSize(buf.data(), buf.data() + buf.size()).x;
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

// Measuring a hundred thousand lines every frame would cost what clipping saves, so files of at
// least this many lines keep their metrics across frames. They are keyed by the diff's serial
// (the session replaces a loaded diff whole, never edits it) and by the GUI context and font the
// widths were measured in. Entries not drawn for a few frames are dropped.
constexpr std::size_t kMeasureAlways = 256;
constexpr int kKeptForFrames = 2;

struct MetricsKey {
  const void* context;
  const void* font;
  std::uint64_t serial;
  friend bool operator==(const MetricsKey&, const MetricsKey&) = default;
};
struct MetricsKeyHash {
  std::size_t operator()(const MetricsKey& k) const noexcept {
    std::uint64_t h = k.serial;
    auto mix = [&h](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    mix(reinterpret_cast<std::uintptr_t>(k.context));
    mix(reinterpret_cast<std::uintptr_t>(k.font));
    return static_cast<std::size_t>(h);
  }
};
struct MetricsEntry {
  FileMetrics metrics;
  int last_frame = 0;
};

}  // namespace

void line_text(const Line& line, std::string& out) {
  out.assign(view::line_prefix(line.kind));
  out.append(line.text);
}

HunkButtons hunk_buttons(Side side, bool lines) {
  if (side == Side::Staged) return {lines ? "Unstage lines" : "Unstage hunk", nullptr};
  return {lines ? "Stage lines" : "Stage hunk", lines ? "Discard lines" : "Discard hunk"};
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
  const MetricsKey key{ImGui::GetCurrentContext(), ImGui::GetFont(), diff.serial};
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::erase_if(cache, [frame](const auto& e) { return frame - e.second.last_frame > kKeptForFrames; });
    MetricsEntry entry;
    entry.last_frame = frame;
    measure(diff, with_button, s, entry.metrics);
    it = cache.emplace(key, std::move(entry)).first;
  }
  it->second.last_frame = frame;
  return it->second.metrics;
}

}  // namespace varnel
