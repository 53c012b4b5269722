/*
 * Runs git and other programs for tests and manages the directories they work in. run_command
 * spawns a program with its standard streams sent to files in a throwaway TempDir, waits, and
 * reads the files back; TestRepo wraps it as git -C on its own directory. pin_git_environment,
 * called by each TestRepo before its first git command, fixes identity, dates, locale and
 * configuration through the process environment, and commit moves the dates forward per repository
 * so ids repeat from run to run. blob, chomp and lines read git's output.
 */
#include "tests/support/repo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

// Passed to posix_spawnp so each child sees the variables pin_git_environment set with setenv.
extern char** environ;

namespace varnel::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::int64_t kBaseTime = 1700000000;  // 2023-11-14, fixed for reproducible ids

// "@<seconds> +0000" is git's raw date form; both dates go into a commit, so equal dates and
// contents give equal ids.
void set_dates(std::int64_t t) {
  const std::string d = "@" + std::to_string(t) + " +0000";
  setenv("GIT_AUTHOR_DATE", d.c_str(), 1);
  setenv("GIT_COMMITTER_DATE", d.c_str(), 1);
}

}  // namespace

void pin_git_environment() {
  // call_once runs the setup once per process even when TestRepos are made on several threads;
  // later calls return at once.
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives for the whole process and is removed when it exits: every test binary of a ctest
    // run is a process of its own, and a home left behind by each piled up in the temp directory.
    static const TempDir home;
    // HOME and XDG_CONFIG_HOME point into a fresh directory and GIT_CONFIG_NOSYSTEM drops the
    // system file, so git reads only the .gitconfig written below.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Ann Author", 1);
    setenv("GIT_AUTHOR_EMAIL", "ann@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Ann Author", 1);
    setenv("GIT_COMMITTER_EMAIL", "ann@example.com", 1);
    // The C locale keeps git's messages unlocalized, so tests can match them.
    setenv("LC_ALL", "C", 1);
    setenv("LANGUAGE", "C", 1);
    // Any of these inherited from the caller would take precedence over the repository that -C
    // names.
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("GIT_INDEX_FILE");
    set_dates(kBaseTime);
    // defaultBranch makes init create main, autocrlf=false keeps CRLF bytes as written, and the
    // other two keep commits free of advice and signing.
    std::ofstream cfg(home.path() / ".gitconfig");
    cfg << "[init]\n\tdefaultBranch = main\n[core]\n\tautocrlf = false\n[advice]\n\tdetachedHead = false\n"
        << "[commit]\n\tgpgsign = false\n";
  });
}

// Files rather than pipes carry the streams, so a child with much output cannot block on a full
// pipe while the parent waits; io and its three files go away on return.
CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view input) {
  TempDir io;
  const fs::path in_path = io.path() / "in", out_path = io.path() / "out", err_path = io.path() / "err";
  {
    std::ofstream f(in_path, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An empty cwd keeps the caller's working directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  CommandResult r;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A program that cannot start leaves exit_code at -1, with a message in err and no output.
  if (rc != 0) {
    r.err = "cannot start " + argv[0];
    return r;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "varnel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the directory; a failure throws, so a
  // constructed TempDir always has one.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers (git's object files) removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

TestRepo::TestRepo(bool bare) {
  // root_ is built before this body, so the directory exists; the environment is pinned before the
  // first git command.
  pin_git_environment();
  if (bare)
    git({"init", "--quiet", "--bare"});
  else
    git({"init", "--quiet"});
}

CommandResult TestRepo::try_git(const std::vector<std::string>& args, std::string_view input) {
  // -C selects the repository, so run_command gets no working directory.
  std::vector<std::string> argv{"git", "-C", dir().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, input);
}

std::string TestRepo::git(const std::vector<std::string>& args, std::string_view input) {
  auto r = try_git(args, input);
  // ADD_FAILURE records a non-fatal failure and the test goes on with whatever git printed.
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "git" << cmd << " failed (" << r.exit_code << "): " << r.err;
  }
  return r.out;
}

std::string TestRepo::git(std::initializer_list<std::string_view> args, std::string_view input) {
  return git(std::vector<std::string>(args.begin(), args.end()), input);
}

void TestRepo::write(const std::string& rel, std::string_view content) {
  const fs::path p = dir() / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TestRepo::read(const std::string& rel) const { return slurp(dir() / rel); }

void TestRepo::remove(const std::string& rel) { fs::remove_all(dir() / rel); }

std::string TestRepo::commit(const std::string& message) {
  // tick_ belongs to this repository, so its first commit is dated kBaseTime + 60, the second +
  // 120, and repositories built alike get equal ids. add -A stages deletions too, and
  // --allow-empty lets a commit with no change succeed.
  set_dates(kBaseTime + 60 * ++tick_);
  git({"add", "-A"});
  git({"commit", "--quiet", "--allow-empty", "-m", message});
  return head();
}

std::string TestRepo::commit_files(const std::string& message,
                                   std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [path, content] : files) write(path, content);
  return commit(message);
}

std::string TestRepo::head() {
  std::string h = git({"rev-parse", "HEAD"});
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

std::string blob(TestRepo& repo, const std::string& rev) {
  // try_git keeps a missing path from failing the test; any git error gives "".
  const auto r = repo.try_git({"cat-file", "blob", rev});
  return r.exit_code == 0 ? r.out : "";
}

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline splits on '\n' only, so a CR stays on its line; empty lines are dropped, e.g. "a\n\nb"
  // gives {"a", "b"}.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace varnel::testing

// libgit2 1.5, built against the system's PCRE2, leaks the match data of every configuration
// entry it tests while checking the extensions of a repository of format version 1 (a partial
// clone, a sparse checkout with per-worktree configuration): once per opened repository, and the
// library's own. Everything allocated by our code stays fully checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }
