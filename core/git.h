#pragma once
// Runs the git program. Every change to the repository, and the working-tree status, goes through
// here: "git", "-C", the work tree, then the operation's arguments, each one argument, no shell.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace varnel::git {

// What a finished child left behind: its exit status and the raw bytes of both streams.
struct Output {
  int exit_code = 0;  // the exit status, or 128 + signal number when a signal ended it
  std::string out;
  std::string err;
  bool cancelled = false;  // options.watch.cancel was seen and git was interrupted
};

struct Options {
  // Written whole to the child's standard input, which is then closed. Without it standard
  // input is empty and closed from the start.
  std::optional<std::string_view> input;
  // Variables set for this child only, on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // For commands that talk to remotes: git runs without a controlling terminal, reports its
  // standard error as it arrives, and can be interrupted (see process::Command and process::Watch).
  bool own_session = false;
  process::Watch watch;
};

// Starts "git -C workdir args..." and waits for it, draining both output streams together.
// Fails only when the child cannot be started (or waited for): the operating system's message.
Result<Output> execute(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                       const Options& options = {});

// execute, then: a non-zero exit is an error whose text is git's standard error decoded and
// trimmed (possibly empty); success gives the decoded standard output, untrimmed.
Result<std::string> run(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                        const Options& options = {});

// The text of a failed run: standard error decoded, Unicode white space trimmed at both ends.
Error failure(const Output& output);

}  // namespace varnel::git
