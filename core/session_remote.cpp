// The session's remote actions: fetch, pull and push run to their end, then their outcome is
// applied like every other action's (git's words in the message line, a full reload); and a
// remote-tracking branch checked out as the local branch that tracks it.

#include <git2.h>

#include <string>

#include "core/git.h"
#include "core/remote.h"
#include "core/session.h"
#include "core/text.h"

namespace varnel {

void Session::remote_done(Result<std::string> outcome) {
  if (!workdir) return;
  reload_saying(outcome ? std::move(outcome).value() : outcome.error().text());
}

void Session::fetch(const remote::Run& run) {
  if (!workdir) return;
  remote_done(remote::fetch(*workdir, run));
}

void Session::pull(const remote::Run& run) {
  if (!workdir) return;
  remote_done(remote::pull(*workdir, run));
}

void Session::push(bool force, const remote::Run& run) {
  if (!workdir) return;
  remote_done(remote::push(*workdir, run, force));
}

void Session::track(std::string_view remote_branch) {
  if (!workdir) return;
  if (!report(remote::check_name("branch", remote_branch))) return;
  // The remote whose fetch refspec maps onto this reference, as git finds it ("origin" for
  // "origin/topic", "team/a" for "team/a/topic"); the local branch is the rest of the name, as
  // git switch --track names it.
  const std::string full = "refs/remotes/" + std::string(remote_branch);
  git_buf remote_name = GIT_BUF_INIT;
  std::string remote;
  if (git_branch_remote_name(&remote_name, repo.get(), full.c_str()) == 0) remote.assign(remote_name.ptr, remote_name.size);
  git_buf_dispose(&remote_name);
  git_error_clear();
  const std::string_view rest =
      !remote.empty() && remote_branch.starts_with(remote + "/") ? remote_branch.substr(remote.size() + 1) : std::string_view();
  if (rest.empty() || rest == "HEAD") {
    message = std::string(remote_branch) + " is not a remote branch to check out";
    return;
  }
  const std::string local(rest);
  for (const std::string& name : branches.locals) {
    if (name == local) return switch_to(local);
  }
  if (!report(git::run(*workdir, {"switch", "--track", "--", std::string(remote_branch)})).has_value()) return;
  reload_saying("created " + local + " tracking " + std::string(remote_branch));
}

}  // namespace varnel
