#pragma once
// Diff hunks, filled alike from git's diff text (working tree) and from our own blob diff (commits).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

enum class LineKind : std::uint8_t {
  Context = 0,
  Added = 1,
  Removed = 2,
  NoNewline = 3,  // git's "\ No newline at end of file"; only the working-tree diff makes it
};

struct Line {
  LineKind kind = LineKind::Context;
  std::string text;  // without the marker character and without trailing white space
  friend bool operator==(const Line&, const Line&) = default;
};

struct Hunk {
  std::string header;  // "@@ ... @@" without trailing white space, or "binary file"
  std::vector<Line> lines;
  // A complete one-hunk patch for `git apply --cached`: present only for hunks of tracked
  // working-tree files.
  std::optional<std::string> patch_text;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

}  // namespace varnel
