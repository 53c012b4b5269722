#pragma once
// RAII ownership of libgit2 handles, and the conversion of libgit2 failures into Error.
// Only core/ includes this header: the GUI never talks to libgit2.

#include <git2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/oid.h"
#include "core/result.h"

namespace varnel::git2 {

// Initialises libgit2 once for the process (safe to call from anywhere, any number of times).
void init();

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using RepositoryPtr = Handle<git_repository, git_repository_free>;
using ReferencePtr = Handle<git_reference, git_reference_free>;
using ReferenceIteratorPtr = Handle<git_reference_iterator, git_reference_iterator_free>;
using ObjectPtr = Handle<git_object, git_object_free>;
using CommitPtr = Handle<git_commit, git_commit_free>;
using TreePtr = Handle<git_tree, git_tree_free>;
using TreeEntryPtr = Handle<git_tree_entry, git_tree_entry_free>;
using BlobPtr = Handle<git_blob, git_blob_free>;
using DiffPtr = Handle<git_diff, git_diff_free>;
using ConfigPtr = Handle<git_config, git_config_free>;
using OdbPtr = Handle<git_odb, git_odb_free>;
using OdbObjectPtr = Handle<git_odb_object, git_odb_object_free>;
using RevwalkPtr = Handle<git_revwalk, git_revwalk_free>;
using SignaturePtr = Handle<git_signature, git_signature_free>;

// The error libgit2 reported for a failed call (its own message text, never a prefix of ours).
Error last_error(int code);

inline Oid to_oid(const git_oid& id) { return Oid::from_raw(id.id); }
inline git_oid to_git(const Oid& id) {
  git_oid g;
  git_oid_fromraw(&g, id.bytes.data());
  return g;
}

// Finds the repository that contains `dir`, searching upwards. Fails with
// "Could not find a git repository in '{dir}' or in any of its parents".
Result<RepositoryPtr> discover(const std::filesystem::path& dir);

}  // namespace varnel::git2
