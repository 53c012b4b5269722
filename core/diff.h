#pragma once
// The files a commit changed against its first parent, and the hunks of one such file, computed
// without git: our own tree comparison with git's rename pairing (core/tree_changes), and our own
// histogram line diff with git's indent heuristic and 3 lines of context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change.h"
#include "core/hunk.h"
#include "core/oid.h"
#include "core/paths.h"
#include "core/result.h"

struct git_repository;

namespace varnel {

struct FileChange {
  std::string path;  // the path, or "old → new" for a rename or copy
  ChangeKind kind = ChangeKind::Modified;  // Added, Deleted, Modified or Renamed
  std::optional<Oid> old_id;  // present only for a regular file on that side
  std::optional<Oid> new_id;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

namespace diff {

Result<std::vector<FileChange>> changes(git_repository* repo, const Oid& commit, const Paths& paths);
Result<std::vector<Hunk>> patch(git_repository* repo, const FileChange& change);

// Receives the finished hunks of a blob diff.
class Collector {
 public:
  // Header numbers are git's: 1-based starts (an empty side starts at 1), counts always written.
  void hunk(std::size_t old_start, std::size_t old_count, std::size_t new_start, std::size_t new_count);
  void line(LineKind kind, std::string_view bytes);
  std::vector<Hunk> take() { return std::move(hunks_); }

 private:
  std::vector<Hunk> hunks_;
};

// The hunks between two contents: one "binary file" hunk when either holds a zero byte, none when
// they are equal, otherwise the histogram diff walked into hunks with 3 lines of context.
std::vector<Hunk> blobs(std::string_view old_content, std::string_view new_content);

}  // namespace diff
}  // namespace varnel
