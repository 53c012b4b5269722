#pragma once
// Partial clones: objects that a clone made with --filter left on its promisor remote. libgit2
// cannot fetch them; git can, so the objects a selected commit's diff needs are fetched through
// git in one batched run before libgit2 reads them.

#include <optional>
#include <string>
#include <vector>

#include "core/oid.h"
#include "core/result.h"

struct git_repository;

namespace varnel::promisor {

// The remote a partial clone fetches missing objects from; nothing for a complete repository.
std::optional<std::string> remote_of(git_repository* repo);

// The root trees a commit's diff compares: its own and its first parent's (none for a root or a
// commit where a shallow clone is cut off). Empty when the commit cannot be read.
std::vector<Oid> trees_of(git_repository* repo, const Oid& commit);

// Has git fetch from `remote`, in one run, those of `ids` that the repository lacks; no run at
// all when nothing is missing. A tree comes with its subtrees, never with blobs.
Status fetch_missing(git_repository* repo, const std::string& remote, const std::vector<Oid>& ids);

// The one line shown for a file whose object is missing and could not be fetched.
std::string missing_text(const Oid& id);

}  // namespace varnel::promisor
