// The actions offered on a history commit: a branch or tag pointing at it, checking it out
// detached, cherry-picking and reverting it; and, for one file, its history. Every change
// goes through the git program, so refusals, conflicts and hooks behave exactly as on the command
// line, and git's own words reach the message line.

#include <string>
#include <vector>

#include "core/git.h"
#include "core/session.h"
#include "core/text.h"

namespace varnel {

namespace {

// git's advice after a detached checkout is several paragraphs meant for a terminal; the message
// line takes its first two (where it names the commit and says what a detached HEAD means), each
// joined into one line. With the advice turned off, git says only "HEAD is now at ...".
std::string detached_notice(std::string_view err) {
  const std::string text = shown(err);
  std::string out;
  int paragraphs = 0;
  bool blank = false;
  for (std::string_view rest = trim(text); !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) {
      blank = true;
      continue;
    }
    if (blank && ++paragraphs == 2) break;
    blank = false;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

void Session::branch_at(std::string_view name, const Oid& id) {
  if (!workdir) return;
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return;
  write_then_reload("Creating the branch\xE2\x80\xA6", [trimmed, id](const std::filesystem::path& wd) -> Said {
    auto out = git::run(wd, {"branch", "--", trimmed, id.hex()});
    if (!out.ok()) return {[error = out.error()](Session& s) { s.report(Status(error)); }, false};
    return {[trimmed](Session& s) { s.message = "created " + trimmed; }, true};
  });
}

void Session::tag_at(std::string_view name, const Oid& id, std::string_view annotation) {
  if (!workdir) return;
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return;
  std::vector<std::string> args{"tag"};
  if (!trim(annotation).empty()) {
    args.insert(args.end(), {"--annotate", "--message", std::string(annotation)});
  }
  args.insert(args.end(), {"--", trimmed, id.hex()});
  write_then_reload("Creating the tag\xE2\x80\xA6", [trimmed, args](const std::filesystem::path& wd) -> Said {
    auto out = git::run(wd, args);
    if (!out.ok()) return {[error = out.error()](Session& s) { s.report(Status(error)); }, false};
    return {[trimmed](Session& s) { s.message = "created tag " + trimmed; }, true};
  });
}

void Session::checkout_detached(const Oid& id) {
  if (!workdir) return;
  write_then_reload("Checking out\xE2\x80\xA6", [id](const std::filesystem::path& wd) -> Said {
    // The trailing "--" makes git read the id as a commit, never as a path.
    auto out = git::execute(wd, {"checkout", id.hex(), "--"});
    if (!out.ok()) return {[text = out.error().text()](Session& s) { s.message = text; }, false};
    if (out->exit_code != 0) return {[text = git::failure(*out).text()](Session& s) { s.message = text; }, false};
    return {[text = detached_notice(out->err)](Session& s) { s.message = text; }, true};
  });
}

namespace {

// A cherry-pick or revert: git's first output line on success. When git stops (a conflict, a
// refusal), its standard error is the message, and the repository is reloaded anyway, because a
// conflict leaves the index and the work tree changed and the operation waiting to be continued.
Session::Said replay(const std::filesystem::path& workdir, const std::vector<std::string>& args) {
  auto out = git::execute(workdir, args);
  if (!out.ok()) return {[text = out.error().text()](Session& s) { s.message = text; }, false};
  std::string text = out->exit_code == 0 ? first_line(shown(out->out)) : git::failure(*out).text();
  return {[text = std::move(text)](Session& s) { s.message = text; }, true};
}

}  // namespace

void Session::cherry_pick(const Oid& id) {
  if (!workdir) return;
  write_then_reload("Cherry-picking\xE2\x80\xA6",
                    [id](const std::filesystem::path& wd) { return replay(wd, {"cherry-pick", id.hex()}); });
}

void Session::revert(const Oid& id) {
  if (!workdir) return;
  write_then_reload("Reverting\xE2\x80\xA6",
                    [id](const std::filesystem::path& wd) { return replay(wd, {"revert", "--no-edit", id.hex()}); });
}

void Session::limit_to(std::string_view path) {
  if (path.empty()) return;
  if (!start_paths) start_paths = std::move(paths);
  paths = Paths::from_list({std::string(path)});
  reload();
}

void Session::clear_limit() {
  if (!start_paths) return;
  paths = std::move(*start_paths);
  start_paths.reset();
  reload();
}

}  // namespace varnel
