#include "core/diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/diff_text.h"
#include "core/git.h"
#include "core/git2.h"
#include "core/line_diff.h"
#include "core/promisor.h"
#include "core/shallow.h"
#include "core/text.h"
#include "core/tree_changes.h"

namespace varnel::diff {
namespace {

// What the repository's configuration asks of rename detection, with git's defaults.
tree_changes::Options read_rename_config(git_repository* repo) {
  tree_changes::Options rc;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return rc;
  }
  git2::ConfigPtr cfg(raw);
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, cfg.get(), "diff.renames") == 0) {
    const char* v = value.ptr ? value.ptr : "";
    int flag = 0;
    if (strcasecmp(v, "copies") == 0 || strcasecmp(v, "copy") == 0) {
      rc.copies = true;
    } else if (git_config_parse_bool(&flag, v) == 0) {
      rc.renames = flag != 0;
    }
    // Anything else git itself refuses; keep the default rather than fail to show a commit.
  }
  git_buf_dispose(&value);
  std::int64_t limit = 0;
  if (git_config_get_int64(&limit, cfg.get(), "diff.renameLimit") == 0) rc.limit = limit;
  git_error_clear();
  return rc;
}

// One side's `diff` attribute: what it forces, and the driver it names.
struct SideRule {
  std::optional<bool> binary;
  std::string driver;
};

SideRule side_rule(git_repository* repo, git_config* cfg, std::string_view path) {
  SideRule out;
  if (path.empty()) return out;
  const char* value = nullptr;
  const std::string owned(path);
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, owned.c_str(), "diff") != 0) {
    git_error_clear();
    return out;
  }
  switch (git_attr_value(value)) {
    case GIT_ATTR_VALUE_TRUE: out.binary = false; break;
    case GIT_ATTR_VALUE_FALSE: out.binary = true; break;
    case GIT_ATTR_VALUE_STRING: {
      out.driver = value;
      int flag = 0;
      if (cfg && git_config_get_bool(&flag, cfg, ("diff." + out.driver + ".binary").c_str()) == 0) out.binary = flag != 0;
      git_error_clear();
      break;
    }
    default: break;
  }
  return out;
}

std::shared_ptr<const funcname::Patterns> driver_patterns(git_config* cfg, const std::string& driver) {
  if (!cfg || driver.empty()) return nullptr;
  std::shared_ptr<const funcname::Patterns> out;
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, cfg, ("diff." + driver + ".xfuncname").c_str()) == 0) {
    out = funcname::Patterns::compile(value.ptr ? value.ptr : "", /*extended=*/true);
  } else if (git_config_get_string_buf(&value, cfg, ("diff." + driver + ".funcname").c_str()) == 0) {
    out = funcname::Patterns::compile(value.ptr ? value.ptr : "", /*extended=*/false);
  }
  git_buf_dispose(&value);
  git_error_clear();
  return out;
}

// The configured diff.algorithm when it is not histogram (ours): such diffs are git's to make.
std::optional<std::string> other_algorithm(git_config* cfg) {
  if (!cfg) return std::nullopt;
  git_buf value = GIT_BUF_INIT;
  std::optional<std::string> out;
  if (git_config_get_string_buf(&value, cfg, "diff.algorithm") == 0 && value.ptr &&
      strcasecmp(value.ptr, "histogram") != 0)
    out = value.ptr;
  git_buf_dispose(&value);
  git_error_clear();
  return out;
}

git2::ConfigPtr config_of(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return git2::ConfigPtr(nullptr);
  }
  return git2::ConfigPtr(raw);
}

// "old → new" of a rename, or the one path on both sides.
std::pair<std::string_view, std::string_view> sides_of(std::string_view path) {
  constexpr std::string_view kArrow = " \xE2\x86\x92 ";
  const std::size_t at = path.find(kArrow);
  if (at == std::string_view::npos) return {path, path};
  return {path.substr(0, at), path.substr(at + kArrow.size())};
}

}  // namespace

Rules rules_for(git_repository* repo, std::string_view old_path, std::string_view new_path) {
  Rules rules;
  const git2::ConfigPtr cfg = config_of(repo);
  const SideRule old_rule = side_rule(repo, cfg.get(), old_path);
  const SideRule new_rule = new_path == old_path ? old_rule : side_rule(repo, cfg.get(), new_path);
  rules.old_binary = old_rule.binary;
  rules.new_binary = new_rule.binary;
  rules.funcname = driver_patterns(cfg.get(), old_rule.driver);
  if (!rules.funcname) rules.funcname = driver_patterns(cfg.get(), new_rule.driver);
  return rules;
}

Result<std::vector<FileChange>> changes(git_repository* repo, const Oid& commit_id, const Paths& paths) {
  git2::init();
  const git_oid gid = git2::to_git(commit_id);
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo, &gid); rc != 0) return git2::last_error(rc);
  git2::CommitPtr commit(raw_commit);
  const Oid new_tree = git2::to_oid(*git_commit_tree_id(commit.get()));
  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo); rc != 0) return git2::last_error(rc);
  git2::OdbPtr odb(raw_odb);
  auto present = [&odb](const Oid& id) {
    const git_oid g = git2::to_git(id);
    return git_odb_exists(odb.get(), &g) == 1;
  };

  // In a partial clone a tree that could not be fetched is named, with what to run; the old
  // side must not pass for empty either, or every file would show as added.
  const bool partial = promisor::remote_of(repo).has_value();
  if (partial && !present(new_tree)) return Error(promisor::missing_text(new_tree));

  // The first parent's tree, or nothing (the empty tree) when there is none or it cannot be read.
  // A commit where a shallow clone is cut off counts as a root, as git shows it, even when its
  // parent happens to be present (fetched through another branch).
  std::optional<Oid> old_tree;
  if (git_commit_parentcount(commit.get()) > 0 && !shallow_commits(repo).count(commit_id)) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit.get(), 0) == 0) {
      git2::CommitPtr parent(raw_parent);
      const Oid tree = git2::to_oid(*git_commit_tree_id(parent.get()));
      if (partial && !present(tree)) return Error(promisor::missing_text(tree));
      old_tree = tree;
    }
    git_error_clear();
  }

  auto listed = tree_changes::compare(odb.get(), old_tree, new_tree, read_rename_config(repo));
  if (!listed) return listed.error();

  std::vector<FileChange> out;
  out.reserve(listed->size());
  for (FileChange& fc : *listed)
    if (paths.empty() || paths.matches(fc.path)) out.push_back(std::move(fc));
  std::stable_sort(out.begin(), out.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return out;
}

Result<std::vector<FileChange>> stash_untracked(git_repository* repo, const Oid& stash, const Paths& paths) {
  git2::init();
  const git_oid gid = git2::to_git(stash);
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo, &gid); rc != 0) return git2::last_error(rc);
  git2::CommitPtr commit(raw_commit);
  if (git_commit_parentcount(commit.get()) < 3) return std::vector<FileChange>{};
  git_commit* raw_parent = nullptr;
  if (int rc = git_commit_parent(&raw_parent, commit.get(), 2); rc != 0) return git2::last_error(rc);
  git2::CommitPtr untracked(raw_parent);
  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo); rc != 0) return git2::last_error(rc);
  git2::OdbPtr odb(raw_odb);
  tree_changes::Options none;
  none.renames = false;
  auto listed = tree_changes::compare(odb.get(), std::nullopt, git2::to_oid(*git_commit_tree_id(untracked.get())), none);
  if (!listed) return listed.error();
  std::vector<FileChange> out;
  for (FileChange& fc : *listed)
    if (paths.empty() || paths.matches(fc.path)) out.push_back(std::move(fc));
  return out;
}

namespace {

// The content of a blob, or nothing when it is absent or cannot be read.
struct BlobContent {
  git2::BlobPtr blob;
  std::string_view bytes() const {
    if (!blob) return {};
    return {static_cast<const char*>(git_blob_rawcontent(blob.get())),
            static_cast<std::size_t>(git_blob_rawsize(blob.get()))};
  }
};

// `missing` is set when the blob is not in the object database at all.
BlobContent load(git_repository* repo, const std::optional<Oid>& id, bool& missing) {
  BlobContent c;
  if (!id) return c;
  const git_oid gid = git2::to_git(*id);
  git_blob* raw = nullptr;
  const int rc = git_blob_lookup(&raw, repo, &gid);
  if (rc == 0) c.blob.reset(raw);
  else missing = missing || rc == GIT_ENOTFOUND;
  git_error_clear();
  return c;
}

}  // namespace

namespace {

// git diff of the two blobs with `algorithm`, cut into hunks the way the view shows them. An absent
// side is git's empty blob.
Result<std::vector<Hunk>> git_blob_diff(git_repository* repo, const FileChange& change, const std::string& algorithm) {
  static constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  const char* git_dir = git_repository_path(repo);
  if (!git_dir) return Error("the repository has no directory for git to read");
  auto output = git::execute(std::filesystem::path(git_dir),
                             {"--git-dir=" + std::string(git_dir), "diff", "--no-color", "--no-ext-diff",
                              "--no-textconv", "--diff-algorithm=" + algorithm,
                              change.old_id ? change.old_id->hex() : kEmptyBlob,
                              change.new_id ? change.new_id->hex() : kEmptyBlob});
  if (!output) return output.error();
  if (output->exit_code != 0) return git::failure(*output);
  auto hunks = worktree::split_hunks(output->out);
  for (auto& h : hunks) {
    h.patch_text.reset();
    // Our notation: both counts written, an empty side starting at 1.
    unsigned long v[4] = {0, 1, 0, 1};
    const char* p = h.header.c_str() + 4;
    char* e = nullptr;
    v[0] = std::strtoul(p, &e, 10);
    if (*e == ',') v[1] = std::strtoul(e + 1, &e, 10);
    v[2] = std::strtoul(e + 2, &e, 10);
    if (*e == ',') v[3] = std::strtoul(e + 1, &e, 10);
    if (v[0] == 0) v[0] = 1;
    if (v[2] == 0) v[2] = 1;
    const std::size_t close = h.header.find(" @@", 3);
    const std::string function = close == std::string::npos ? std::string() : h.header.substr(close + 3);
    char header[128];
    std::snprintf(header, sizeof header, "@@ -%lu,%lu +%lu,%lu @@", v[0], v[1], v[2], v[3]);
    h.header = header + function;
    // The view's lines carry no "no newline" marker on this side.
    std::erase_if(h.lines, [](const Line& l) { return l.kind == LineKind::NoNewline; });
  }
  return hunks;
}

}  // namespace

Result<std::vector<Hunk>> patch(git_repository* repo, const FileChange& change) {
  // A mode change is shown first, in git's words; alone it would read as no change at all.
  std::vector<Hunk> out;
  if (change.old_mode && change.new_mode && change.old_mode != change.new_mode) {
    char note[64];
    std::snprintf(note, sizeof note, "old mode %06o, new mode %06o", static_cast<unsigned>(change.old_mode),
                  static_cast<unsigned>(change.new_mode));
    out.push_back(Hunk{note, {}, std::nullopt});
  }
  // The same blob on both sides (a pure rename) has nothing more to show: reading it would be waste.
  if (change.old_id && change.old_id == change.new_id) return out;
  git2::init();
  bool old_missing = false, new_missing = false;
  const BlobContent old_blob = load(repo, change.old_id, old_missing);
  const BlobContent new_blob = load(repo, change.new_id, new_missing);
  // In a partial clone a blob that could not be fetched is not an empty file: say which one is
  // missing rather than show a diff against nothing.
  if ((old_missing || new_missing) && promisor::remote_of(repo)) {
    const Oid& missing = old_missing ? *change.old_id : *change.new_id;
    return std::vector<Hunk>{Hunk{promisor::missing_text(missing), {}, std::nullopt}};
  }
  const auto [old_path, new_path] = sides_of(change.path);
  const Rules rules = rules_for(repo, change.old_id ? old_path : std::string_view(), change.new_id ? new_path : std::string_view());
  std::vector<Hunk> hunks;
  const git2::ConfigPtr cfg = config_of(repo);
  if (auto algorithm = other_algorithm(cfg.get());
      algorithm && old_blob.bytes() != new_blob.bytes() &&
      !(rules.old_binary.value_or(looks_binary(old_blob.bytes())) || rules.new_binary.value_or(looks_binary(new_blob.bytes())))) {
    // The user chose another algorithm: git makes the diff, so that a change reads the same
    // before and after it is committed.
    auto by_git = git_blob_diff(repo, change, *algorithm);
    if (!by_git) return by_git.error();
    hunks = std::move(*by_git);
  } else {
    hunks = blobs(old_blob.bytes(), new_blob.bytes(), rules);
  }
  if (out.empty()) return hunks;
  out.insert(out.end(), std::make_move_iterator(hunks.begin()), std::make_move_iterator(hunks.end()));
  return out;
}

void Collector::hunk(std::size_t old_start, std::size_t old_count, std::size_t new_start, std::size_t new_count,
                     std::string_view function) {
  char header[128];
  std::snprintf(header, sizeof header, "@@ -%zu,%zu +%zu,%zu @@", old_start, old_count, new_start, new_count);
  std::string text(header);
  if (!function.empty()) text.append(" ").append(trim_end(decode_utf8(function)));
  hunks_.push_back(Hunk{std::move(text), {}, std::nullopt});
}

void Collector::line(LineKind kind, std::string_view bytes) {
  if (hunks_.empty()) return;  // a line before any header has nowhere to go
  hunks_.back().lines.push_back(line_of(kind, bytes));
}

bool looks_binary(std::string_view content) {
  constexpr std::size_t kProbe = 8000;  // git's FIRST_FEW_BYTES
  return content.substr(0, std::min(content.size(), kProbe)).find('\0') != std::string_view::npos;
}

std::vector<Hunk> blobs(std::string_view old_content, std::string_view new_content, const Rules& rules) {
  // Equal contents have nothing to show, binary or not (a binary file moved unchanged).
  if (old_content == new_content) return {};
  const bool binary = rules.old_binary.value_or(looks_binary(old_content)) ||
                      rules.new_binary.value_or(looks_binary(new_content));
  if (binary) return {Hunk{"binary file", {}, std::nullopt}};
  const auto hunks = line_diff::unified(old_content, new_content);
  const auto functions = funcname::of_hunks(line_diff::split_lines(old_content), hunks, rules.funcname.get());
  Collector collector;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const auto& h = hunks[i];
    collector.hunk(h.old_start + 1, h.old_count, h.new_start + 1, h.new_count, functions[i]);
    for (const auto& l : h.lines) collector.line(l.kind, l.bytes);
  }
  return collector.take();
}

}  // namespace varnel::diff
