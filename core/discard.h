#pragma once
// Throwing work-tree changes away without losing them. Before a file, hunk or some lines are
// discarded, the file's bytes and mode as they are on disk are written as a commit on
// refs/varnel/discarded (each one's parent is the previous one), so plain git finds them after
// Varnel is gone: `git log refs/varnel/discarded`, `git show refs/varnel/discarded:PATH`.
// The user's index is never written: every step runs git with a private index file, or on the
// work tree alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change.h"
#include "core/result.h"

namespace varnel::discard {

inline constexpr std::string_view kRef = "refs/varnel/discarded";

// One discard: the commit that holds what was thrown away, and every file it touched with the
// blob the work tree held right after the discard (nothing when the discard left no file there),
// so that an undo can tell whether the file changed again since.
struct Saved {
  struct File {
    std::string path;                 // git's bytes, relative to the work tree
    std::optional<std::string> after; // blob id of the file the discard left
  };
  std::string commit;
  std::vector<File> files;
};

// Puts a tracked file back to its index content, or removes an untracked file or folder (only
// what git lists as untracked and not ignored in it). `path` is the entry's path as git printed it.
Result<Saved> discard_file(const std::filesystem::path& workdir, std::string_view path, ChangeKind kind,
                           std::string_view label);
// Applies `patch_text` (a diff from the index to the work tree, or some lines of one) in reverse to
// the work tree file `path`.
Result<Saved> discard_patch(const std::filesystem::path& workdir, std::string_view path, std::string_view patch_text,
                            std::string_view label);
// Puts the saved bytes and modes back, refusing when a file changed since the discard.
Status restore(const std::filesystem::path& workdir, const Saved& saved);

}  // namespace varnel::discard
