#include "core/paths.h"

#include <system_error>

#include "core/text.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// The part of `path` below `root` as "/"-joined components, comparing whole components; nothing
// when `path` does not lie inside `root`. Empty components (a trailing "/") are ignored.
std::optional<std::string> relative_inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    const std::string part = p->string();
    if (part.empty()) continue;
    // Lexical normalisation has already folded "." and "..", so one left over means the path
    // climbs out of the root.
    if (part == "." || part == "..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += part;
  }
  return rest;
}

}  // namespace

Paths Paths::create(const std::optional<fs::path>& workdir, const std::vector<fs::path>& arguments) {
  Paths paths;
  if (!workdir) return paths;  // a bare repository has nothing to limit to
  std::error_code ec;
  const fs::path root = fs::canonical(*workdir, ec);
  if (ec) return paths;
  for (const fs::path& argument : arguments) {
    if (argument.empty()) continue;
    fs::path resolved = fs::canonical(argument, ec);
    if (ec) {
      // A path that no longer exists (a deleted file) is taken from the work tree's root, not
      // from the current directory. It is normalised lexically so that "a/../b" or "../x"
      // cannot slip past the containment check below.
      resolved = (root / argument).lexically_normal();
    }
    std::optional<std::string> rest = relative_inside(root, resolved);
    if (!rest || rest->empty() || !is_valid_utf8(*rest)) continue;
    paths.list_.push_back(std::move(*rest));
  }
  return paths;
}

Paths Paths::from_list(std::vector<std::string> list) {
  Paths paths;
  paths.list_ = std::move(list);
  return paths;
}

bool Paths::matches(std::string_view text) const {
  if (list_.empty()) return true;
  static constexpr std::string_view kArrow = " \u2192 ";
  auto admits = [this](std::string_view piece) {
    for (const std::string& path : list_) {
      if (piece == path) return true;
      if (piece.size() > path.size() && piece.starts_with(path) && piece[path.size()] == '/') return true;
    }
    return false;
  };
  for (;;) {
    const std::size_t at = text.find(kArrow);
    if (admits(text.substr(0, at))) return true;
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + kArrow.size());
  }
}

}  // namespace varnel
