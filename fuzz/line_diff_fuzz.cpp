// The line diff on random pairs: besides not crashing, the hunks are a correct patch. Applying them
// to the old text gives the new text, context lines match the old text where they claim to stand,
// and the header numbers agree with the lines they count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/line_diff.h"

using namespace varnel::line_diff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is "old" NUL "new"; without a NUL the halves are split in the middle. A small
  // alphabet of lines comes from the bytes themselves, so repeated lines are common.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view a, b;
  if (cut == std::string_view::npos) {
    a = in.substr(0, size / 2);
    b = in.substr(size / 2);
  } else {
    a = in.substr(0, cut);
    b = in.substr(cut + 1);
  }
  const auto old_lines = split_lines(a);
  const auto new_lines = split_lines(b);
  const auto hs = unified(a, b);
  if (a == b && !hs.empty()) std::abort();

  std::string rebuilt;
  std::size_t old_at = 0, new_at = 0;
  for (const auto& h : hs) {
    if (h.old_start < old_at || h.new_start < new_at) std::abort();  // hunks in order, no overlap
    if (h.old_start - old_at != h.new_start - new_at) std::abort();  // the gap is unchanged lines
    for (std::size_t i = old_at; i < h.old_start; ++i) rebuilt.append(old_lines[i]);
    std::size_t olds = 0, news = 0;
    for (const auto& l : h.lines) {
      if (l.kind != varnel::LineKind::Added) {
        if (h.old_start + olds >= old_lines.size() || old_lines[h.old_start + olds] != l.bytes) std::abort();
        ++olds;
      }
      if (l.kind != varnel::LineKind::Removed) {
        if (h.new_start + news >= new_lines.size() || new_lines[h.new_start + news] != l.bytes) std::abort();
        rebuilt.append(l.bytes);
        ++news;
      }
    }
    if (olds != h.old_count || news != h.new_count) std::abort();
    old_at = h.old_start + h.old_count;
    new_at = h.new_start + h.new_count;
  }
  if (old_lines.size() - old_at != new_lines.size() - new_at) std::abort();
  for (std::size_t i = old_at; i < old_lines.size(); ++i) rebuilt.append(old_lines[i]);
  if (rebuilt != b) std::abort();
  return 0;
}
