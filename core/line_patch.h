#pragma once
// Patches that carry only some lines of a hunk: staging, unstaging or discarding single lines.

#include <cstddef>
#include <string>
#include <vector>

#include "core/hunk.h"
#include "core/result.h"

namespace varnel::worktree {

// Which way the patch will be applied: Forward to the side the diff started from (staging into
// the index), Reverse to the side it ended on (unstaging from the index, discarding from the
// work tree, both with git apply --reverse).
enum class Toward : std::uint8_t { Forward = 0, Reverse = 1 };

// A one-hunk patch made from `hunk.patch_text` that moves only the chosen lines (indices into
// `hunk.lines`; context and "no newline" lines in the choice are ignored). Lines left out stay as
// the target has them: applied Forward, an unchosen removed line becomes context and an unchosen
// added line is dropped; applied Reverse, the other way round. The counts of the "@@" line are
// recomputed. Fails when the hunk has no patch or no changed line was chosen.
Result<std::string> line_patch(const Hunk& hunk, const std::vector<std::size_t>& chosen, Toward toward);

}  // namespace varnel::worktree
