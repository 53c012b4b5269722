#pragma once
// The files that differ between two trees, with renames and copies paired the way git pairs them:
// subtrees with equal ids are never opened, exact renames are matched by blob id, then files
// whose basename is unique on both sides are tried against each other, and only the rest go
// through git's similarity matrix within diff.renameLimit.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/diff.h"
#include "core/oid.h"
#include "core/result.h"

struct git_odb;

namespace varnel::tree_changes {

struct Options {
  bool renames = true;
  bool copies = false;      // also pair added files with modified ones (implies renames)
  std::int64_t limit = 1000;  // sources times destinations at most limit squared; 0 or less: no limit
};

// The changes from `old_tree` (absent or unreadable: the empty tree) to `new_tree`, in path
// order, a renamed or copied file at its new path's place. A file whose type changes (a file
// that becomes a symbolic link, say) is listed as deleted and added at the same path.
Result<std::vector<FileChange>> compare(git_odb* odb, const std::optional<Oid>& old_tree, const Oid& new_tree,
                                        const Options& options);

// git's similarity of two contents (0 to 60000, where 30000 is 50 %): the bytes of the
// destination that come from the source, counted in line-or-64-byte chunks, over the larger size.
int similarity(std::string_view source, std::string_view destination);

}  // namespace varnel::tree_changes
