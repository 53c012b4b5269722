// Cutting unified-diff text into hunks: any text splits; every hunk's patch is the file header
// followed by its own "@@" line and body; together the bodies are exactly the text after the
// header, so nothing is lost or repeated.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/worktree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = varnel::decode_utf8({reinterpret_cast<const char*>(data), size});
  const auto hunks = varnel::worktree::split_hunks(text);

  // The header is every line before the first line that starts with "@@".
  std::size_t header_end = std::string::npos;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "@@") == 0) {
      header_end = at;
      break;
    }
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (header_end == std::string::npos) {
    if (!hunks.empty()) std::abort();
    return 0;
  }
  const std::string_view header(text.data(), header_end);
  std::string bodies;
  for (const auto& h : hunks) {
    if (!h.patch_text || h.patch_text->compare(0, header.size(), header) != 0) std::abort();
    const std::string_view own = std::string_view(*h.patch_text).substr(header.size());
    if (own.substr(0, 2) != "@@") std::abort();
    if (varnel::trim_end(own.substr(0, own.find('\n'))) != h.header) std::abort();
    bodies += own;
  }
  if (bodies != std::string_view(text).substr(header_end)) std::abort();
  return 0;
}
