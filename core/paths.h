#pragma once
// The command-line path limit: paths relative to the work tree, "/"-separated, as trees name them.
// Empty means no limit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class Paths {
 public:
  Paths() = default;
  // Turns command-line arguments (relative to the current directory, or absolute) into paths
  // inside the work tree. Arguments that cannot be used are left out; a bare repository
  // (no work tree) gives an empty limit. Never fails.
  static Paths create(const std::optional<std::filesystem::path>& workdir,
                      const std::vector<std::filesystem::path>& arguments);
  // Builds a limit from ready relative paths (tests, tools).
  static Paths from_list(std::vector<std::string> list);

  // Whether the limit admits a displayed path: one path, or "old → new" for a rename.
  bool matches(std::string_view text) const;

  const std::vector<std::string>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<std::string> list_;
};

}  // namespace varnel
