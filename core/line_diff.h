#pragma once
// A line diff that reproduces git's output byte for byte: the histogram algorithm (with git's
// fallback to the classic divide-and-conquer diff when a region has only very frequent lines in
// common), the compaction of change groups with the indent heuristic, and unified hunks.
// Pure functions on byte strings; nothing here knows about repositories.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/hunk.h"

namespace varnel::line_diff {

// The records of a file: each line up to and including its '\n'. The last record lacks the '\n'
// when the data does not end with one. Empty data has no records.
std::vector<std::string_view> split_lines(std::string_view data);

// Which lines of each side are changed (1) or kept (0), after the histogram diff and the
// compaction of both sides.
struct Marks {
  std::vector<std::uint8_t> old_changed;
  std::vector<std::uint8_t> new_changed;
};
Marks mark(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines);

// One edit: the changed lines [old_start, old_start + old_count) of the old side stand where
// the lines [new_start, new_start + new_count) of the new side stand. Zero-based.
struct Edit {
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  friend bool operator==(const Edit&, const Edit&) = default;
};
// The runs of marked lines, in file order: each run of changed lines on either side is one edit.
std::vector<Edit> edits(const Marks& marks);

struct HunkLine {
  LineKind kind = LineKind::Context;  // never NoNewline: a record keeps its missing '\n' as it is
  std::string_view bytes;  // the record, '\n' included when it has one
};

// One unified hunk. Starts are zero-based indexes of the first line on each side.
struct RawHunk {
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<HunkLine> lines;
};

// Joins edits into hunks the way git does: a gap of at most 2 * context unchanged lines keeps
// two edits in one hunk; each hunk has up to `context` lines before and after.
std::vector<RawHunk> hunks(const std::vector<std::string_view>& old_lines,
                           const std::vector<std::string_view>& new_lines, const std::vector<Edit>& edits,
                           std::size_t context = 3);

// The whole pipeline: split, mark, group and build hunks with 3 lines of context. The views in the
// result point into `old_data` and `new_data`.
std::vector<RawHunk> unified(std::string_view old_data, std::string_view new_data);

}  // namespace varnel::line_diff
