#pragma once
// The working tree through git: the status listing, working-tree diffs cut into hunks, one-hunk
// patches applied to the index, and the whole-file and commit commands. Reading git's output and
// mapping decoded paths back to git's bytes have their own headers, included here for callers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change.h"
#include "core/diff_text.h"
#include "core/hunk.h"
#include "core/path_bytes.h"
#include "core/porcelain.h"
#include "core/result.h"

struct git_repository;

namespace varnel::worktree {

// git status --porcelain=v1 -z -- LIMIT...; the decoded output, unchanged.
// `optional_locks` false runs it with GIT_OPTIONAL_LOCKS=0 (the periodic poll), so that a status
// running beside the user's own git never holds the index lock.
Result<std::string> raw_status(const std::filesystem::path& workdir, const std::vector<std::string>& limit,
                               bool optional_locks = true);
// The work-tree directory, or nothing for a bare repository.
std::optional<std::filesystem::path> workdir_of(git_repository* repo);

// The hunks of one status entry on the given side (git diff [--cached] / --no-index for untracked).
Result<std::vector<Hunk>> patch(const std::filesystem::path& workdir, const Entry& entry, Side side);
// git apply --cached [--reverse for Staged] - with the patch on standard input.
Status apply_hunk(const std::filesystem::path& workdir, std::string_view patch_text, Side side);
Status stage_file(const std::filesystem::path& workdir, std::string_view path);    // git add -- PATH
// git reset --quiet -- PATH [OLD_PATH]: a staged rename is unstaged with the path it came from.
Status unstage_file(const std::filesystem::path& workdir, std::string_view path, std::string_view old_path = {});
// git commit [--amend] -m MESSAGE; an amend with nothing staged only rewords the last commit.
Result<std::string> commit(const std::filesystem::path& workdir, std::string_view message, bool amend = false);

// Resolving a conflicted path. Each is an explicit choice of the user; nothing else in the
// program touches an unmerged path's index entries.
// git add -- PATH: the file as it is in the work tree becomes the resolution.
Status mark_resolved(const std::filesystem::path& workdir, std::string_view path);
// Our (`ours`) or their side becomes the resolution: git checkout --ours/--theirs -- PATH, then
// git add; when that side deleted the path, git rm -- PATH.
Status take_side(const std::filesystem::path& workdir, std::string_view path, bool ours);
// Whether the work-tree file still holds a line of git's conflict markers ("<<<<<<<" or
// ">>>>>>>" at the start of a line). A file that cannot be read has none.
bool has_conflict_markers(const std::filesystem::path& workdir, std::string_view path);

}  // namespace varnel::worktree
