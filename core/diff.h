#pragma once
// The files a commit changed against its first parent, and the hunks of one such file, computed
// without git: our own tree comparison with git's rename pairing (core/tree_changes), and our own
// histogram line diff with git's indent heuristic and 3 lines of context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change.h"
#include "core/funcname.h"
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
  // The tree entries' modes (0100644, 0100755, 0120000, ...), 0 for a side without the file.
  std::uint32_t old_mode = 0;
  std::uint32_t new_mode = 0;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

namespace diff {

Result<std::vector<FileChange>> changes(git_repository* repo, const Oid& commit, const Paths& paths);
Result<std::vector<Hunk>> patch(git_repository* repo, const FileChange& change);
// The untracked files a stash kept (`git stash -u`: its third parent's tree), as added files, as
// `git stash show --include-untracked` lists them; none for a stash without them.
Result<std::vector<FileChange>> stash_untracked(git_repository* repo, const Oid& stash, const Paths& paths);

// Receives the finished hunks of a blob diff.
class Collector {
 public:
  // Header numbers are git's: 1-based starts (an empty side starts at 1), counts always written.
  void hunk(std::size_t old_start, std::size_t old_count, std::size_t new_start, std::size_t new_count,
            std::string_view function = {});
  void line(LineKind kind, std::string_view bytes);
  std::vector<Hunk> take() { return std::move(hunks_); }

 private:
  std::vector<Hunk> hunks_;
};

// How git reads one file's diff, from the `diff` attribute of each side's path and the driver it
// names (core.attributesFile, .gitattributes, info/attributes, as libgit2 finds them).
struct Rules {
  // Forced by an attribute: -diff or binary make a side binary, diff (set) makes it text, and so
  // does a driver with diff.<driver>.binary false (true: binary). Absent: git's own look.
  std::optional<bool> old_binary, new_binary;
  // diff.<driver>.xfuncname (or .funcname) of the old path's driver, else the new path's; null:
  // git's default function-line rule.
  std::shared_ptr<const funcname::Patterns> funcname;
};
Rules rules_for(git_repository* repo, std::string_view old_path, std::string_view new_path);

// git's look at content: binary when a zero byte appears in the first 8,000 bytes.
bool looks_binary(std::string_view content);

// The hunks between two contents: one "binary file" hunk when either side is binary (see Rules),
// none when they are equal, otherwise the histogram diff walked into hunks with 3 lines of context,
// each header followed by git's function line.
std::vector<Hunk> blobs(std::string_view old_content, std::string_view new_content, const Rules& rules = {});

}  // namespace diff
}  // namespace varnel
