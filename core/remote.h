#pragma once
// Fetch, pull and push through the git program, with its progress as it runs, a way to interrupt
// it, and credentials asked for through whatever the caller passes in (see askpass.h).
//
// Each operation takes everything it needs as arguments and touches no shared state, so it may run
// on any thread; the progress callback is called on that thread. Each blocks until git has ended
// and gives the text for the message line: git's own words, without its progress lines. A failure
// is git's message (or "... cancelled"); either way git may have changed references, so the caller
// reloads after every run.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/askpass.h"
#include "core/result.h"

namespace varnel::remote {

// One line of git's progress: "Receiving objects:  45% (1234/2742), 1.20 MiB | 2.00 MiB/s".
struct Progress {
  std::string phase;                // "Receiving objects"; "remote: Counting objects" from the far side
  std::optional<double> fraction;   // 0 to 1, when git counts toward a known total
  std::string line;                 // the whole line, trimmed, for the status line
  friend bool operator==(const Progress&, const Progress&) = default;
};

// The progress in one line of git's standard error, or nothing when the line is not progress.
std::optional<Progress> parse_progress(std::string_view line);

// Cuts standard error into lines as it arrives in pieces (a carriage return ends a line as a
// newline does, which is how git redraws its progress) and reports each progress line.
class ProgressReader {
 public:
  explicit ProgressReader(std::function<void(const Progress&)> report) : report_(std::move(report)) {}
  void feed(std::string_view chunk);

 private:
  std::function<void(const Progress&)> report_;
  std::string partial_;
};

// git's standard error as a terminal would have shown it at the end (each redrawn line as it was
// last drawn), without its progress and statistics lines: what is left for the message line.
std::string without_progress(std::string_view err);

// How a remote command runs, besides the repository.
struct Run {
  std::function<void(const Progress&)> progress;  // on the thread that runs git
  const std::atomic<bool>* cancel = nullptr;      // see process::Watch
  // Variables that let git ask for credentials (askpass::Channel::environment). Without them
  // every prompt fails at once, as it would with no terminal: nothing ever waits on one.
  std::vector<std::pair<std::string, std::string>> prompt_env;
  // Told each remote git's process id and command ("git fetch") as it starts: the credential
  // channel answers only processes that git started, and its prompt names the command.
  std::function<void(int pid, std::string command)> started;
};

// git fetch --all --prune --progress.
Result<std::string> fetch(const std::filesystem::path& workdir, const Run& run);
// git pull of the current branch from its upstream, with the strategy git is configured for;
// git's refusal when it is not told how to reconcile a branch that has diverged.
Result<std::string> pull(const std::filesystem::path& workdir, const Run& run);
// git push of the current branch. Without an upstream it is pushed to the same name on the
// branch's remote (or "origin") and that becomes its upstream, which the message says. `force`
// pushes with --force-with-lease.
Result<std::string> push(const std::filesystem::path& workdir, const Run& run, bool force);

// Runs `op` with a credential channel made for it alone, whose prompts go to `answer`, on top of
// `run`; the channel closes when `op` returns. Without a helper executable (tests, tools) there is
// no channel: prompts then fail at once with git's own message.
Result<std::string> prompting(const askpass::Answerer& answer, Run run,
                              const std::function<Result<std::string>(const Run&)>& op);

// What the window shows of a remote command that runs on another thread: its latest progress,
// and the cancel request. Thread-safe.
class Activity {
 public:
  // A Run that reports here and sees this cancel request. Starts a new command: the old
  // progress and cancel request are cleared.
  Run start();
  void finish();
  bool running() const { return running_.load(); }
  std::optional<Progress> latest() const;
  void cancel() { cancel_ = true; }
  bool cancelling() const { return cancel_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<Progress> latest_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
};

// Refuses a remote or branch name git would read as an option.
Status check_name(std::string_view what, std::string_view name);

}  // namespace varnel::remote
