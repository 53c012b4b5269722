// The git runner: "git", "-C", the work tree, then the operation's arguments, one argument each.

#include "core/git.h"

#include "core/process.h"
#include "core/text.h"

namespace varnel::git {

Result<Output> execute(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                       const Options& options) {
  // Each argument goes to the child as it is, with no shell, so spaces or quotes in the path or
  // arguments need no escaping.
  process::Command command;
  command.argv.reserve(args.size() + 3);
  command.argv.push_back("git");
  command.argv.push_back("-C");
  command.argv.push_back(workdir.string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.input = options.input;
  command.env = options.env;
  command.own_session = options.own_session;
  auto child = process::spawn(command);
  if (!child) return child.error();
  // The pid is handed over before the streams are drained, while git is still running.
  if (options.watch.on_start) options.watch.on_start(child->pid());
  auto exit = process::pump(*child, options.watch);
  if (!exit) return exit.error();
  // A non-zero exit is still a success here: only failing to start or wait for the child gives an
  // error.
  return Output{exit->code, std::move(exit->out), std::move(exit->err), exit->cancelled};
}

Error failure(const Output& output) { return Error(std::string(trim(shown(output.err)))); }

Result<std::string> run(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                        const Options& options) {
  auto output = execute(workdir, args, options);
  if (!output) return output.error();
  // On failure the standard output is dropped and only the trimmed standard error is kept.
  if (output->exit_code != 0) return failure(*output);
  return decode_utf8(output->out);
}

}  // namespace varnel::git
