#include "core/operation.h"

#include <git2.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/git.h"
#include "core/git2.h"
#include "core/text.h"

namespace varnel::operation {

namespace fs = std::filesystem;

namespace {

// A small state file of git's, whole; empty when it is missing.
std::string read_state(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string first_line_of(std::string_view text) {
  const auto nl = text.find('\n');
  return std::string(trim(text.substr(0, nl)));
}

// The 8-digit form of an object id written in a state file; the text itself when it is no id.
std::string short_id(std::string_view text) {
  const std::string id = first_line_of(text);
  return id.size() >= 8 ? id.substr(0, 8) : id;
}

// The branch HEAD is on, or "HEAD" when it is detached.
std::string current_branch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return "HEAD";
  git2::ReferencePtr head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return "HEAD";
  std::string_view target = git_reference_symbolic_target(head.get());
  if (target.starts_with("refs/heads/")) target.remove_prefix(11);
  return decode_utf8(target);
}

// The name being merged, as git wrote it into the first line of MERGE_MSG ("Merge branch
// 'feature'", "Merge remote-tracking branch 'origin/x' into y", "Merge tag 'v1'"); the short id of
// MERGE_HEAD otherwise (a merge of a bare commit id, or a message the user rewrote).
std::string merged_name(const fs::path& gitdir) {
  const std::string line = first_line_of(read_state(gitdir / "MERGE_MSG"));
  if (line.starts_with("Merge ")) {
    const auto open = line.find('\'');
    const auto close = open == std::string::npos ? open : line.find('\'', open + 1);
    if (close != std::string::npos && close > open + 1) return decode_utf8(line.substr(open + 1, close - open - 1));
  }
  return short_id(read_state(gitdir / "MERGE_HEAD"));
}

char comment_char(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return '#';
  git2::ConfigPtr config(raw);
  const char* value = nullptr;
  if (git_config_get_string(&value, config.get(), "core.commentchar") != 0 || !value) {
    git_error_clear();
    return '#';
  }
  return std::string_view(value).size() == 1 ? value[0] : '#';
}

// MERGE_MSG as `git commit` would use it: comment lines ("# Conflicts:" and the paths after it)
// dropped and trailing blank lines trimmed.
std::string prepared(git_repository* repo, const fs::path& gitdir) {
  const std::string raw = read_state(gitdir / "MERGE_MSG");
  if (raw.empty()) return {};
  const char comment = comment_char(repo);
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t end = raw.find('\n', pos);
    end = end == std::string::npos ? raw.size() : end + 1;
    const std::string_view line(raw.data() + pos, end - pos);
    if (line.empty() || line.front() != comment) out.append(line);
    pos = end;
  }
  return decode_utf8(trim_end(out));
}

// "3/7" from two state files holding the step and the count; empty when either is missing.
std::string progress(const fs::path& dir, const char* step, const char* count) {
  const std::string at = first_line_of(read_state(dir / step));
  const std::string of = first_line_of(read_state(dir / count));
  if (at.empty() || of.empty()) return {};
  return decode_utf8(at) + "/" + decode_utf8(of);
}

std::string rebasing(const fs::path& dir, const char* step, const char* count) {
  std::string text = "Rebasing";
  if (const std::string p = progress(dir, step, count); !p.empty()) text += " " + p;
  if (const std::string onto = short_id(read_state(dir / "onto")); !onto.empty()) text += " onto " + onto;
  return text;
}

const char* command_of(OperationKind kind) {
  switch (kind) {
    case OperationKind::Merge: return "merge";
    case OperationKind::Rebase: return "rebase";
    case OperationKind::CherryPick: return "cherry-pick";
    case OperationKind::Revert: return "revert";
    case OperationKind::Am: return "am";
    case OperationKind::Bisect: return "bisect";
  }
  return "merge";
}

std::string last_line(std::string_view text) {
  std::string_view rest = trim_end(text);
  const auto nl = rest.rfind('\n');
  if (nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  return std::string(trim(rest));
}

}  // namespace

std::optional<Operation> read(git_repository* repo) {
  if (!repo || git_repository_is_bare(repo)) return std::nullopt;
  // The per-work-tree git directory: a linked work tree keeps its own operations there.
  const fs::path gitdir = git_repository_path(repo);
  Operation op;
  switch (git_repository_state(repo)) {
    case GIT_REPOSITORY_STATE_NONE:
      return std::nullopt;
    case GIT_REPOSITORY_STATE_MERGE:
      op.kind = OperationKind::Merge;
      op.text = "Merging " + merged_name(gitdir) + " into " + current_branch(repo);
      op.prepared_message = prepared(repo, gitdir);
      break;
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE:
      op.kind = OperationKind::Rebase;
      op.text = rebasing(gitdir / "rebase-merge", "msgnum", "end");
      break;
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
      op.kind = OperationKind::Rebase;
      op.text = rebasing(gitdir / "rebase-apply", "next", "last");
      break;
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX: {
      op.kind = OperationKind::Am;
      op.text = "Applying patches";
      if (const std::string p = progress(gitdir / "rebase-apply", "next", "last"); !p.empty()) op.text += " " + p;
      break;
    }
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
      op.kind = OperationKind::CherryPick;
      op.text = "Cherry-picking " + short_id(read_state(gitdir / "CHERRY_PICK_HEAD"));
      op.prepared_message = prepared(repo, gitdir);
      break;
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
      op.kind = OperationKind::Revert;
      op.text = "Reverting " + short_id(read_state(gitdir / "REVERT_HEAD"));
      op.prepared_message = prepared(repo, gitdir);
      break;
    case GIT_REPOSITORY_STATE_BISECT:
      op.kind = OperationKind::Bisect;
      op.text = "Bisecting";
      break;
    default:
      return std::nullopt;
  }
  // A sequence whose current pick is done (CHERRY_PICK_HEAD gone) leaves no id to show.
  if (op.text.ends_with(' ')) op.text.pop_back();
  return op;
}

bool offers(OperationKind kind, OperationStep step) {
  switch (step) {
    case OperationStep::Abort: return true;
    case OperationStep::Continue: return kind != OperationKind::Bisect;
    case OperationStep::Skip: return kind != OperationKind::Bisect && kind != OperationKind::Merge;
  }
  return false;
}

Result<std::string> run(const fs::path& workdir, OperationKind kind, OperationStep step) {
  if (!offers(kind, step)) return Error(std::string("git cannot do that during a ") + command_of(kind));
  std::vector<std::string> args{command_of(kind)};
  if (kind == OperationKind::Bisect) {
    args.emplace_back("reset");
  } else {
    args.emplace_back(step == OperationStep::Continue ? "--continue" : step == OperationStep::Abort ? "--abort" : "--skip");
  }
  git::Options options;
  // The message git prepared is the one to use; an editor would block with no terminal to show in.
  options.env.emplace_back("GIT_EDITOR", "true");
  auto output = git::execute(workdir, args, options);
  if (!output) return output.error();
  if (output->exit_code != 0) {
    Error error = git::failure(*output);
    if (error.text().empty()) return Error(std::string(trim(shown(output->out))));
    return error;
  }
  // Rebases report their outcome on standard error, commits on standard output.
  std::string line = last_line(shown(output->err));
  if (line.empty()) line = last_line(shown(output->out));
  return line;
}

}  // namespace varnel::operation
