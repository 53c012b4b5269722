// The git runner and the process layer under it, driven through real git. Shell aliases
// ("git -c alias.x='!...' x") give a git child with any output, exit status or input handling.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/git.h"
#include "core/process.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestRepo;

// Arguments that make git run `script` through its alias mechanism (sh -c), followed by `extra`.
std::vector<std::string> alias(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-c", "alias.probe=!" + script, "probe"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Sets PATH for the lifetime of the object, then puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      setenv("PATH", old_->c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

int open_descriptors() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++count;
  }
  return count;
}

TEST(GitRun, SuccessKeepsOutputUntrimmedAndDecodesInvalidBytes) {
  TestRepo repo;
  auto out = git::run(repo.dir(), alias("printf '  caf\\351\\n\\n'"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "  caf\xEF\xBF\xBD\n\n");

  // execute hands back the raw bytes, untouched.
  auto raw = git::execute(repo.dir(), alias("printf '  caf\\351\\n'; printf 'warn' >&2"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->exit_code, 0);
  EXPECT_EQ(raw->out, "  caf\xE9\n");
  EXPECT_EQ(raw->err, "warn");

  // A real command: the same bytes as git prints them by hand.
  repo.commit_files("first", {{"a.txt", "a\n"}});
  auto log = git::run(repo.dir(), {"log", "--format=%H %s"});
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, repo.head() + " first\n");
}

TEST(GitRun, FailureIsGitsStandardErrorTrimmed) {
  TestRepo repo;
  struct Case {
    const char* script;
    std::string text;
  };
  const Case cases[] = {
      {"printf '  boom  \\n' >&2; exit 3", "boom"},
      {"printf 'out is dropped'; exit 1", ""},
      {"exit 1", ""},
      {"printf '\\302\\240\\343\\200\\200two\\nlines\\t\\r\\n\\n' >&2; exit 2", "two\nlines"},
      {"printf 'bad \\377 byte\\n' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto out = git::run(repo.dir(), alias(c.script));
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().text(), c.text) << c.script;
  }

  // git's own message, exactly as git prints it by hand minus surrounding white space.
  auto by_hand = repo.try_git({"rev-parse", "--verify", "no-such-ref"});
  auto mine = git::run(repo.dir(), {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(mine);
  EXPECT_NE(by_hand.exit_code, 0);
  EXPECT_EQ(by_hand.err, "fatal: Needed a single revision\n");
  EXPECT_EQ(mine.error().text(), "fatal: Needed a single revision");

  git::Output output{1, "ignored", " \tmessage\n"};
  EXPECT_EQ(git::failure(output).text(), "message");
}

TEST(GitRun, EveryArgumentReachesGitAsOneArgument) {
  TestRepo repo;
  const std::vector<std::string> hostile{"$(touch pwned)", "a b", "-n", "--", "'\"", "semi;colon", "new\nline",
                                         "`touch pwned`", "日本語", ""};
  // The alias prints each of its arguments followed by a NUL byte.
  auto out = git::execute(repo.dir(), alias("printf '%s\\0'", hostile));
  ASSERT_TRUE(out);
  std::string expected;
  for (const auto& a : hostile) expected += a + '\0';
  EXPECT_EQ(out->out, expected);
  EXPECT_FALSE(fs::exists(repo.dir() / "pwned"));
}

TEST(GitRun, SignalEndsChildWith128PlusSignal) {
  TestRepo repo;
  auto out = git::execute(repo.dir(), alias("kill -9 $$"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 128 + SIGKILL);
}

TEST(GitRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  TestRepo repo;
  constexpr std::size_t kSize = 3 << 20;  // well past any pipe buffer
  const std::string n = std::to_string(kSize);
  // Each order fills one stream while the other is still open: a reader that drained one stream
  // to its end before the other would wait forever.
  for (const std::string& script : {"head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o",
                                   "head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n + " /dev/zero | tr '\\0' e >&2"}) {
    auto out = git::execute(repo.dir(), alias(script));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->out, std::string(kSize, 'o'));
    EXPECT_EQ(out->err, std::string(kSize, 'e'));
  }
}

TEST(GitRun, LargeInputIsWrittenWhileOutputIsDrained) {
  TestRepo repo;
  std::string input;
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + " \xE9\r\n";
  git::Options options;
  options.input = input;
  // cat writes back while we are still writing: both pipes are full at once.
  auto out = git::execute(repo.dir(), alias("cat; cat /dev/null >&2"), options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, input);
  auto err = git::execute(repo.dir(), alias("cat >&2"), options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->err, input);

  // Without input the child reads end-of-file at once (an inherited terminal would hang here).
  auto empty = git::execute(repo.dir(), alias("cat"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
  git::Options blank;
  blank.input = std::string_view{};
  auto blank_out = git::execute(repo.dir(), alias("cat"), blank);
  ASSERT_TRUE(blank_out);
  EXPECT_EQ(blank_out->out, "");
}

TEST(GitRun, ChildThatStopsReadingIsNeitherFatalNorASuccess) {
  TestRepo repo;
  const std::string input(4 << 20, 'x');
  git::Options options;
  options.input = input;
  // It failed and said why: git's text wins over the broken pipe.
  auto failed = git::run(repo.dir(), alias("printf 'gave up' >&2; exit 5"), options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gave up");
  // It "succeeded" without reading what it was given: not a success.
  auto unread = git::execute(repo.dir(), alias("exit 0"), options);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), std::strerror(EPIPE));
  // This process survived both (SIGPIPE was not delivered) and nothing is left pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(GitRun, EnvironmentIsSetForTheChildOnly) {
  TestRepo repo;
  setenv("VARNEL_PROBE_B", "parent", 1);
  unsetenv("VARNEL_PROBE_A");
  git::Options options;
  options.env = {{"VARNEL_PROBE_A", "child a"}, {"VARNEL_PROBE_B", "child b"}};
  auto out = git::run(repo.dir(), alias("printf '%s|%s|%s' \"$VARNEL_PROBE_A\" \"$VARNEL_PROBE_B\" \"$GIT_AUTHOR_NAME\""),
                      options);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "child a|child b|Ann Author");  // the rest is inherited
  EXPECT_EQ(std::getenv("VARNEL_PROBE_A"), nullptr);
  EXPECT_STREQ(std::getenv("VARNEL_PROBE_B"), "parent");
  unsetenv("VARNEL_PROBE_B");
}

TEST(GitRun, SpawnFailureIsTheOperatingSystemsMessage) {
  TestRepo repo;
  TempDir bin;
  {
    ScopedPath path(bin.path().string());
    auto out = git::run(repo.dir(), {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "No such file or directory");
    git::Options options;
    options.input = "some input";
    auto with_input = git::execute(repo.dir(), {"apply", "--cached", "-"}, options);
    ASSERT_FALSE(with_input);
    EXPECT_EQ(with_input.error().text(), "No such file or directory");
  }
  // A "git" that is there but cannot be executed.
  {
    std::ofstream(bin.path() / "git") << "#!/bin/sh\n";
    fs::permissions(bin.path() / "git", fs::perms::owner_read | fs::perms::owner_write);
    ScopedPath path(bin.path().string());
    auto out = git::run(repo.dir(), {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), std::strerror(EACCES));
  }
  EXPECT_TRUE(git::run(repo.dir(), {"status"})) << "PATH restored";
  EXPECT_FALSE(process::run({}));
}

TEST(GitRun, NulBytesAreRefusedNotTruncated) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "b\n");
  repo.git({"add", "a.txt"});
  const std::string head = repo.head();
  // "msg\0 --amend" must not become the message "msg"; nothing is committed.
  auto out = git::run(repo.dir(), {"commit", "-m", std::string("msg\0tail", 8)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "cannot pass a NUL byte in an argument to git");
  EXPECT_EQ(repo.head(), head);
  git::Options options;
  options.env = {{"A=B", "x"}};
  EXPECT_FALSE(git::run(repo.dir(), {"status"}, options));
}

TEST(GitRun, NoDescriptorOrChildOutlivesACall) {
  TestRepo repo;
  TempDir empty_bin;
  const int before = open_descriptors();
  const std::string input(200000, 'y');
  git::Options options;
  options.input = input;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(git::run(repo.dir(), {"status"}));
    EXPECT_FALSE(git::run(repo.dir(), alias("exit 1")));
    EXPECT_TRUE(git::execute(repo.dir(), alias("cat"), options));
    EXPECT_FALSE(git::execute(repo.dir(), alias("exit 0"), options));
    ScopedPath path(empty_bin.path().string());
    EXPECT_FALSE(git::run(repo.dir(), {"status"}));
  }
  EXPECT_EQ(open_descriptors(), before);
  // Every child was reaped: there is nothing left to wait for.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The child sees its three standard streams and whatever this process itself lets children
  // inherit, none of our pipe ends.
  std::set<int> expected{0, 1, 2};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  int listing = 3;  // ls holds the directory it lists open on the lowest free descriptor
  while (expected.count(listing)) ++listing;
  expected.insert(listing);
  auto fds = git::run(repo.dir(), alias("ls /proc/self/fd"));
  ASSERT_TRUE(fds);
  std::set<int> seen;
  std::istringstream lines(*fds);
  for (std::string fd; std::getline(lines, fd);) seen.insert(std::stoi(fd));
  EXPECT_EQ(seen, expected);
}

volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) { g_alarms = g_alarms + 1; }

TEST(GitRun, InterruptedSystemCallsAreRetried) {
  TestRepo repo;
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll, read, write and waitpid all see EINTR
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  itimerval timer{{0, 500}, {0, 500}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const std::string input(1 << 20, 'z');
  git::Options options;
  options.input = input;
  auto echoed = git::execute(repo.dir(), alias("sleep 0.2; cat"), options);
  auto waited = git::run(repo.dir(), alias("sleep 0.2; printf done"));

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);

  EXPECT_GT(g_alarms, 10);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->out, input);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(*waited, "done");
}

TEST(ProcessPump, StandardErrorArrivesWhileTheChildRuns) {
  // The child writes a progress line, pauses, then ends: its first piece must reach the callback
  // while it pauses, not when it has ended.
  process::Command command;
  command.argv = {"sh", "-c", "printf 'Receiving objects:  50%% (1/2)\\r' >&2; sleep 0.3; printf 'done\\n' >&2"};
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  std::vector<std::string> pieces;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_at{};
  process::Watch watch;
  watch.on_error = [&](std::string_view piece) {
    if (pieces.empty()) first_at = std::chrono::steady_clock::now() - started;
    pieces.emplace_back(piece);
  };
  auto exit = process::pump(*child, watch);
  const auto total = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(exit) << exit.error().text();
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front(), "Receiving objects:  50% (1/2)\r");
  EXPECT_LT(first_at + std::chrono::milliseconds(200), total) << "the first piece came before the end";
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, exit->err);
  EXPECT_EQ(exit->err, "Receiving objects:  50% (1/2)\rdone\n");
  EXPECT_FALSE(exit->cancelled);
}

TEST(ProcessPump, CancelInterruptsAndWaitsForTheChildToClean) {
  struct Case {
    bool own_session;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.own_session ? "own session" : "same session");
    // The child cleans up on SIGINT (as git removes its lock files) and says so; pump must wait
    // for that and keep what it wrote.
    std::atomic<bool> cancel{false};
    process::Command command;
    command.own_session = c.own_session;
    command.argv = {"sh", "-c",
                    "trap 'echo cleaned >&2; exit 7' INT; echo ready >&2; while :; do sleep 0.05; done"};
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().text();
    process::Watch watch;
    watch.cancel = &cancel;
    watch.on_error = [&](std::string_view piece) {
      if (piece.find("ready") != std::string_view::npos) cancel = true;
    };
    auto exit = process::pump(*child, watch);
    ASSERT_TRUE(exit) << exit.error().text();
    EXPECT_TRUE(exit->cancelled);
    EXPECT_EQ(exit->code, 7);
    EXPECT_EQ(exit->err, "ready\ncleaned\n");
  }
  // A child that closed its streams and goes on running is still interrupted.
  {
    std::atomic<bool> cancel{false};
    process::Command command;
    command.own_session = true;
    command.argv = {"sh", "-c", "exec >&- 2>&-; trap 'exit 9' INT; while :; do sleep 0.05; done"};
    auto child = process::spawn(command);
    ASSERT_TRUE(child);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    process::Watch watch;
    watch.cancel = &cancel;
    auto exit = process::pump(*child, watch);
    later.join();
    ASSERT_TRUE(exit) << exit.error().text();
    EXPECT_TRUE(exit->cancelled);
    EXPECT_EQ(exit->code, 9);
  }
  // Without a cancel request nothing is interrupted.
  std::atomic<bool> never{false};
  process::Command quick;
  quick.argv = {"sh", "-c", "sleep 0.1; exit 3"};
  auto child = process::spawn(quick);
  ASSERT_TRUE(child);
  process::Watch watch;
  watch.cancel = &never;
  auto exit = process::pump(*child, watch);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  EXPECT_FALSE(exit->cancelled);
}

TEST(ProcessSpawn, OwnSessionHasNoTerminalAndLeadsItsGroup) {
  // Field 6 of /proc/PID/stat is the session, 7 the controlling terminal (0: none).
  process::Command command;
  command.own_session = true;
  command.argv = {"sh", "-c", "cut -d' ' -f6,7 /proc/$$/stat"};
  auto child = process::spawn(command);
  ASSERT_TRUE(child);
  const int pid = child->pid();
  auto exit = process::pump(*child);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, std::to_string(pid) + " 0\n");
  // A child dropped without being pumped is still reaped.
  {
    process::Command idle;
    idle.argv = {"cat"};
    auto dropped = process::spawn(idle);
    ASSERT_TRUE(dropped);
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace varnel
