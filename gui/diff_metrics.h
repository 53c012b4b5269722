#pragma once
// What the clipped diff view needs to know about a file before it lays out any line: its widest
// row and where each hunk starts. The texts measured here are the texts the view draws (a line's
// prefix and text, a hunk row's buttons and header), so the two never disagree.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/change.h"
#include "core/hunk.h"
#include "core/session.h"

namespace varnel {

// The drawn text of a diff line: its prefix, then its text.
void line_text(const Line& line, std::string& out);

// The buttons of a hunk's header row: for the whole hunk, or for its chosen lines.
struct HunkButtons {
  const char* stage;
  const char* discard;  // nothing on the Staged side
};
HunkButtons hunk_buttons(Side side, bool lines);

// The clipped layout of one file: its widest row and, per hunk, how many rows (header and lines)
// come before it. Every spacer that stands in for rows out of view is as wide as the widest row of
// the whole file, so the view's extent is exactly that of a full layout.
struct FileMetrics {
  float width = 0.0f;
  std::vector<std::size_t> rows_before;  // one per hunk, and the total at the end
};

// The metrics of `diff` in the current font; `side` is the working-tree side whose hunk rows carry
// buttons (none for a commit's file). Large files are measured once and kept across frames (see
// diff_metrics.cpp); the reference is valid until the next call.
const FileMetrics& file_metrics(const FileDiff& diff, std::optional<Side> side);

}  // namespace varnel
