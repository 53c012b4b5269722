// The path limit's matching: it agrees with a plain restatement of its rule on any text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace {
// The plain restatement of the rule. An empty limit admits any text. Otherwise the text is cut at
// each kArrow, and a piece is admitted when it equals a limit path or extends one past a '/', so
// "a/b" admits "a/b/c" but not "a/bc".
bool admits(const std::vector<std::string>& limit, std::string_view text) {
  if (limit.empty()) return true;
  static constexpr std::string_view kArrow = " \xE2\x86\x92 ";
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(kArrow, at);
    // Without a further kArrow the rest of the text is the last piece, so text with no kArrow is
    // one piece.
    pieces.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kArrow.size();
  }
  for (auto piece : pieces)
    for (const auto& p : limit)
      if (piece == p || (piece.size() > p.size() && piece.substr(0, p.size()) == p && piece[p.size()] == '/'))
        return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First line: up to three limit paths separated by '|'; the rest: the displayed text.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::vector<std::string> limit;
  std::string_view rest = in.substr(0, nl);
  // Empty paths and paths starting with '/' are dropped, and at most three are kept.
  while (!rest.empty() && limit.size() < 3) {
    const std::size_t bar = rest.find('|');
    std::string_view p = rest.substr(0, bar);
    if (!p.empty() && p.front() != '/') limit.emplace_back(p);
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  const std::string_view text = in.substr(nl + 1);
  const auto paths = varnel::Paths::from_list(limit);
  // Any disagreement aborts, which the fuzzer reports as a crash.
  if (paths.matches(text) != admits(limit, text)) std::abort();
  return 0;
}
