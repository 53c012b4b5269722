#pragma once
// Stashes: the list read through libgit2, every change through git stash.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/oid.h"
#include "core/result.h"

struct git_repository;

namespace varnel::stash {

struct Entry {
  std::string message;  // as git stash list shows it: "On main: work in progress"
  Oid id;               // the stash commit
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Newest first, so entry i is stash@{i}.
Result<std::vector<Entry>> list(git_repository* repo);

// git stash push [--include-untracked] [-m MESSAGE]; git's first line of output on success.
Result<std::string> push(const std::filesystem::path& workdir, std::string_view message, bool untracked);
// git stash apply / pop / drop of stash@{index}, once it is checked to still be `id`: a list that
// changed under the user is refused rather than acted on at the wrong entry.
Result<std::string> apply(const std::filesystem::path& workdir, std::size_t index, const Oid& id, bool pop);
Status drop(const std::filesystem::path& workdir, std::size_t index, const Oid& id);
// git stash store: puts a dropped stash back on top of the list.
Status store(const std::filesystem::path& workdir, const Entry& entry);

}  // namespace varnel::stash
