#pragma once
// Raw object reads for walks over many objects, and the pack-window guard that keeps such a walk
// from leaving every pack page it touched resident. Core only (includes libgit2).

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/git2.h"
#include "core/oid.h"
#include "core/pack.h"

namespace varnel::history {

// Reads raw objects from the repository's packs with a reader of its own (see core/pack.h), and
// everything else straight from the object database's backends. Going through git_odb_read
// would also keep every object read in libgit2's process-wide object cache (up to 256 MB by
// default), which a walk over tens of thousands of commits and trees fills for nothing: each
// object is parsed once here and never asked for again.
class RawReader {
 public:
  struct Object {
    void* data = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    git_odb_backend* owner = nullptr;
    git_odb_object* cached = nullptr;  // when the fallback read through the cache
    std::string bytes;                 // when read from a pack here; its capacity is reused
    bool own = false;
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { release(); }
    void release() {
      if (owner && data) git_odb_backend_data_free(owner, data);
      if (cached) git_odb_object_free(cached);
      data = nullptr;
      owner = nullptr;
      cached = nullptr;
      own = false;
    }
    std::string_view view() const {
      if (own) return bytes;
      if (cached) return {static_cast<const char*>(git_odb_object_data(cached)), git_odb_object_size(cached)};
      return {static_cast<const char*>(data), size};
    }
  };

  // Without `packs`, everything is read through libgit2.
  explicit RawReader(git_odb* odb, std::shared_ptr<pack::PackSet> packs = nullptr);

  // 0, or libgit2's error code with its error set. Any thread may read through its own reader;
  // the object database locks what it shares.
  int read(const Oid& id, Object& out);
  // The same, for an object that pack_reader() has located already.
  int read(const Oid& id, const pack::Location& at, Object& out);
  // The reader of the packs, when there are any: for a caller that locates objects first.
  pack::PackReader* pack_reader() { return packs_.get(); }

  // The packs of the repository's own objects directory, shared in the process; null when it
  // has none.
  static std::shared_ptr<pack::PackSet> packs_of(git_repository* repo);

 private:
  int read_from(const Oid& id, const pack::Location* at, Object& out);

  git_odb* odb_;
  std::vector<git_odb_backend*> backends_;
  std::unique_ptr<pack::PackReader> packs_;
};

// While a walk runs (each step of it), libgit2 maps pack files through windows of at most 8 MB and keeps at
// most 24 MB of them mapped. Its defaults (1 GB windows, 8 GB mapped) leave every page that a
// walk touched resident: commits and, with a path limit, tens of thousands of trees scattered
// through the pack, which more than doubled the process's resident size on a large repository.
// The settings are process-wide, so the previous ones come back when the step ends.
class PackWindowLimit {
 public:
  PackWindowLimit();
  ~PackWindowLimit();
  PackWindowLimit(const PackWindowLimit&) = delete;
  PackWindowLimit& operator=(const PackWindowLimit&) = delete;

 private:
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
  bool ok_ = false;
};

}  // namespace varnel::history
