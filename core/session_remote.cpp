// The session's remote actions: fetch, pull and push as writes on the worker, with progress and
// credential prompts through the caller's watch, applied like every other write (a full reload,
// git's words in the message line); and a remote-tracking branch checked out as the local branch
// that tracks it.

#include <git2.h>

#include <memory>
#include <string>
#include <utility>

#include "core/git.h"
#include "core/remote.h"
#include "core/session.h"
#include "core/text.h"

namespace varnel {

namespace fs = std::filesystem;

void Session::remote_command(std::string label, const RemoteWatch& watch,
                             std::function<Result<std::string>(const fs::path&, const remote::Run&)> op) {
  if (!workdir) return;
  // Started here, so that the window shows the command (and refuses another) from this frame on;
  // the worker holds the activity and the prompts for as long as the command runs.
  auto activity = watch.activity ? watch.activity : std::make_shared<remote::Activity>();
  remote::Run run = activity->start();
  remote_running_ = activity;
  write_then_reload(std::move(label), [activity, prompts = watch.prompts, run = std::move(run),
                                       op = std::move(op)](const fs::path& wd) -> Said {
    const askpass::Answerer answer = [prompts](const askpass::Prompt& p, const std::atomic<bool>& closing) {
      return prompts->ask(p, closing);
    };
    Result<std::string> outcome =
        prompts ? remote::prompting(answer, run, [&](const remote::Run& r) { return op(wd, r); }) : op(wd, run);
    std::string said = outcome ? std::move(outcome).value() : outcome.error().text();
    return Said{[activity, said = std::move(said)](Session& s) {
                  activity->finish();
                  if (s.remote_running_ == activity) s.remote_running_.reset();
                  s.message = said;
                },
                /*reload=*/true};
  });
}

void Session::cancel_remote() {
  if (remote_running_) remote_running_->cancel();
}

void Session::fetch(const RemoteWatch& watch) {
  remote_command("Fetching\xE2\x80\xA6", watch, [](const fs::path& wd, const remote::Run& r) { return remote::fetch(wd, r); });
}

void Session::pull(const RemoteWatch& watch) {
  remote_command("Pulling\xE2\x80\xA6", watch, [](const fs::path& wd, const remote::Run& r) { return remote::pull(wd, r); });
}

void Session::push(bool force, const RemoteWatch& watch) {
  remote_command(force ? "Force pushing\xE2\x80\xA6" : "Pushing\xE2\x80\xA6", watch,
                 [force](const fs::path& wd, const remote::Run& r) { return remote::push(wd, r, force); });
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
