#include "core/diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "core/git2.h"
#include "core/line_diff.h"
#include "core/promisor.h"
#include "core/shallow.h"
#include "core/text.h"

namespace varnel::diff {
namespace {

bool is_regular_file(std::uint32_t mode) { return (mode & 0170000) == 0100000; }
bool is_directory(std::uint32_t mode) { return (mode & 0170000) == 0040000; }

std::optional<Oid> file_id(const git_diff_file& f) {
  if (!is_regular_file(f.mode)) return std::nullopt;
  return git2::to_oid(f.id);
}

// What the repository's configuration asks of rename detection, with git's defaults.
struct RenameConfig {
  bool renames = true;
  bool copies = false;
  std::int64_t limit = 1000;
};

RenameConfig read_rename_config(git_repository* repo) {
  RenameConfig rc;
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

// libgit2 reads the same keys when given no options, but with its own defaults (a limit of 200)
// and its own meaning of the limit (sources tried per added file, not a bound on the whole
// search). So the options are spelled out here to behave like git: exact renames are always
// found; the similarity search runs only when the remaining added files times the remaining
// sources stay within the square of the limit (a limit of 0 or less means no limit).
Status detect_renames(git_repository* repo, git_diff* diff) {
  const RenameConfig rc = read_rename_config(repo);
  if (!rc.renames) return {};

  const std::size_t n = git_diff_num_deltas(diff);
  std::unordered_map<Oid, std::size_t, OidHash> source_ids;
  std::size_t sources = 0, targets = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d->status == GIT_DELTA_DELETED && is_regular_file(d->old_file.mode)) {
      ++sources;
      ++source_ids[git2::to_oid(d->old_file.id)];
    } else if (rc.copies && d->status == GIT_DELTA_MODIFIED && is_regular_file(d->old_file.mode)) {
      ++sources;
      ++source_ids[git2::to_oid(d->old_file.id)];
    } else if (d->status == GIT_DELTA_ADDED && is_regular_file(d->new_file.mode)) {
      ++targets;
    }
  }
  if (sources == 0 || targets == 0) return {};

  std::size_t exact = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d->status != GIT_DELTA_ADDED || !is_regular_file(d->new_file.mode)) continue;
    auto it = source_ids.find(git2::to_oid(d->new_file.id));
    if (it != source_ids.end() && it->second > 0) {
      ++exact;
      if (!rc.copies) --it->second;  // a copy may reuse its source, a rename may not
    }
  }
  const std::uint64_t dst = targets - exact;
  const std::uint64_t src = rc.copies ? sources : sources - std::min(sources, exact);
  bool similarity = dst > 0 && src > 0;
  if (similarity && rc.limit > 0) {
    const auto limit = static_cast<std::uint64_t>(rc.limit);
    similarity = (dst <= limit || src <= limit) && dst * src <= limit * limit;
  }

  git_diff_find_options opts;
  git_diff_find_options_init(&opts, GIT_DIFF_FIND_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_FIND_RENAMES;
  if (rc.copies) opts.flags |= GIT_DIFF_FIND_COPIES;
  if (!similarity) opts.flags |= GIT_DIFF_FIND_EXACT_MATCH_ONLY;
  opts.rename_threshold = 50;
  opts.copy_threshold = 50;
  opts.rename_limit = n + 1;  // never cut libgit2's per-file search short; the bound is above
  const int rc2 = git_diff_find_similar(diff, &opts);
  if (rc2 != 0) return git2::last_error(rc2);
  return {};
}

}  // namespace

Result<std::vector<FileChange>> changes(git_repository* repo, const Oid& commit_id, const Paths& paths) {
  git2::init();
  const git_oid gid = git2::to_git(commit_id);
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo, &gid); rc != 0) return git2::last_error(rc);
  git2::CommitPtr commit(raw_commit);

  // In a partial clone a tree that could not be fetched is named, with what to run; the old
  // side must not pass for empty either, or every file would show as added.
  const bool partial = promisor::remote_of(repo).has_value();
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0) {
    if (partial && rc == GIT_ENOTFOUND)
      return Error(promisor::missing_text(git2::to_oid(*git_commit_tree_id(commit.get()))));
    return git2::last_error(rc);
  }
  git2::TreePtr new_tree(raw_tree);

  // The first parent's tree, or nothing (the empty tree) when there is none or it cannot be read.
  // A commit where a shallow clone is cut off counts as a root, as git shows it, even when its
  // parent happens to be present (fetched through another branch).
  git2::TreePtr old_tree;
  if (git_commit_parentcount(commit.get()) > 0 && !shallow_commits(repo).count(commit_id)) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit.get(), 0) == 0) {
      git2::CommitPtr parent(raw_parent);
      git_tree* raw_old = nullptr;
      const int rc = git_commit_tree(&raw_old, parent.get());
      if (rc == 0) {
        old_tree.reset(raw_old);
      } else if (partial && rc == GIT_ENOTFOUND) {
        return Error(promisor::missing_text(git2::to_oid(*git_commit_tree_id(parent.get()))));
      }
    }
    git_error_clear();
  }

  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw_diff, repo, old_tree.get(), new_tree.get(), nullptr); rc != 0)
    return git2::last_error(rc);
  git2::DiffPtr d(raw_diff);
  if (auto st = detect_renames(repo, d.get()); !st) return st.error();

  std::vector<FileChange> out;
  const std::size_t n = git_diff_num_deltas(d.get());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(d.get(), i);
    const std::uint32_t mode = delta->status == GIT_DELTA_DELETED ? delta->old_file.mode : delta->new_file.mode;
    if (is_directory(mode)) continue;
    FileChange fc = describe(*delta);
    if (!paths.empty() && !paths.matches(fc.path)) continue;
    out.push_back(std::move(fc));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return out;
}

FileChange describe(const git_diff_delta& delta) {
  FileChange fc;
  const char* old_path = delta.old_file.path ? delta.old_file.path : "";
  const char* new_path = delta.new_file.path ? delta.new_file.path : old_path;
  switch (delta.status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_UNTRACKED:
      fc.kind = ChangeKind::Added;
      fc.path = decode_utf8(new_path);
      fc.new_id = file_id(delta.new_file);
      break;
    case GIT_DELTA_DELETED:
      fc.kind = ChangeKind::Deleted;
      fc.path = decode_utf8(old_path);
      fc.old_id = file_id(delta.old_file);
      break;
    case GIT_DELTA_RENAMED:
    case GIT_DELTA_COPIED:
      fc.kind = ChangeKind::Renamed;
      fc.path = decode_utf8(old_path) + " \u2192 " + decode_utf8(new_path);
      fc.old_id = file_id(delta.old_file);
      fc.new_id = file_id(delta.new_file);
      break;
    default:
      fc.kind = ChangeKind::Modified;
      fc.path = decode_utf8(new_path);
      fc.old_id = file_id(delta.old_file);
      fc.new_id = file_id(delta.new_file);
      break;
  }
  return fc;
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

Result<std::vector<Hunk>> patch(git_repository* repo, const FileChange& change) {
  // The same blob on both sides (a pure rename) has nothing to show: reading it would be waste.
  if (change.old_id && change.old_id == change.new_id) return std::vector<Hunk>{};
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
  return blobs(old_blob.bytes(), new_blob.bytes());
}

void Collector::hunk(std::size_t old_start, std::size_t old_count, std::size_t new_start, std::size_t new_count) {
  char header[128];
  std::snprintf(header, sizeof header, "@@ -%zu,%zu +%zu,%zu @@", old_start, old_count, new_start, new_count);
  hunks_.push_back(Hunk{header, {}, std::nullopt});
}

void Collector::line(Kind kind, std::string_view bytes) {
  if (hunks_.empty()) return;  // a line before any header has nowhere to go
  LineKind k = LineKind::Context;
  if (kind == Kind::Added) k = LineKind::Added;
  else if (kind == Kind::Removed) k = LineKind::Removed;
  const std::string text = decode_utf8(bytes);
  hunks_.back().lines.push_back(Line{k, std::string(trim_end(text))});
}

std::vector<Hunk> blobs(std::string_view old_content, std::string_view new_content) {
  // Equal contents have nothing to show, binary or not (a binary file moved unchanged).
  if (old_content == new_content) return {};
  const bool binary = old_content.find('\0') != std::string_view::npos ||
                      new_content.find('\0') != std::string_view::npos;
  if (binary) return {Hunk{"binary file", {}, std::nullopt}};
  Collector collector;
  for (const auto& h : line_diff::unified(old_content, new_content)) {
    collector.hunk(h.old_start + 1, h.old_count, h.new_start + 1, h.new_count);
    for (const auto& l : h.lines) {
      Collector::Kind k = Collector::Kind::Context;
      if (l.kind == line_diff::Kind::Added) k = Collector::Kind::Added;
      else if (l.kind == line_diff::Kind::Removed) k = Collector::Kind::Removed;
      collector.line(k, l.bytes);
    }
  }
  return collector.take();
}

}  // namespace varnel::diff
