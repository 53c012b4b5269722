#pragma once
// Local branches, remote-tracking branches and tags; creating and switching branches through git.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

struct git_repository;

namespace varnel {

struct Branches {
  std::vector<std::string> locals;   // refs/heads/ without the prefix, sorted by bytes
  std::vector<std::string> remotes;  // refs/remotes/ without the prefix
  std::vector<std::string> tags;     // refs/tags/ without the prefix
  std::optional<std::string> current;  // the branch HEAD names; absent when detached
  // (shown name, raw bytes) of each local branch whose name is not valid UTF-8: its shown name
  // has U+FFFD in place of the bad bytes and no longer names the branch for git.
  std::vector<std::pair<std::string, std::string>> raw_locals;
  // How far each local branch with an upstream is from it, by the branch's shown name: commits it
  // has that the upstream lacks, and the other way round (git rev-list --left-right --count).
  // Computed by one git run when the lists are loaded.
  struct Divergence {
    std::size_t ahead = 0;
    std::size_t behind = 0;
    friend bool operator==(const Divergence&, const Divergence&) = default;
  };
  std::map<std::string, Divergence> upstream;

  // The bytes git knows a local branch by, from its shown name (the name itself when it was valid
  // UTF-8, or when it is not a listed branch at all).
  std::string git_name(std::string_view shown) const;
  friend bool operator==(const Branches&, const Branches&) = default;
};

namespace branches {

Result<Branches> load(git_repository* repo);
// git switch --create NAME (the caller trims the name).
Status create(const std::filesystem::path& workdir, std::string_view name);
// git switch -- NAME. (Named switch_to: `switch` is a C++ keyword.) Gives what git printed on
// standard error besides its own "Switched to ..." line: the warning that commits are being left
// behind when leaving a detached HEAD, or nothing.
Result<std::string> switch_to(const std::filesystem::path& workdir, std::string_view name);
// How many commits HEAD reaches that no reference under refs/ does: the work that leaving a
// detached HEAD would strand in the reflog. At most `limit` are counted.
Result<std::size_t> only_on_head(git_repository* repo, std::size_t limit);

}  // namespace branches
}  // namespace varnel
