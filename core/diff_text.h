#pragma once
// Unified-diff text as git prints it for one file, cut into hunks. Pure text, no git run here.

#include <string_view>
#include <vector>

#include "core/hunk.h"

namespace varnel::worktree {

// Cuts unified-diff text of one file into hunks, each with its own one-hunk patch.
std::vector<Hunk> split_hunks(std::string_view text);

// Whether git's diff text for one file is its notice that the sides are binary.
bool is_binary_notice(std::string_view diff);

}  // namespace varnel::worktree
