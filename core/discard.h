#pragma once
// Throwing work-tree changes away without losing them. Before a file, hunk or some lines are
// discarded, the file's bytes and mode as they are on disk are written as a commit on
// refs/varnel/discarded (each one's parent is the previous one), so plain git finds them after
// Varnel is gone. Each commit's tree holds every file kept so far, each as it was at its latest
// discard, so `git restore --overlay --source=refs/varnel/discarded -- PATH` brings back the
// newest kept version of any discarded file, and `git log refs/varnel/discarded -- PATH` finds
// the older ones. The commit message lists the discard's own files, with what each was before and
// after, so the window can list and undo kept discards after a restart.
// The user's index is never written: every step runs git with a private index file, or on the
// work tree alone.

#include <cstdint>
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
// A file's state is "MODE ID" (its mode and blob id), or nothing when there is no file.
struct Saved {
  struct File {
    std::string path;                  // git's bytes, relative to the work tree
    std::optional<std::string> before; // the file that was thrown away
    std::optional<std::string> after;  // the file the discard left
    bool known = true;                 // false when the record lacks these states: never undone
  };
  std::string commit;
  std::vector<File> files;
};

// A discard as kept on kRef: what `restore` needs, with what the window shows of it.
struct Kept {
  Saved saved;
  std::string label;        // what was discarded, as the message line said it
  std::int64_t when = 0;    // seconds since the epoch
};

// The kept discards, newest first, at most `limit` of them; none when kRef does not exist.
Result<std::vector<Kept>> kept(const std::filesystem::path& workdir, std::size_t limit);

// The command that brings back `path` as the discard `commit` kept it, for the message line.
std::string restore_command(std::string_view commit, std::string_view path);

// Puts a tracked file back to its index content, or removes an untracked file or folder (only
// what git lists as untracked and not ignored in it). `path` is the entry's path as git printed it.
Result<Saved> discard_file(const std::filesystem::path& workdir, std::string_view path, ChangeKind kind,
                           std::string_view label);
// Applies `patch_text` (a diff from the index to the work tree, or some lines of one) in reverse to
// the work tree file `path`.
Result<Saved> discard_patch(const std::filesystem::path& workdir, std::string_view path, std::string_view patch_text,
                            std::string_view label);
// Puts the saved bytes and modes back, refusing when a file changed since the discard. The bytes
// are written as they were saved, never through the repository's filters or line-end settings.
Status restore(const std::filesystem::path& workdir, const Saved& saved);

}  // namespace varnel::discard
