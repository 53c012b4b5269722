// POSIX child processes: posix_spawnp with an argument vector, three pipes, and one poll() loop
// that writes standard input while it drains standard output and standard error, and interrupts
// the child when asked to.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/fd.h"
#include "core/process.h"

extern char** environ;

namespace varnel::process {

namespace {

Error os_error(int code) { return Error(std::strerror(code)); }

// Moves a descriptor above the standard ones. If the parent runs with 0, 1 or 2 closed, a new
// pipe can land there, and the dup2 onto the child's standard streams would then clobber it.
int lift(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A pipe whose ends are both close-on-exec, so that no other child (ours or another thread's)
// inherits them; the spawn's dup2 gives the child its own copies without that flag.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  const int r = lift(fds[0]);
  if (r < 0) {
    const int e = errno;
    ::close(fds[1]);
    return e;
  }
  read_end = Fd(r);
  const int w = lift(fds[1]);
  if (w < 0) return errno;
  write_end = Fd(w);
  return 0;
}

// The inherited environment with the command's variables set on top.
std::vector<std::string> child_environment(const Command& command) {
  std::unordered_set<std::string> replaced;
  for (const auto& [name, value] : command.env) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (replaced.count(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

// Keeps SIGPIPE from killing this process while it writes to a child that may already have
// exited: the signal is blocked in this thread, a broken pipe shows up as EPIPE instead, and a
// SIGPIPE that the write raised is taken off the pending set before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Waits for the child, retrying when a signal interrupts the wait.
int reap(pid_t pid, int& status) {
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited < 0 ? errno : 0;
}

}  // namespace

Child::~Child() {
  if (pid_ < 0) return;
  // Dropped unpumped: a child still writing gets EPIPE and ends; one reading sees end-of-file.
  in_.close();
  out_.close();
  err_.close();
  int status = 0;
  (void)reap(pid_, status);
}

Result<Child> spawn(const Command& command) {
  if (command.argv.empty()) return os_error(EINVAL);
  // The operating system ends every argument at its first NUL byte: passing the rest silently
  // would make git act on a shorter message, path or name than the one it was given.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (const auto& a : command.argv) {
    if (has_nul(a)) return Error("cannot pass a NUL byte in an argument to " + command.argv[0]);
  }
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value) || name.empty() || name.find('=') != std::string::npos) {
      return Error("cannot set the environment variable \"" + name + "\" for " + command.argv[0]);
    }
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  const std::pair<Fd*, Fd*> pipes[] = {{&in_read, &in_write}, {&out_read, &out_write}, {&err_read, &err_write}};
  for (const auto& [r, w] : pipes) {
    if (const int e = make_pipe(*r, *w)) return os_error(e);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // The child starts with no blocked signals and the default SIGPIPE action, whatever this
  // thread's mask or the process's dispositions are.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);  // a cancel must reach it even where this process ignores SIGINT
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!command.env.empty()) {
    env_storage = child_environment(command);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  if (spawn_error != 0) return os_error(spawn_error);

  // The child holds its own copies now; the parent keeps only its ends.
  Child child;
  child.pid_ = pid;
  child.own_session_ = command.own_session;
  child.in_ = std::move(in_write);
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  child.input_ = command.input.value_or(std::string_view{});
  return child;
}

// The loop that feeds and drains one child; a friend of Child.
struct Pumping {
  Child& child;
  const Watch& watch;
  Exit exit{};
  int failure = 0;      // poll or read failed: the outputs are incomplete
  int write_error = 0;  // writing standard input failed (EPIPE included)
  // When the cancel was first acted on, and whether SIGTERM followed.
  std::optional<std::chrono::steady_clock::time_point> interrupted{};
  bool terminated = false;

  void send(int sig) const {
    // The whole session when the child leads one (its process group has the child's id).
    ::kill(child.own_session_ ? -child.pid_ : child.pid_, sig);
  }

  void check_cancel() {
    if (!watch.cancel || !watch.cancel->load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!interrupted) {
      interrupted = now;
      exit.cancelled = true;
      send(SIGINT);
    } else if (!terminated && now - *interrupted >= std::chrono::milliseconds(kTermGraceMs)) {
      terminated = true;
      send(SIGTERM);
    }
  }

  Result<Exit> finish() {
    if (child.pid_ < 0) return os_error(ECHILD);
    drain();
    // Whatever happened in there, our ends go away (a child still writing gets EPIPE and ends)
    // and the child is reaped, so no descriptor and no zombie outlives the pump.
    child.in_.close();
    child.out_.close();
    child.err_.close();
    int status = 0;
    int wait_error = 0;
    if (watch.cancel) {
      // A child can close its streams and still run: the cancel request keeps being honoured.
      // Most children close their streams as they exit, so the first looks come soon after
      // (a fixed pause would add its length to every short command).
      for (int pause = 1;; pause = std::min(pause * 2, kCancelCheckMs)) {
        const pid_t done = waitpid(child.pid_, &status, WNOHANG);
        if (done == child.pid_) break;
        if (done < 0 && errno != EINTR) {
          wait_error = errno;
          break;
        }
        check_cancel();
        poll(nullptr, 0, pause);
      }
    } else {
      wait_error = reap(child.pid_, status);
    }
    child.pid_ = -1;
    if (wait_error) return os_error(wait_error);
    if (failure) return os_error(failure);
    exit.code = exit_code(status);
    // A child that stopped reading and then failed has said why on its standard error; that text
    // is more useful than "Broken pipe". A child that succeeded without reading all of its input
    // did not see what it was given, which must not pass for success.
    if (write_error && !(write_error == EPIPE && exit.code != 0)) return os_error(write_error);
    return std::move(exit);
  }

  void drain() {
    std::string_view pending = child.input_;
    Fd& in_write = child.in_;
    Fd& out_read = child.out_;
    Fd& err_read = child.err_;
    if (pending.empty()) {
      in_write.close();
    } else {
      // Non-blocking, so that a write never waits for the child while its output piles up.
      fcntl(in_write.get(), F_SETFL, fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
    }
    std::optional<SigpipeGuard> guard;
    if (in_write.open()) guard.emplace();
    // Without a cancel request to look at, poll may sleep until a stream has something.
    const int timeout = watch.cancel ? kCancelCheckMs : -1;
    char buffer[65536];
    while (in_write.open() || out_read.open() || err_read.open()) {
      check_cancel();
      pollfd fds[3];
      Fd* owners[3];
      std::string* sinks[3];
      nfds_t n = 0;
      if (in_write.open()) {
        fds[n] = {in_write.get(), POLLOUT, 0};
        owners[n] = &in_write;
        sinks[n++] = nullptr;
      }
      if (out_read.open()) {
        fds[n] = {out_read.get(), POLLIN, 0};
        owners[n] = &out_read;
        sinks[n++] = &exit.out;
      }
      if (err_read.open()) {
        fds[n] = {err_read.get(), POLLIN, 0};
        owners[n] = &err_read;
        sinks[n++] = &exit.err;
      }
      if (poll(fds, n, timeout) < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        Fd& fd = *owners[i];
        if (!sinks[i]) {
          const ssize_t w = write(fd.get(), pending.data(), std::min<std::size_t>(pending.size(), sizeof buffer));
          if (w > 0) {
            pending.remove_prefix(static_cast<std::size_t>(w));
            if (pending.empty()) fd.close();  // the child sees the end of its input
          } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            write_error = errno;
            if (errno == EPIPE && guard) guard->raised();
            fd.close();
          }
          continue;
        }
        const ssize_t r = read(fd.get(), buffer, sizeof buffer);
        if (r > 0) {
          const std::string_view piece(buffer, static_cast<std::size_t>(r));
          if (sinks[i] == &exit.out && watch.on_output) {
            watch.on_output(piece);
            continue;
          }
          sinks[i]->append(piece);
          if (sinks[i] == &exit.err && watch.on_error) watch.on_error(piece);
        } else if (r == 0) {
          fd.close();
        } else if (errno != EINTR && errno != EAGAIN) {
          failure = errno;
          fd.close();
        }
      }
      if (failure) break;
    }
  }
};

Result<Exit> pump(Child& child, const Watch& watch) {
  Pumping p{child, watch};
  return p.finish();
}

Result<Exit> run(const Command& command) {
  auto child = spawn(command);
  if (!child) return child.error();
  return pump(*child);
}

}  // namespace varnel::process
