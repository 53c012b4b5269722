#pragma once
// Who last changed each line of a file: git's own blame, read from its porcelain output, so the
// answer follows renames and merges exactly as `git blame` does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/oid.h"
#include "core/result.h"

namespace varnel {

struct BlameCommit {
  Oid id;                  // all zeros for lines not committed yet
  std::string author;      // the author's name
  std::int64_t time = 0;   // author time, seconds since the epoch
  std::string date;        // author date "%Y-%m-%d" in its own offset; empty if unreadable
  std::string summary;
  std::string path;        // the file's name in that commit (differs before a rename)
  bool boundary = false;
  friend bool operator==(const BlameCommit&, const BlameCommit&) = default;
};

struct BlameLine {
  std::size_t commit = 0;     // index into Blame::commits
  std::uint32_t original = 0; // the line's number in that commit's version of the file
  // Where the line's bytes lie in Blame::text: decoded, without the newline (a CR stays).
  std::size_t start = 0;
  std::size_t size = 0;
  friend bool operator==(const BlameLine&, const BlameLine&) = default;
};

struct Blame {
  std::vector<BlameCommit> commits;  // in order of first appearance
  std::vector<BlameLine> lines;      // one per line of the file
  // Every line's text, one after the other: one buffer instead of an allocation per line.
  std::string text;
  std::string_view line_text(std::size_t line) const { return std::string_view(text).substr(lines[line].start, lines[line].size); }
  // Whether a line starts a new group (its commit differs from the line above).
  bool starts_group(std::size_t line) const { return line == 0 || lines[line].commit != lines[line - 1].commit; }
  friend bool operator==(const Blame&, const Blame&) = default;
};

namespace blame {

// Reads `git blame --porcelain` output piece by piece as git writes it, so the parsing is done
// when git is: a piece may end anywhere, even inside a line.
class Parser {
 public:
  void feed(std::string_view piece);
  // The blame once the output has ended; fails on output that does not have git's shape.
  Result<Blame> finish() &&;

 private:
  bool line(std::string_view line);  // false: malformed
  Blame b_;
  std::unordered_map<Oid, std::size_t, OidHash> index_;
  std::string partial_;  // a line cut by the end of a piece
  std::size_t current_ = 0;
  std::uint32_t original_ = 0;
  bool in_record_ = false;
  bool have_time_ = false;  // author time seen for the current commit; the date waits for its zone
  bool malformed_ = false;
};

// Parses `git blame --porcelain` output whole. Fails on output that does not have its shape.
Result<Blame> parse(std::string_view porcelain);

// Blames `path` (relative to the work tree) at commit `at`, or the work-tree file when absent,
// parsing git's output while git runs. Once `cancel` is set git is interrupted (and the result is
// an error).
Result<Blame> run(const std::filesystem::path& workdir, std::string_view path, const std::optional<Oid>& at,
                  const std::atomic<bool>* cancel = nullptr);

}  // namespace blame
}  // namespace varnel
