#include "core/session.h"

#include <git2.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/git2.h"
#include "core/promisor.h"
#include "core/text.h"
#include "core/worktree.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// What HEAD resolves to right now; nothing for an unborn branch or a broken HEAD.
std::optional<Oid> resolve_head(git_repository* repo) {
  if (!repo) return std::nullopt;
  git_oid id;
  if (git_reference_name_to_id(&id, repo, "HEAD") != 0) return std::nullopt;
  return git2::to_oid(id);
}

// The directory discovery starts from for a command-line path: the path itself when it is a
// directory, else the nearest existing directory above it (the file's own folder, or for the
// history of a deleted folder the closest ancestor that is left), else the current directory.
fs::path start_directory(const fs::path& first) {
  std::error_code ec;
  if (fs::is_directory(first, ec)) return first;
  for (fs::path dir = first.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir, ec)) return dir;
    if (dir == dir.parent_path()) break;  // the root, and it is not there
  }
  return ".";
}

std::size_t line_count(const std::vector<Hunk>& hunks) {
  std::size_t n = 0;
  for (const auto& h : hunks) n += h.lines.size();
  return n;
}

}  // namespace

void Session::RepoDeleter::operator()(git_repository* r) const noexcept {
  if (r) git_repository_free(r);
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// ---------------------------------------------------------------------------------------------
// Lifecycle and refresh

Result<Session> Session::create(const fs::path& dir) {
  auto found = git2::discover(dir);
  if (!found.ok()) return found.error();
  return with_repository(RepoPtr(std::move(found).value().release()), {});
}

Result<Session> Session::limited(const std::vector<fs::path>& paths) {
  if (paths.empty()) return Error("no path given");
  auto found = git2::discover(start_directory(paths.front()));
  if (!found.ok()) return found.error();
  return with_repository(RepoPtr(std::move(found).value().release()), paths);
}

Session Session::with_repository(RepoPtr repo, const std::vector<fs::path>& paths) {
  git2::init();
  Session s;
  s.repo = std::move(repo);
  s.workdir = worktree::workdir_of(s.repo.get());
  s.paths = Paths::create(s.workdir, paths);
  s.reload();
  return s;
}

void Session::open(const fs::path& dir) {
  auto found = git2::discover(dir);
  if (!found.ok()) {
    message = found.error().text();
    return;
  }
  RepoPtr next(std::move(found).value().release());
  workdir = worktree::workdir_of(next.get());
  repo = std::move(next);
  paths = Paths();
  start_paths.reset();
  // The details of a commit of the previous repository must not stay on screen: reload keeps
  // `details` only so that a commit's details outlive a refresh of the same repository.
  details.reset();
  reload();
}

std::string Session::name() const {
  if (workdir) {
    // libgit2 hands out the work tree with a trailing "/", so take the last non-empty component.
    std::string last;
    for (const auto& part : *workdir) {
      const std::string s = part.string();
      if (!s.empty() && s != "/") last = s;
    }
    if (!last.empty()) return decode_utf8(last);
  }
  return "varnel";
}

void Session::reload() { reload_all(/*optional_locks=*/true); }

void Session::reload_all(bool optional_locks) {
  message.clear();
  head = resolve_head(repo.get());

  ++history_loads;
  auto loaded = report(history::load(repo.get(), kHistoryLimit, paths));
  commits = loaded ? std::move(*loaded) : std::vector<Commit>{};

  auto lists = report(branches::load(repo.get()));
  branches = lists ? std::move(*lists) : Branches{};
  load_stashes();

  refresh_status(optional_locks);

  if (message.empty()) {
    if (paths.empty()) {
      message = std::to_string(commits.size()) + " commits";
    } else {
      std::string joined;
      for (const auto& p : paths.list()) {
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      message = std::to_string(commits.size()) + " commits touching " + joined;
    }
  }

  selection.reset();
  shown_stash.reset();
  commit_files.clear();
  opened.reset();
  diffs.clear();
  more_files = 0;
}

void Session::reload_changes() { refresh_status(/*optional_locks=*/!polling_); }

void Session::refresh_status(bool optional_locks) {
  if (!workdir) {
    // A bare repository has no changes; none may linger from a repository opened before it.
    changes = Changes{};
    raw_status.clear();
    return;
  }
  if (optional_locks) ++index_refreshes;
  auto text = report(worktree::raw_status(*workdir, paths.list(), optional_locks));
  if (text) {
    changes = worktree::parse(*text);
    raw_status = std::move(*text);
  } else {
    changes = Changes{};
    raw_status.clear();
  }
}

void Session::poll() {
  if (!workdir) return;
  const auto now = resolve_head(repo.get());
  if (now != head) {
    head = now;
    reload_all(/*optional_locks=*/false);
    return;
  }
  // Without optional locks: a poll running beside the user's own git must never take the index
  // lock and make their command fail.
  auto text = worktree::raw_status(*workdir, paths.list(), /*optional_locks=*/false);
  if (!text.ok()) return;  // shown by the next reload, never by a background poll
  if (*text == raw_status) return;
  raw_status = std::move(*text);
  changes = worktree::parse(raw_status);
  if (selection && selection->as_side()) {
    struct Quiet {
      bool& flag;
      explicit Quiet(bool& f) : flag(f) { flag = true; }
      ~Quiet() { flag = false; }
    } quiet(polling_);
    restore_file_selection();
  }
}

// ---------------------------------------------------------------------------------------------
// Rows, selection and navigation

std::vector<Side> Session::working_rows() const {
  std::vector<Side> rows;
  if (!workdir) return rows;
  if (!changes.unstaged.empty()) rows.push_back(Side::Unstaged);
  if (!changes.staged.empty()) rows.push_back(Side::Staged);
  return rows;
}

std::size_t Session::rows() const { return working_rows().size() + commits.size(); }

std::optional<std::size_t> Session::row_of(const Selection& s) const {
  const auto working = working_rows();
  if (const auto* side = s.as_side()) {
    const auto it = std::find(working.begin(), working.end(), side->side);
    if (it == working.end()) return std::nullopt;
    return static_cast<std::size_t>(it - working.begin());
  }
  const auto index = s.as_commit()->index;
  if (index >= commits.size()) return std::nullopt;
  return working.size() + index;
}

std::optional<Selection> Session::selection_at(std::size_t row) const {
  const auto working = working_rows();
  if (row < working.size()) return Selection::side(working[row]);
  if (row - working.size() < commits.size()) return Selection::commit(row - working.size());
  return std::nullopt;
}

void Session::select(const Selection& s) {
  selection = s;
  shown_stash.reset();
  opened.reset();
  diffs.clear();
  more_files = 0;
  commit_files.clear();

  if (const auto* c = s.as_commit()) {
    if (c->index >= commits.size()) return;
    const Oid id = commits[c->index].id;
    details = report(history::details(repo.get(), id));
    // A partial clone may lack the trees and blobs that the commit's diff reads: git fetches
    // what is missing, the trees first and then the changed files' blobs, each kind in one run.
    // A failed fetch is not shown here: a file whose blob stays missing says so in its diff.
    const auto promisor_remote = promisor::remote_of(repo.get());
    if (promisor_remote)
      (void)promisor::fetch_missing(repo.get(), *promisor_remote, promisor::trees_of(repo.get(), id));
    auto files = report(diff::changes(repo.get(), id, paths));
    commit_files = files ? std::move(*files) : std::vector<FileChange>{};
    if (promisor_remote) {
      std::vector<Oid> blobs;
      for (const FileChange& f : commit_files) {
        if (f.old_id && f.old_id != f.new_id) blobs.push_back(*f.old_id);
        if (f.new_id) blobs.push_back(*f.new_id);
      }
      (void)promisor::fetch_missing(repo.get(), *promisor_remote, blobs);
    }
    if (!commit_files.empty()) open_file(FileRef::commit(0));
    return;
  }

  const Side side = s.as_side()->side;
  details.reset();
  reload_changes();  // a working-tree row always shows fresh status
  if (!changes.of(side).empty()) open_file(FileRef::working(side, 0));
}

void Session::step(Direction d) {
  std::size_t target = 0;
  if (selection) {
    if (const auto row = row_of(*selection)) {
      if (d == Direction::Down) {
        target = *row + 1;
      } else {
        if (*row == 0) return;
        target = *row - 1;
      }
    }
  }
  if (auto next = selection_at(target)) select(*next);
}

std::vector<FileRef> Session::file_order() const {
  std::vector<FileRef> order;
  if (selection) {
    if (const auto* side = selection->as_side()) {
      const auto n = changes.of(side->side).size();
      order.reserve(n);
      for (std::size_t i = 0; i < n; ++i) order.push_back(FileRef::working(side->side, i));
      return order;
    }
  }
  order.reserve(commit_files.size());
  for (std::size_t i = 0; i < commit_files.size(); ++i) order.push_back(FileRef::commit(i));
  return order;
}

void Session::open_file(const FileRef& f) {
  opened = f;
  const auto loaded = [&] {
    return std::any_of(diffs.begin(), diffs.end(), [&](const FileDiff& d) { return d.file == f; });
  };
  if (loaded()) return;
  load_diff(0);
  if (loaded()) return;
  const auto order = file_order();
  const auto it = std::find(order.begin(), order.end(), f);
  load_diff(it == order.end() ? 0 : static_cast<std::size_t>(it - order.begin()));
}

void Session::step_file(Direction d) {
  const auto order = file_order();
  std::size_t target = 0;
  if (opened) {
    if (order.empty()) return;
    const auto it = std::find(order.begin(), order.end(), *opened);
    if (it != order.end()) {
      const auto pos = static_cast<std::size_t>(it - order.begin());
      if (d == Direction::Down) {
        target = pos + 1;
      } else {
        if (pos == 0) return;
        target = pos - 1;
      }
    }
  }
  if (target < order.size()) open_file(order[target]);
}

void Session::load_diff(std::size_t start) {
  diffs.clear();
  more_files = 0;
  const auto order = file_order();
  if (start >= order.size()) return;

  std::size_t taken = 0;
  std::size_t lines = 0;
  for (std::size_t pos = start; pos < order.size(); ++pos) {
    if (taken > 0 && lines > kLineBudget) {
      more_files = order.size() - pos;
      return;
    }
    ++taken;
    const FileRef& ref = order[pos];
    std::optional<FileDiff> loaded;
    if (const auto* w = ref.as_working()) {
      const auto& list = changes.of(w->side);
      if (workdir && w->index < list.size()) {
        const Entry& e = list[w->index];
        auto hunks = report(worktree::patch(*workdir, e, w->side));
        loaded = FileDiff{e.label, hunks ? std::move(*hunks) : std::vector<Hunk>{}, ref, e.kind};
      }
    } else if (const auto* c = ref.as_commit()) {
      if (c->index < commit_files.size()) {
        const FileChange& change = commit_files[c->index];
        auto hunks = report(diff::patch(repo.get(), change));
        loaded = FileDiff{change.path, hunks ? std::move(*hunks) : std::vector<Hunk>{}, ref, change.kind};
      }
    }
    if (!loaded) continue;  // a stale reference is never read; it still counts as taken
    // A file with nothing to show in lines (binary, a mode change, a pure rename) still costs a
    // read and a row, so it counts as one line: thousands of them stay bounded too.
    lines += std::max<std::size_t>(1, line_count(loaded->hunks));
    diffs.push_back(std::move(*loaded));
  }
}

void Session::restore_file_selection() {
  // A selected commit's files and diffs do not depend on the status: leave them as they are
  // (a commit can be made with Ctrl+Enter while a commit row is selected).
  if (selection && selection->as_commit()) return;

  diffs.clear();
  more_files = 0;
  if (!selection) return;

  const Side side = selection->as_side()->side;
  const std::size_t n = changes.of(side).size();
  if (n > 0) {
    std::size_t index = 0;
    if (opened) {
      if (const auto* w = opened->as_working(); w && w->side == side) index = std::min(w->index, n - 1);
    }
    open_file(FileRef::working(side, index));
    return;
  }

  opened.reset();
  selection.reset();
  if (workdir) {
    const auto working = working_rows();
    if (!working.empty()) select(Selection::side(working.front()));
  }
}

// ---------------------------------------------------------------------------------------------
// Actions

void Session::stage(Side side, std::size_t index) {
  if (!workdir) return;
  const auto& list = changes.of(side);
  if (index >= list.size()) return;
  const std::string path = list[index].path;  // for a rename, the new path
  const bool ok = side == Side::Staged ? report(worktree::unstage_file(*workdir, path))
                                       : report(worktree::stage_file(*workdir, path));
  if (ok) message = (side == Side::Staged ? "unstaged " : "staged ") + path;
  reload_changes();
  restore_file_selection();
}

void Session::apply_hunk(Side side, std::string_view patch_text) {
  if (!workdir) return;
  if (report(worktree::apply_hunk(*workdir, patch_text, side)))
    message = side == Side::Staged ? "unstaged hunk" : "staged hunk";
  reload_changes();
  restore_file_selection();
}

void Session::commit(std::string_view text, bool amend) {
  if (!workdir) return;
  if (amend && !head) {
    message = kNothingToAmend;
    return;
  }
  if (auto out = report(worktree::commit(*workdir, text, amend))) {
    message = first_line(*out);
    head = resolve_head(repo.get());

    // The history gains a commit at the top, so a selected commit row moves down: keep it on the
    // same commit rather than on whatever now sits at its old index.
    std::optional<Oid> selected_id;
    if (selection) {
      if (const auto* c = selection->as_commit(); c && c->index < commits.size()) selected_id = commits[c->index].id;
    }

    ++history_loads;
    auto loaded = report(history::load(repo.get(), kHistoryLimit, paths));
    commits = loaded ? std::move(*loaded) : std::vector<Commit>{};
    auto lists = report(branches::load(repo.get()));
    branches = lists ? std::move(*lists) : Branches{};

    if (selected_id) {
      const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == *selected_id; });
      if (it != commits.end()) {
        selection = Selection::commit(static_cast<std::size_t>(it - commits.begin()));
      } else {
        selection.reset();
        commit_files.clear();
        opened.reset();
        diffs.clear();
        more_files = 0;
      }
    }
  }
  reload_changes();
  restore_file_selection();
}

void Session::create_branch(std::string_view name) {
  if (!workdir) return;
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return;
  if (!report(branches::create(*workdir, trimmed))) return;
  reload();
  message = "created " + trimmed;
}

void Session::switch_to(std::string_view name) {
  if (!workdir) return;
  if (!report(branches::switch_to(*workdir, branches.git_name(name)))) return;
  reload();
  message = "on " + std::string(name);
}

}  // namespace varnel
