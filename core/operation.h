#pragma once
// An operation git has in progress in the work tree (a merge, a rebase, a cherry-pick, a revert,
// patches being applied, a bisection), read from the files git keeps for it in the repository, and
// the commands that go on with it or end it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

struct git_repository;

namespace varnel {

enum class OperationKind : std::uint8_t { Merge = 0, Rebase = 1, CherryPick = 2, Revert = 3, Am = 4, Bisect = 5 };
enum class OperationStep : std::uint8_t { Continue = 0, Abort = 1, Skip = 2 };

struct Operation {
  OperationKind kind = OperationKind::Merge;
  // What is going on, e.g. "Merging feature into main", "Rebasing 3/7 onto a1b2c3d4".
  std::string text;
  // The commit message git prepared (MERGE_MSG, without its comment lines), or empty.
  std::string prepared_message;
  friend bool operator==(const Operation&, const Operation&) = default;
};

namespace operation {

// The operation in progress, or nothing.
std::optional<Operation> read(git_repository* repo);
// Whether git offers the step for this kind (a bisection can only be ended; only sequences of
// commits can skip one).
bool offers(OperationKind kind, OperationStep step);
// Runs the step through git (git merge --continue, git rebase --abort, git bisect reset, ...),
// with GIT_EDITOR=true wherever git would open an editor, so it takes the message it prepared.
// Gives the last line git printed, or the error.
Result<std::string> run(const std::filesystem::path& workdir, OperationKind kind, OperationStep step);

}  // namespace operation
}  // namespace varnel
