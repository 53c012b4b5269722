#pragma once
// Throwaway repositories for tests, made with the git CLI in temporary directories.
// The process environment is pinned once (fixed author/committer identity and dates, no user or
// system configuration), so every commit id in a test is reproducible.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

// Pins the git environment of this process (idempotent). TestRepo calls it.
void pin_git_environment();

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program (looked up on PATH) without a shell, with `input` on its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                          std::string_view input = {});

// A directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestRepo {
 public:
  // `git init` (branch main) in a fresh temporary directory, or in `dir` when given.
  explicit TestRepo(bool bare = false);
  const std::filesystem::path& dir() const { return root_.path(); }

  // Runs git -C dir with the arguments; fails the current test when git fails.
  std::string git(std::initializer_list<std::string_view> args, std::string_view input = {});
  std::string git(const std::vector<std::string>& args, std::string_view input = {});
  // Same, but returns the whole result and never fails the test.
  CommandResult try_git(const std::vector<std::string>& args, std::string_view input = {});

  void write(const std::string& rel, std::string_view content);
  std::string read(const std::string& rel) const;
  void remove(const std::string& rel);
  // Writes the files, stages everything and commits; returns the new commit's full id.
  // Each commit advances the fixed date by one minute so that committer times order the walk.
  std::string commit(const std::string& message);
  std::string commit_files(const std::string& message,
                           std::initializer_list<std::pair<std::string, std::string>> files);
  std::string head();  // full id of HEAD

 private:
  TempDir root_;
  int tick_ = 0;
};

// The bytes of the blob `rev` names ("HEAD:path", ":path" for the index), or "" when there is
// none: a side without the file is empty.
std::string blob(TestRepo& repo, const std::string& rev);

// `s` without its trailing line ends (git's output of one value).
std::string chomp(std::string s);

// The non-empty lines of `text` (git's output of one value per line).
std::vector<std::string> lines(const std::string& text);

}  // namespace varnel::testing
