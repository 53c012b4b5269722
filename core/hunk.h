#pragma once
// Diff hunks, filled alike from git's diff text (working tree) and from our own blob diff (commits).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // The white space `text` lost at its end (not the line end): an edit that only adds or removes
  // trailing blanks is drawn with marks here, or its two lines would read the same.
  std::string trailing;
  friend bool operator==(const Line&, const Line&) = default;
};

// A line from its bytes after the marker (its line end, "\n" or "\r\n", is dropped), decoded.
Line line_of(LineKind kind, std::string_view bytes);

struct Hunk {
  std::string header;  // "@@ ... @@" without trailing white space, or "binary file"
  std::vector<Line> lines;
  // A complete one-hunk patch for `git apply --cached`: present only for hunks of tracked
  // working-tree files.
  std::optional<std::string> patch_text;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

}  // namespace varnel
