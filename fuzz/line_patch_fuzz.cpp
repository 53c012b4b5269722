// Patches of chosen lines: for any diff text and any choice, a patch that is made is well formed.
// Its "@@" counts match its body, every body line is context, a removal, an addition or a "no
// newline" marker right after a line, and on each side only the last line may lack a line end.
// The first two bytes pick the direction and seed the choice; the rest is the diff text.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_patch.h"
#include "core/worktree.h"

namespace {

long number_after(std::string_view text, char sign, long& count) {
  const auto at = text.find(sign);
  if (at == std::string_view::npos) std::abort();
  long start = 0;
  auto [p, ec] = std::from_chars(text.data() + at + 1, text.data() + text.size(), start);
  if (ec != std::errc() || *p != ',') std::abort();  // the counts are always written out
  std::from_chars(p + 1, text.data() + text.size(), count);
  return start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto toward = (data[0] & 1) ? varnel::worktree::Toward::Reverse : varnel::worktree::Toward::Forward;
  std::uint32_t bits = data[1] * 2654435761u;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (const auto& hunk : varnel::worktree::split_hunks(text)) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
      bits = bits * 1103515245u + 12345u;
      if (bits & 0x10000) chosen.push_back(i);
    }
    const auto patch = varnel::worktree::line_patch(hunk, chosen, toward);
    if (!patch) continue;
    const std::string_view p = *patch;
    // The "@@" line: the first line that starts with it.
    std::size_t at = 0;
    if (!p.starts_with("@@ ")) {
      at = p.find("\n@@ ");
      if (at == std::string_view::npos) std::abort();
      ++at;
    }
    const auto header_end = p.find('\n', at);
    if (header_end == std::string_view::npos) std::abort();
    const std::string_view header = p.substr(at, header_end - at);
    if (*patch == *hunk.patch_text) continue;  // the whole hunk: git's own text
    long old_count = -1, new_count = -1;
    number_after(header, '-', old_count);
    number_after(header.substr(header.find('+')), '+', new_count);
    long olds = 0, news = 0;
    bool old_ended = false, new_ended = false;  // a side's unterminated line was seen
    char previous = 0;
    for (std::size_t pos = header_end + 1; pos < p.size();) {
      const std::size_t end = p.find('\n', pos);
      if (end == std::string_view::npos) std::abort();  // every line of the patch ends
      const char sign = p[pos];
      pos = end + 1;
      if (sign == '\\') {
        if (previous == 0 || previous == '\\') std::abort();
        if (previous != '+') old_ended = true;
        if (previous != '-') new_ended = true;
        previous = sign;
        continue;
      }
      if (sign != ' ' && sign != '-' && sign != '+') std::abort();
      if ((sign != '+' && old_ended) || (sign != '-' && new_ended)) std::abort();
      if (sign != '+') ++olds;
      if (sign != '-') ++news;
      previous = sign;
    }
    if (olds != old_count || news != new_count) std::abort();
  }
  return 0;
}
