#pragma once
// The commits where a shallow clone's history is cut off.

#include <unordered_set>

#include "core/oid.h"

struct git_repository;

namespace varnel {

using OidSet = std::unordered_set<Oid, OidHash>;

// The commits named in the repository's shallow file (kept in the common directory, so a linked
// worktree sees its repository's). git treats each as a root: its recorded parents were never
// fetched. Empty for a complete repository; a line that is not an id is ignored.
OidSet shallow_commits(git_repository* repo);

}  // namespace varnel
