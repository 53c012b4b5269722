#pragma once
// Starting one child process with captured standard streams. This is the only platform-specific
// piece of the git layer: process_posix.cpp implements it with posix_spawnp, pipes and poll();
// another system gets its own process_<system>.cpp behind the same declaration.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

struct Exit {
  int code = 0;  // the exit status, or 128 + the signal number when a signal ended the child
  std::string out;
  std::string err;
};

// Runs the command to its end, draining standard output and standard error together while
// standard input is written, so no stream can fill up and stall the child whatever the sizes.
// The child is always waited for before this returns. Fails only when the child cannot be
// started or waited for, with the operating system's message as the error text.
Result<Exit> run(const Command& command);

}  // namespace varnel::process
