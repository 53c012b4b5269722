#pragma once
// The working-tree status shared by the git layer, the session and the interface.

#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// Which group a working-tree file is listed in.
enum class Side : std::uint8_t {
  Staged = 0,    // differs between HEAD and the index: "Staged for commit"
  Unstaged = 1,  // differs between the index and the work tree, or untracked: "Uncommitted changes"
  // Unmerged during a merge, rebase, cherry-pick, ...: "Conflicts". Such a path is listed here
  // only, never as staged or unstaged: staging or unstaging it would throw away git's record of
  // the conflict (the base, ours and theirs in the index).
  Conflicted = 2,
};

// What happened to a file. FileChange (commit diffs) uses only the first four.
enum class ChangeKind : std::uint8_t {
  Added = 0,
  Deleted = 1,
  Modified = 2,
  Renamed = 3,
  Untracked = 4,
  Conflicted = 5,
};

// One file of the status.
struct Entry {
  std::string label;  // the path, or "old → new" for a rename or copy
  std::string path;   // relative to the work tree; what every git command receives
  ChangeKind kind = ChangeKind::Modified;
  // For a conflicted path, git's words for how the sides differ ("both modified", "deleted by
  // them", ...); empty otherwise.
  std::string conflict;
  // For a rename or copy, the path it came from (git names both when it is staged or unstaged
  // as a whole); empty otherwise.
  std::string old_path;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The sorted status lists, one per side.
struct Changes {
  std::vector<Entry> staged;
  std::vector<Entry> unstaged;
  std::vector<Entry> conflicts;
  const std::vector<Entry>& of(Side s) const {
    return s == Side::Staged ? staged : s == Side::Unstaged ? unstaged : conflicts;
  }
  friend bool operator==(const Changes&, const Changes&) = default;
};

}  // namespace varnel
