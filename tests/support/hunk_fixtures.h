#pragma once
// The working-tree fixtures shared by the hunk, line and discard suites: files changed in the ways
// git's diff and apply treat specially (no final newline, CRLF, trailing white space, a staged
// rename, bytes that are not UTF-8, a partly staged file, an intent-to-add entry, a hostile name),
// and the helpers that compare the index and the work tree with what git says.

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/change.h"
#include "core/hunk.h"
#include "core/line_patch.h"
#include "tests/support/repo.h"

namespace varnel::testing::hunks {

std::string file_bytes(const std::filesystem::path& p);
// Every file of the work tree outside .git, with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);
// "mode id" of the path in the index (stage 0) or in HEAD, or "" when it is not there.
std::string index_entry(TestRepo& repo, const std::string& path);
std::string head_entry(TestRepo& repo, const std::string& path);
// The whole index listing except `path`.
std::string other_entries(TestRepo& repo, const std::string& path);
// What `git add` of the file makes of the index entry; the index itself is put back afterwards.
std::string entry_after_git_add(TestRepo& repo, const std::string& path);
const Entry* find_entry(const Changes& changes, Side side, const std::string& path);
// The hunks of `path` on `side`, from a fresh status, as the session loads them.
std::vector<Hunk> hunks_of(TestRepo& repo, Side side, const std::string& path);
// The hunks that have added or removed lines to choose from: a mode change is shown as a hunk of
// its own with none.
std::vector<Hunk> line_hunks(std::vector<Hunk> hunks);

std::string numbered(int from, int to, const std::string& eol = "\n");
std::string replace_line(std::string text, const std::string& old_line, const std::string& new_line);

struct Scenario {
  const char* name;
  std::string path;    // the file whose hunks are staged
  int min_hunks;       // the change really is cut into at least this many hunks
  // Makes the commit, then the working-tree (and possibly index) changes.
  std::function<void(TestRepo&)> setup;
};
std::vector<Scenario> scenarios();

// The oracle of line staging, computed from the two sides' texts rather than from a patch.
// Lines keep their line ends; a last line without one is a line too.
std::vector<std::string> split_lines(const std::string& text);
// `old_text` and `new_text` are the two sides of the diff the hunk came from. Forward: the old
// side with the chosen changes made; Reverse: the new side with the chosen changes taken back.
// A line that ended the file without a line end and now has a line after it gets "\n".
std::string expected_text(const std::string& old_text, const std::string& new_text, const Hunk& hunk,
                          const std::vector<std::size_t>& chosen, worktree::Toward toward);
// The indices of the hunk's added and removed lines, and a random non-empty subset of them.
std::vector<std::size_t> change_lines(const Hunk& h);
std::vector<std::size_t> random_choice(const Hunk& h, std::mt19937& rng);

}  // namespace varnel::testing::hunks
