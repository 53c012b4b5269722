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

  // The first header is every line before the first line that starts with "@@".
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
  if (hunks.empty()) std::abort();
  // Walk the text again from its first hunk: each hunk's own part (its "@@" line and body) follows
  // directly, except that a new file section ("diff ..." after a hunk, as git prints for a type
  // change) first repeats that section's header, which then heads the hunk's patch.
  std::size_t at = header_end;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const auto& h = hunks[i];
    if (!h.patch_text) std::abort();
    const std::string_view patch = *h.patch_text;
    std::size_t own_at = std::string_view::npos;
    for (std::size_t k = 0; k < patch.size();) {
      if (patch.compare(k, 2, "@@") == 0) {
        own_at = k;
        break;
      }
      const std::size_t nl = patch.find('\n', k);
      if (nl == std::string_view::npos) break;
      k = nl + 1;
    }
    if (own_at == std::string_view::npos) std::abort();
    const std::string_view header = patch.substr(0, own_at), own = patch.substr(own_at);
    if (i == 0 && header != std::string_view(text).substr(0, header_end)) std::abort();
    if (varnel::trim_end(own.substr(0, own.find('\n'))) != h.header) std::abort();
    const std::string_view rest = std::string_view(text).substr(at);
    if (rest.substr(0, own.size()) == own) {
      at += own.size();
    } else if (header.substr(0, 5) == "diff " && rest.substr(0, header.size()) == header &&
               rest.substr(header.size(), own.size()) == own) {
      at += header.size() + own.size();
    } else {
      std::abort();
    }
  }
  // Whatever follows the last hunk is a trailing section header without hunks of its own.
  if (at != text.size() && text.compare(at, 5, "diff ") != 0) std::abort();
  return 0;
}
