#pragma once
// Object reads that a damaged repository cannot hang or overrun (see object_store.cpp).

#include "core/result.h"

struct git_repository;

namespace varnel::git2 {

// Rebuilds the repository's object database with a guarded loose-object reader in front of
// libgit2's own. On failure the repository keeps its default database.
Status guard_object_reads(git_repository* repo);

}  // namespace varnel::git2
