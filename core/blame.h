#pragma once
// Who last changed each line of a file: git's own blame, read from its porcelain output, so the
// answer follows renames and merges exactly as `git blame` does.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  std::string text;           // the line's bytes, decoded, without its newline (a CR stays)
  friend bool operator==(const BlameLine&, const BlameLine&) = default;
};

struct Blame {
  std::vector<BlameCommit> commits;  // in order of first appearance
  std::vector<BlameLine> lines;      // one per line of the file
  // Whether a line starts a new group (its commit differs from the line above).
  bool starts_group(std::size_t line) const { return line == 0 || lines[line].commit != lines[line - 1].commit; }
};

namespace blame {

// Parses `git blame --porcelain` output. Fails on output that does not have its shape.
Result<Blame> parse(std::string_view porcelain);

// Blames `path` (relative to the work tree) at commit `at`, or the work-tree file when absent.
Result<Blame> run(const std::filesystem::path& workdir, std::string_view path, const std::optional<Oid>& at);

}  // namespace blame
}  // namespace varnel
