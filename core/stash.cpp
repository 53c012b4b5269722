// Stashes. The list comes from libgit2 (a read); push, apply, pop, drop and store run git stash.

#include "core/stash.h"

#include <git2.h>

#include "core/git.h"
#include "core/git2.h"
#include "core/text.h"

namespace varnel::stash {

namespace fs = std::filesystem;

namespace {

std::string name_of(std::size_t index) { return "stash@{" + std::to_string(index) + "}"; }

// What a refused or conflicted stash command said. git prints the conflicts of an apply on
// standard output and may leave standard error empty: show those lines, then standard error.
Error stash_failure(const git::Output& output) {
  std::string text;
  const std::string out = shown(output.out);
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string_view line = std::string_view(out).substr(pos, end - pos);
    if (line.starts_with("CONFLICT")) text.append(text.empty() ? "" : "\n").append(line);
    pos = end + 1;
  }
  const std::string err = git::failure(output).text();
  if (!err.empty()) text.append(text.empty() ? "" : "\n").append(err);
  if (text.empty()) text = std::string(trim(out));
  // git stash says nothing when it cannot lock the index (another git is running): a refusal
  // without words would look like nothing happened.
  if (text.empty()) text = "git stash failed (exit status " + std::to_string(output.exit_code) + ") and said nothing; is another git running?";
  return Error(text);
}

// The entry at `index` must still be the stash the user picked.
Status check(const fs::path& workdir, std::size_t index, const Oid& id) {
  auto now = git::run(workdir, {"rev-parse", "--verify", "--quiet", name_of(index)});
  if (!now || std::string(trim(*now)) != id.hex()) return Error("the stash list changed; pick the stash again");
  return {};
}

Result<std::string> first_line_of(Result<git::Output> output) {
  if (!output) return output.error();
  if (output->exit_code != 0) return stash_failure(*output);
  const std::string out = decode_utf8(output->out);
  return std::string(trim(std::string_view(out).substr(0, out.find('\n'))));
}

}  // namespace

Result<std::vector<Entry>> list(git_repository* repo) {
  std::vector<Entry> entries;
  if (!repo) return entries;
  auto each = [](std::size_t, const char* message, const git_oid* id, void* payload) -> int {
    static_cast<std::vector<Entry>*>(payload)->push_back(Entry{decode_utf8(message ? message : ""), git2::to_oid(*id)});
    return 0;
  };
  // A repository without stashes has no refs/stash: libgit2 reports that as an empty list.
  if (int rc = git_stash_foreach(repo, each, &entries); rc < 0 && rc != GIT_ENOTFOUND) return git2::last_error(rc);
  return entries;
}

Result<std::string> push(const fs::path& workdir, std::string_view message, bool untracked) {
  std::vector<std::string> args{"stash", "push"};
  if (untracked) args.push_back("--include-untracked");
  const std::string text(trim(message));
  if (!text.empty()) args.insert(args.end(), {"-m", text});
  return first_line_of(git::execute(workdir, args));
}

Result<std::string> apply(const fs::path& workdir, std::size_t index, const Oid& id, bool pop) {
  if (auto ok = check(workdir, index, id); !ok) return ok.error();
  auto output = git::execute(workdir, {"stash", pop ? "pop" : "apply", "--quiet", name_of(index)});
  if (!output) return output.error();
  if (output->exit_code != 0) return stash_failure(*output);
  return std::string(pop ? "popped " : "applied ") + name_of(index);
}

Status drop(const fs::path& workdir, std::size_t index, const Oid& id) {
  if (auto ok = check(workdir, index, id); !ok) return ok;
  auto output = git::execute(workdir, {"stash", "drop", "--quiet", name_of(index)});
  if (!output) return output.error();
  if (output->exit_code != 0) return stash_failure(*output);
  return {};
}

Status store(const fs::path& workdir, const Entry& entry) {
  auto output = git::execute(workdir, {"stash", "store", "-m", entry.message, entry.id.hex()});
  if (!output) return output.error();
  if (output->exit_code != 0) return stash_failure(*output);
  return {};
}

}  // namespace varnel::stash
