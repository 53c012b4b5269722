#pragma once
// The line diff's hunks written the way git prints them, to compare with git's own output.

#include <string>
#include <vector>

#include "core/line_diff.h"

namespace varnel::testing {

// Our hunks in git's own notation: counts of 1 left out, an empty side starting at 0, and the
// "\ No newline at end of file" marker after a record without a terminator.
inline std::string render_git(const std::vector<line_diff::RawHunk>& hunks) {
  std::string out;
  auto range = [](std::size_t start, std::size_t count) {
    std::string r = std::to_string(count == 0 ? start : start + 1);
    if (count != 1) r += "," + std::to_string(count);
    return r;
  };
  for (const auto& h : hunks) {
    out += "@@ -" + range(h.old_start, h.old_count) + " +" + range(h.new_start, h.new_count) + " @@\n";
    for (const auto& l : h.lines) {
      out += l.kind == LineKind::Added ? '+' : l.kind == LineKind::Removed ? '-' : ' ';
      out += l.bytes;
      if (l.bytes.empty() || l.bytes.back() != '\n') out += "\n\\ No newline at end of file\n";
    }
  }
  return out;
}

}  // namespace varnel::testing
