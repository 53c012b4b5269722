#pragma once
// Starting one child process with captured standard streams. This is the only platform-specific
// piece of the git layer: process_posix.cpp implements it with posix_spawnp, pipes and poll();
// another system gets its own process_<system>.cpp behind the same declaration.
//
// Two steps: `spawn` starts the child, `pump` feeds and drains it until it ends and reaps it.
// `run` is both at once. Any thread may call these; one Child is pumped by one thread.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace varnel::process {

struct Command {
  // argv[0] is looked up on the executable search path; every element is one argument, no shell.
  std::vector<std::string> argv;
  // Written whole to the child's standard input, which is then closed. Without it the child's
  // standard input is empty and closed from the start.
  std::optional<std::string_view> input;
  // Set (or replaced) in the child's environment only, on top of the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Starts the child in a session of its own, without a controlling terminal: nothing it starts
  // (ssh, a credential helper) can open the terminal this program was started from and wait there
  // for an answer nobody sees, and a cancel reaches every process of the command, as Ctrl+C does.
  bool own_session = false;
};

struct Exit {
  int code = 0;  // the exit status, or 128 + the signal number when a signal ended the child
  std::string out;
  std::string err;
  bool cancelled = false;  // the cancel request was seen and the child was interrupted
};

// A started child: its process id and this process's ends of its standard streams. Only `pump`
// ends it; a Child dropped without being pumped has its pipes closed and is waited for.
class Child {
 public:
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        own_session_(other.own_session_),
        in_(std::move(other.in_)),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)),
        input_(other.input_) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();
  int pid() const { return pid_; }

 private:
  friend Result<Child> spawn(const Command& command);
  friend struct Pumping;
  Child() = default;
  int pid_ = -1;  // -1 once waited for
  bool own_session_ = false;
  Fd in_, out_, err_;
  std::string_view input_;
};

// Starts the command. Its `input` is read while the child is pumped: it must outlive `pump`.
// Fails when the child cannot be started, with the operating system's message as the error text.
Result<Child> spawn(const Command& command);

struct Watch {
  // Each piece of standard error as it arrives, on the pumping thread (git writes its progress
  // there, lines ended by carriage returns). Everything still ends up in Exit::err as well.
  std::function<void(std::string_view)> on_error;
  // Each piece of standard output as it arrives, on the pumping thread, for a reader that parses
  // while the child still runs. When set, the pieces go here only: Exit::out stays empty, so a
  // large output is never held twice.
  std::function<void(std::string_view)> on_output;
  // Looked at every kCancelCheckMs while pumping. Once it is true the child is sent SIGINT (its
  // whole session when it has one), as Ctrl+C in a terminal would: git then removes its lock files
  // and exits. One that is still running kTermGraceMs later gets SIGTERM, on which git cleans up
  // the same way. It is never sent SIGKILL, which would leave its locks behind: a child that
  // ignores both is still waited for, and pump returns only when it has ended.
  const std::atomic<bool>* cancel = nullptr;
  // Told the child's process id once it is started, before it is pumped (git::execute).
  std::function<void(int pid)> on_start;
};
inline constexpr int kCancelCheckMs = 50;
inline constexpr int kTermGraceMs = 10000;

// Writes the child's standard input while it drains standard output and standard error together,
// so no stream can fill up and stall the child whatever the sizes, then waits for the child. The
// child is always waited for before this returns. Fails only when the child cannot be waited for
// (or its streams not read), with the operating system's message as the error text.
Result<Exit> pump(Child& child, const Watch& watch = {});

// Runs the command to its end, draining standard output and standard error together while
// standard input is written, so no stream can fill up and stall the child whatever the sizes.
// The child is always waited for before this returns. Fails only when the child cannot be
// started or waited for, with the operating system's message as the error text.
Result<Exit> run(const Command& command);

}  // namespace varnel::process
