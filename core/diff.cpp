#include "core/diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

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

}  // namespace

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

void Collector::line(LineKind kind, std::string_view bytes) {
  if (hunks_.empty()) return;  // a line before any header has nowhere to go
  const std::string text = decode_utf8(bytes);
  hunks_.back().lines.push_back(Line{kind, std::string(trim_end(text))});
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
    for (const auto& l : h.lines) collector.line(l.kind, l.bytes);
  }
  return collector.take();
}

}  // namespace varnel::diff
