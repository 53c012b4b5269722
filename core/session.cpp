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

bool is_detached(git_repository* repo) { return repo && git_repository_head_detached(repo) == 1; }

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

// The two commit ids of a submodule's pointer change ("-Subproject commit X", "+Subproject commit
// Y"), or nothing when the patch is not one. git marks a submodule with changes of its own inside
// by "-dirty" after the id.
struct Gitlink {
  std::string old_id, new_id;
};
std::optional<Gitlink> gitlink_change(std::string_view patch) {
  Gitlink g;
  bool any = false;
  for (std::size_t pos = 0; pos < patch.size();) {
    std::size_t end = patch.find('\n', pos);
    if (end == std::string_view::npos) end = patch.size();
    const std::string_view line = patch.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 2 || line.substr(1).rfind("Subproject commit ", 0) != 0) continue;
    const std::string id(trim(line.substr(1 + 18)));
    if (line[0] == '-') g.old_id = id, any = true;
    if (line[0] == '+') g.new_id = id, any = true;
  }
  if (!any) return std::nullopt;
  return g;
}

std::string without_dirty(std::string id) {
  if (id.ends_with("-dirty")) id.resize(id.size() - 6);
  return id;
}

// 32768 as "32,768".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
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
// A remote command that still runs is interrupted (as Ctrl+C would: git removes its own lock
// files) before the worker is waited for; a local write finishes.
Session::~Session() { cancel_remote(); }

// ---------------------------------------------------------------------------------------------
// Lifecycle and background work

Result<Session> Session::create(const fs::path& dir, Mode mode) {
  auto found = git2::discover(dir);
  if (!found.ok()) return found.error();
  return with_repository(RepoPtr(std::move(found).value().release()), {}, mode);
}

Result<Session> Session::limited(const std::vector<fs::path>& paths, Mode mode) {
  if (paths.empty()) return Error("no path given");
  auto found = git2::discover(start_directory(paths.front()));
  if (!found.ok()) return found.error();
  return with_repository(RepoPtr(std::move(found).value().release()), paths, mode);
}

Session Session::with_repository(RepoPtr repo, const std::vector<fs::path>& paths, Mode mode) {
  git2::init();
  Session s;
  s.mode_ = mode;
  s.repo = std::move(repo);
  s.workdir = worktree::workdir_of(s.repo.get());
  s.paths = Paths::create(s.workdir, paths);
  s.start_runner();
  s.reload();
  return s;
}

void Session::start_runner() {
  // The old repository's reads are pointless now; a write of it that runs is waited for.
  runner_.reset();
  if (mode_ == Mode::Inline) return;
  runner_ = jobs::Runner::start(repo.get());
  // Without a handle of its own the worker cannot run: the work then runs within each call.
  if (!runner_) mode_ = Mode::Inline;
  if (runner_ && mode_ == Mode::Background && wake_) runner_->set_wake(wake_);
}

void Session::set_wake(std::function<void()> wake) {
  wake_ = std::move(wake);
  // Only a caller that does not wait for its work needs waking when a result is ready.
  if (runner_ && mode_ == Mode::Background) runner_->set_wake(wake_);
}

void Session::submit(jobs::Kind kind, jobs::Topic topic, std::string label, jobs::Work work, jobs::Lane lane) {
  if (!runner_) {
    jobs::Context ctx(repo.get(), nullptr, nullptr, nullptr, &kept_, [this](jobs::Apply part) { part(*this); });
    if (jobs::Apply apply = work(ctx)) apply(*this);
    return;
  }
  runner_->submit(kind, topic, std::move(label), std::move(work), lane);
  if (mode_ == Mode::Waiting) settle();
}

void Session::pump() {
  if (!runner_) return;
  while (auto apply = runner_->take()) (*apply)(*this);
}

void Session::settle() {
  if (!runner_) return;
  while (auto apply = runner_->wait_next()) (*apply)(*this);
}

std::optional<std::string> Session::write_in_progress() const {
  if (!runner_) return std::nullopt;
  return runner_->write_label();
}

std::optional<std::string> Session::activity(std::chrono::steady_clock::duration after) const {
  if (!runner_) return std::nullopt;
  auto a = runner_->activity();
  if (!a || a->elapsed < after) return std::nullopt;
  if (a->count == 0) return a->label;
  return a->label + " " + counted(a->count, grouped(a->count), "commit", "commits");
}

void Session::open(const fs::path& dir) {
  auto found = git2::discover(dir);
  if (!found.ok()) {
    message = found.error().text();
    return;
  }
  RepoPtr next(std::move(found).value().release());
  cancel_remote();
  runner_.reset();  // before the handle it was opened beside goes
  // Its outcome will never be applied: the window stops showing it here.
  if (remote_running_) std::exchange(remote_running_, nullptr)->finish();
  workdir = worktree::workdir_of(next.get());
  repo = std::move(next);
  paths = Paths();
  start_paths.reset();
  // What was found in the previous repository goes with it.
  close_blame();
  seeking_.reset();
  full_messages.reset();
  messages_asked_.reset();
  stop_search_beyond();
  listed_ids_.reset();
  // A commit of the previous repository must not stay selected because its id is listed here too
  // (a clone of it), and its details must not stay on screen.
  reset_view();
  start_runner();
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

// ---------------------------------------------------------------------------------------------
// Refresh

Session::StatusRead Session::read_status(const std::optional<fs::path>& workdir, const Paths& paths,
                                         jobs::Context& ctx, bool optional_locks) {
  StatusRead read;
  read.optional_locks = optional_locks;
  if (!workdir) return read;
  read.text = worktree::raw_status(*workdir, paths.list(), optional_locks);
  if (read.text->ok()) read.changes = worktree::parse(**read.text);
  read.operation = operation::read(ctx.repo());
  return read;
}

Session::Loaded Session::read_all(const std::optional<fs::path>& workdir, const Paths& paths, jobs::Context& ctx,
                                  bool optional_locks, Walking walking) {
  Loaded l;
  l.head = resolve_head(ctx.repo());
  l.detached = is_detached(ctx.repo());
  // The walk first: its first rows are streamed to the window, and they need only HEAD. The branch
  // list (thousands of references, each with its upstream's counts), the stashes and the kept
  // discards are shown with the rest of the reload, so reading them first only made the first
  // screen wait.
  read_history(paths, ctx, walking, l);
  if (ctx.cancelled()) return l;
  l.branches = branches::load(ctx.repo());
  l.stashes = stash::list(ctx.repo());
  if (workdir) l.kept = discard::kept(*workdir, kKeptShown);
  l.status = read_status(workdir, paths, ctx, optional_locks);
  return l;
}

namespace {

// The first screen of rows goes out as soon as it is laid out, the rest in larger parts: few
// enough that applying them costs the window nothing, many enough that the list visibly grows.
constexpr std::size_t kFirstRows = 128;
constexpr std::size_t kPartRows = 4096;

// A walk the worker keeps for load_more, under the number the session knows it by.
struct KeptWalk {
  std::uint64_t id;
  std::unique_ptr<history::Walk> walk;
};

}  // namespace

void Session::read_history(const Paths& paths, jobs::Context& ctx, Walking walking, Loaded& l) {
  auto started = history::Walk::start(ctx.repo(), paths, ctx.cancel_flag());
  if (!started.ok()) {
    l.commits = started.error();
    return;
  }
  std::unique_ptr<history::Walk> walk = std::move(*started);
  history::Walk& w = *walk;
  std::vector<Commit> rows;
  std::size_t published = 0;
  std::size_t part = kFirstRows;
  while (!w.done() && w.walked() < walking.limit) {
    if (Status st = w.next(rows, part, walking.limit); !st.ok()) {
      l.commits = st.error();
      return;
    }
    if (ctx.cancelled()) return;
    ctx.count(published + rows.size());
    // The part that ends the walk comes with the rest of the reload (the status, the branches), so
    // that a short history changes on screen at once, never in two steps.
    if (!walking.stream || rows.empty() || w.done()) continue;
    const bool first = published == 0;
    published += rows.size();
    ctx.publish([rows = std::move(rows), first, head = l.head, detached = l.detached](Session& s) mutable {
      s.take_rows(std::move(rows), first, head, detached);
    });
    rows.clear();
    part = kPartRows;
  }
  auto tail = w.tail();
  if (!tail.ok()) {
    l.commits = tail.error();
    return;
  }
  l.tail_rows = tail->size();
  rows.insert(rows.end(), std::make_move_iterator(tail->begin()), std::make_move_iterator(tail->end()));
  // With a path limit the walk's end is not the list's: commits touching the paths may lie beyond.
  l.cut = !w.done();
  l.streamed = published > 0;
  l.commits = std::move(rows);
  // A walk with older commits left is kept for load_more; the one kept before goes either way.
  ctx.kept().reset();
  if (l.cut) {
    l.more = walking.keep_as;
    ctx.kept() = std::make_shared<KeptWalk>(KeptWalk{walking.keep_as, std::move(walk)});
  }
}

void Session::load_more() {
  if (!more_walk_ || loading_more_) return;
  loading_more_ = true;
  submit(jobs::Kind::Read, jobs::Topic::More, "Loading history\xE2\x80\xA6",
         [id = more_walk_, drop = tail_rows_, limit = history_limit](jobs::Context& ctx) -> jobs::Apply {
           const auto kept = std::static_pointer_cast<KeptWalk>(ctx.kept());
           // Another load replaced the walk since: its own apply says what is left.
           if (!kept || kept->id != id) return {};
           history::Walk& w = *kept->walk;
           const std::size_t until = w.walked() + limit;
           std::vector<Commit> rows;
           std::size_t given = 0;
           std::optional<Error> failed;
           while (!w.done() && w.walked() < until) {
             if (Status st = w.next(rows, kPartRows, until); !st.ok()) {
               failed = st.error();
               break;
             }
             if (ctx.cancelled()) return {};
             ctx.count(given + rows.size());
             if (rows.empty()) continue;
             const std::size_t n = rows.size();
             ctx.publish([rows = std::move(rows), drop = given == 0 ? drop : 0](Session& s) mutable {
               s.take_more(std::move(rows), drop);
             });
             given += n;
             rows.clear();
           }
           std::size_t tail_rows = 0;
           if (!failed) {
             auto tail = w.tail();
             if (tail.ok()) {
               tail_rows = tail->size();
               rows.insert(rows.end(), std::make_move_iterator(tail->begin()), std::make_move_iterator(tail->end()));
             } else {
               failed = tail.error();
             }
           }
           const bool done = w.done();
           if (done || failed) ctx.kept().reset();
           return [rows = std::move(rows), drop = given == 0 ? drop : 0, tail_rows, done, failed, id,
                   until](Session& s) mutable {
             s.loading_more_ = false;
             if (failed) {
               s.more_walk_ = 0;
               s.seeking_.reset();
               s.report(Status(*failed));
               return;
             }
             s.take_more(std::move(rows), drop);
             s.tail_rows_ = tail_rows;
             s.history_cut = !done;
             s.more_walk_ = done ? 0 : id;
             s.walk_reach_ = until;
             s.show_count();
             s.go_on_seeking();
           };
         });
}

void Session::take_more(std::vector<Commit> rows, std::size_t drop_tail) {
  // The rows laid out as if the history ended are laid out again, for good, by the walk that
  // goes on. A commit selected among them stays selected on its new row; it goes only when the
  // new rows do not list it.
  std::optional<Oid> moved;
  if (drop_tail > 0) {
    const std::size_t keep = commits.size() - std::min(drop_tail, commits.size());
    if (const auto* c = selection ? selection->as_commit() : nullptr; c && c->index >= keep) moved = commits[c->index].id;
    if (head_index && *head_index >= keep) head_index.reset();
    commits.resize(keep);
  }
  const std::size_t from = commits.size();
  commits.insert(commits.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  if (moved) {
    const auto it = std::find_if(commits.begin() + static_cast<std::ptrdiff_t>(from), commits.end(),
                                 [&](const Commit& c) { return c.id == *moved; });
    if (it != commits.end())
      selection = Selection::commit(static_cast<std::size_t>(it - commits.begin()));
    else
      reset_view();
  }
  if (head && !head_index) {
    const auto it = std::find_if(commits.begin() + static_cast<std::ptrdiff_t>(from), commits.end(),
                                 [&](const Commit& c) { return c.id == *head; });
    if (it != commits.end()) head_index = static_cast<std::size_t>(it - commits.begin());
  }
}

void Session::take_rows(std::vector<Commit> rows, bool first, std::optional<Oid> now_head, bool now_detached) {
  std::size_t from = commits.size();
  if (first) {
    // A commit selected in the list being replaced stays selected only if it is among the first
    // rows of the new one (the final apply keeps it by id as usual).
    const std::optional<Oid> selected_id = selected_commit();
    dispose(std::exchange(commits, std::move(rows)));
    from = 0;
    head = now_head;
    detached = now_detached;
    head_index.reset();
    if (selected_id) {
      const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == *selected_id; });
      if (it != commits.end())
        selection = Selection::commit(static_cast<std::size_t>(it - commits.begin()));
      else
        reset_view();
    }
  } else {
    commits.insert(commits.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  if (head && !head_index) {
    const auto it = std::find_if(commits.begin() + static_cast<std::ptrdiff_t>(from), commits.end(),
                                 [&](const Commit& c) { return c.id == *head; });
    if (it != commits.end()) head_index = static_cast<std::size_t>(it - commits.begin());
  }
}

namespace {

// Whether the diff view lists the work tree's files (a side, or nothing yet): only then does a new
// status change the list that loaded diffs are checked against. A commit's or a stash's files stay
// as they were, and the diffs asked for them are still wanted.
bool lists_working_files(const Session& s) { return !s.shown_stash && !(s.selection && s.selection->as_commit()); }

}  // namespace

void Session::apply_status(StatusRead read) {
  if (!read.text) {
    // A bare repository has no changes; none may linger from a repository opened before it.
    changes = Changes{};
    raw_status.clear();
    if (lists_working_files(*this)) ++files_version_;
    return;
  }
  if (read.optional_locks) ++index_refreshes;
  auto text = report(std::move(*read.text));
  if (text) {
    changes = std::move(read.changes);
    raw_status = std::move(*text);
  } else {
    changes = Changes{};
    raw_status.clear();
  }
  if (lists_working_files(*this)) ++files_version_;
  set_operation(std::move(read.operation));
}

void Session::apply_history(Loaded& l) {
  ++history_loads;
  history_cut = l.cut;
  more_walk_ = l.more;
  tail_rows_ = l.tail_rows;
  walk_reach_ = history_limit;
  loading_more_ = false;
  auto list = report(std::move(*l.commits));
  if (!list) {
    commits.clear();  // rows already taken from a walk that then failed go too
    more_walk_ = 0;
  } else if (l.streamed) {
    commits.insert(commits.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  } else {
    dispose(std::exchange(commits, std::move(*list)));
  }
}

void Session::dispose(std::vector<Commit> old) {
  if (!runner_ || mode_ != Mode::Background || old.empty()) return;  // freed here
  runner_->submit(jobs::Kind::Read, jobs::Topic::Dispose, "",
                  [old = std::make_shared<std::vector<Commit>>(std::move(old))](jobs::Context&) mutable -> jobs::Apply {
                    old.reset();
                    return {};
                  });
}

void Session::apply_branches(Result<Branches> lists) {
  auto loaded = report(std::move(lists));
  branches = loaded ? std::move(*loaded) : Branches{};
  locate_head();
}

std::optional<Oid> Session::selected_commit() const {
  if (!selection) return std::nullopt;
  const auto* c = selection->as_commit();
  if (!c || c->index >= commits.size()) return std::nullopt;
  return commits[c->index].id;
}

void Session::reset_view() {
  selection.reset();
  details.reset();
  shown_stash.reset();
  commit_files.clear();
  opened.reset();
  diffs.clear();
  more_files = 0;
  ++files_version_;
}

// Opening, reloading and clicking a row only read: their status runs without optional locks, so
// they never take the index lock from a git the user runs beside Varnel. Only the status read
// after one of the user's own writes refreshes the index's stat data.
void Session::reload() { reload_all(/*optional_locks=*/false); }

void Session::reload_all(bool optional_locks, std::optional<std::string> then_say) {
  seeking_.reset();  // the walk it would go on with is replaced
  // A reload the poll asked for (without optional locks) may be applied after a command that was
  // asked for while the poll ran: what that command said stays in the message line.
  const bool polled = !optional_locks;
  // The rows are shown as the walk lays them out, unless a selected commit must keep its place (it
  // stays selected by id once the whole list is in).
  submit(jobs::Kind::Read, jobs::Topic::Reload, "Loading history\xE2\x80\xA6",
         [workdir = workdir, paths = paths, optional_locks, walking = walking(!selected_commit()),
          then_say = std::move(then_say), polled, refreshes = index_refreshes](jobs::Context& ctx) -> jobs::Apply {
           auto loaded = read_all(workdir, paths, ctx, optional_locks, walking);
           if (ctx.cancelled()) return {};
           return [loaded = std::move(loaded), then_say, polled, refreshes](Session& s) mutable {
             std::optional<std::string> said;
             if (polled && s.index_refreshes != refreshes) said = s.message;
             s.apply_loaded(std::move(loaded));
             if (then_say) s.message = *then_say;
             if (said) s.message = std::move(*said);
           };
         });
}

void Session::apply_loaded(Loaded l) {
  // A selected commit stays selected, by its id, while the reload still lists it; the details
  // panel must never show a commit that is not the selected one.
  const std::optional<Oid> selected_id = selected_commit();

  message.clear();
  head = l.head;
  detached = l.detached;
  apply_history(l);
  apply_branches(std::move(*l.branches));
  auto listed = report(std::move(*l.stashes));
  stashes = listed ? std::move(*listed) : std::vector<stash::Entry>{};
  if (l.kept) apply_kept(std::move(*l.kept));
  apply_status(std::move(l.status));

  if (message.empty()) show_count();

  if (selected_id) {
    const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == *selected_id; });
    if (it != commits.end()) {
      // Same commit: its details, files and loaded diffs are still right.
      selection = Selection::commit(static_cast<std::size_t>(it - commits.begin()));
      return;
    }
  }
  reset_view();
}

void Session::show_count() {
  if (paths.empty()) {
    message = counted(commits.size(), "commit", "commits");
    if (more_walk_) message += " (more below)";
    return;
  }
  std::string joined;
  for (const auto& p : paths.list()) {
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  if (history_cut) {
    // Only the newest commits were walked: say so rather than end the history silently.
    message = counted(commits.size(), grouped(commits.size()), "commit", "commits") + " touching " + joined +
              " in the newest " + grouped(walk_reach_);
  } else {
    message = counted(commits.size(), "commit", "commits") + " touching " + joined;
  }
}

void Session::locate_head() {
  head_index.reset();
  if (!head) return;
  const auto it = std::find_if(commits.begin(), commits.end(), [&](const Commit& c) { return c.id == *head; });
  if (it != commits.end()) head_index = static_cast<std::size_t>(it - commits.begin());
}

void Session::set_operation(std::optional<Operation> op) {
  operation = std::move(op);
  operation_line.clear();
  if (!operation) return;
  operation_line = operation->text;
  if (const std::size_t n = changes.conflicts.size(); n > 0)
    operation_line += " \xE2\x80\x94 " + std::to_string(n) + (n == 1 ? " conflict" : " conflicts");  // U+2014
}

void Session::reload_changes() {
  const bool quiet = polling_;
  submit(jobs::Kind::Read, jobs::Topic::Status, "Reading the status\xE2\x80\xA6",
         [workdir = workdir, paths = paths, quiet](jobs::Context& ctx) -> jobs::Apply {
           auto read = read_status(workdir, paths, ctx, /*optional_locks=*/false);
           if (ctx.cancelled()) return {};
           return [read = std::move(read), quiet](Session& s) mutable {
             Quiet q(s.polling_, quiet);
             s.apply_status(std::move(read));
           };
         });
}

void Session::poll() {
  if (!workdir || busy()) return;
  submit(jobs::Kind::Read, jobs::Topic::Poll, "",
         [workdir = workdir, paths = paths, head = head, detached = detached](jobs::Context& ctx) -> jobs::Apply {
           const auto now = resolve_head(ctx.repo());
           // Detaching HEAD at the commit it is on moves nothing, but the branch list and the HEAD
           // chip must follow.
           if (now != head || is_detached(ctx.repo()) != detached) {
             return [now](Session& s) {
               s.head = now;
               s.reload_all(/*optional_locks=*/false);
             };
           }
           // Without optional locks: a poll running beside the user's own git must never take the
           // index lock and make their command fail.
           auto text = worktree::raw_status(*workdir, paths.list(), /*optional_locks=*/false);
           if (!text.ok()) return {};  // shown by the next reload, never by a background poll
           // An operation can start or end without the status changing (a merge that stopped for
           // its message, a bisection); reading its state is a few file checks.
           auto op = operation::read(ctx.repo());
           Changes changes = worktree::parse(*text);
           return [text = std::move(*text), changes = std::move(changes), op = std::move(op)](Session& s) mutable {
             if (text == s.raw_status) {
               s.set_operation(std::move(op));
               return;
             }
             s.raw_status = std::move(text);
             s.changes = std::move(changes);
             if (lists_working_files(s)) ++s.files_version_;
             s.set_operation(std::move(op));
             if (s.selection && s.selection->as_side()) {
               Quiet quiet(s.polling_, true);
               s.restore_file_selection();
             }
           };
         });
}
// ---------------------------------------------------------------------------------------------
// Rows, selection and navigation

std::vector<Side> Session::working_rows() const {
  std::vector<Side> rows;
  if (!workdir) return rows;
  if (!changes.conflicts.empty()) rows.push_back(Side::Conflicted);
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
  seeking_.reset();  // a row chosen ends the look for another
  reset_view();
  selection = s;
  const bool quiet = polling_;

  if (const auto* c = s.as_commit()) {
    if (c->index >= commits.size()) return;  // never the details of a commit that is not the selected one
    const Oid id = commits[c->index].id;
    submit(jobs::Kind::Read, jobs::Topic::View, "Loading the commit\xE2\x80\xA6",
           [workdir = workdir, paths = paths, id, quiet](jobs::Context& ctx) -> jobs::Apply {
             auto view = read_commit(workdir, paths, id, /*fetch_missing=*/true, ctx);
             if (ctx.cancelled()) return {};
             return [id, quiet, view = std::move(view)](Session& s) mutable {
               // Read beside the ordered work: a reload may have moved or dropped the row since.
               if (s.selected_commit() != id) return;  // another row was selected since
               Quiet q(s.polling_, quiet);
               s.apply_commit(std::move(view));
             };
           },
           jobs::Lane::Objects);
    return;
  }

  // A working-tree row always shows fresh status.
  const Side side = s.as_side()->side;
  submit(jobs::Kind::Read, jobs::Topic::Status, "Reading the status\xE2\x80\xA6",
         [workdir = workdir, paths = paths, side, quiet](jobs::Context& ctx) -> jobs::Apply {
           auto read = read_status(workdir, paths, ctx, /*optional_locks=*/false);
           if (ctx.cancelled()) return {};
           return [read = std::move(read), side, quiet](Session& s) mutable {
             Quiet q(s.polling_, quiet);
             s.apply_status(std::move(read));
             if (s.selection != Selection::side(side)) return;  // another row was selected since
             if (!s.changes.of(side).empty()) s.open_file(FileRef::working(side, 0));
           };
         });
}

namespace {

// The position `count` steps from `pos` in a list of `n`, stopping at either end; nothing when the
// first step already leaves the list. Without a position the first step lands on 0.
std::optional<std::size_t> stepped(std::optional<std::size_t> pos, Direction d, std::size_t count, std::size_t n) {
  if (count == 0 || n == 0) return std::nullopt;
  if (!pos) {
    if (d == Direction::Up) return 0;
    return std::min(count - 1, n - 1);
  }
  if (d == Direction::Down) {
    if (*pos + 1 >= n) return std::nullopt;
    return std::min(*pos + count, n - 1);
  }
  if (*pos == 0) return std::nullopt;
  return *pos - std::min(count, *pos);
}

}  // namespace

void Session::step(Direction d, std::size_t count) {
  std::optional<std::size_t> row;
  if (selection) row = row_of(*selection);
  if (const auto target = stepped(row, d, count, rows()))
    if (auto next = selection_at(*target)) select(*next);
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

Session::CommitView Session::read_commit(const std::optional<fs::path>& workdir, const Paths& paths, const Oid& id,
                                         bool fetch_missing, jobs::Context& ctx, bool stash) {
  git_repository* repo = ctx.repo();
  CommitView view{history::details(repo, id), {}, std::nullopt, {}};
  // A partial clone may lack the trees and blobs that the commit's diff reads: git fetches what is
  // missing, the trees first and then the changed files' blobs, each kind in one run. A failed
  // fetch is not shown here: a file whose blob stays missing says so in its diff.
  const auto promisor_remote = fetch_missing ? promisor::remote_of(repo) : std::nullopt;
  if (promisor_remote) (void)promisor::fetch_missing(repo, *promisor_remote, promisor::trees_of(repo, id));
  auto files = diff::changes(repo, id, paths);
  if (files.ok())
    view.files = std::move(*files);
  else
    view.files_error = files.error();
  if (stash && files.ok()) {
    auto untracked = diff::stash_untracked(repo, id, paths);
    if (!untracked) {
      view.files_error = untracked.error();
    } else if (!untracked->empty()) {
      view.files.insert(view.files.end(), std::make_move_iterator(untracked->begin()),
                        std::make_move_iterator(untracked->end()));
      std::stable_sort(view.files.begin(), view.files.end(),
                       [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    }
  }
  if (promisor_remote) {
    std::vector<Oid> blobs;
    for (const FileChange& f : view.files) {
      if (f.old_id && f.old_id != f.new_id) blobs.push_back(*f.old_id);
      if (f.new_id) blobs.push_back(*f.new_id);
    }
    (void)promisor::fetch_missing(repo, *promisor_remote, blobs);
  }
  FileSource source;
  source.files = view.files;
  view.diffs = read_diffs(workdir, source, 0, ctx);
  return view;
}

void Session::apply_commit(CommitView view) {
  details = report(std::move(view.details));
  if (view.files_error) report(Status(*view.files_error));
  commit_files = std::move(view.files);
  ++files_version_;
  if (commit_files.empty()) return;
  opened = FileRef::commit(0);
  apply_diffs(std::move(view.diffs));
}

void Session::open_file(const FileRef& f) {
  opened = f;
  if (loaded_diff(f)) return;
  const bool quiet = polling_;
  const std::uint64_t version = files_version_;
  FileSource source = file_source();
  const jobs::Lane lane = lane_of(source);
  submit(jobs::Kind::Read, jobs::Topic::View, "Loading diffs\xE2\x80\xA6",
         [workdir = workdir, source = std::move(source), f, version, quiet](jobs::Context& ctx) -> jobs::Apply {
           auto loaded = read_diffs_for(workdir, source, f, ctx);
           if (ctx.cancelled()) return {};
           return [loaded = std::move(loaded), f, version, quiet](Session& s) mutable {
             if (s.files_version_ != version || s.opened != f) return;  // the list changed since
             Quiet q(s.polling_, quiet);
             s.apply_diffs(std::move(loaded));
           };
         },
         lane);
}

void Session::step_file(Direction d, std::size_t count) {
  const auto order = file_order();
  std::optional<std::size_t> pos;
  if (opened) {
    if (order.empty()) return;
    const auto it = std::find(order.begin(), order.end(), *opened);
    if (it != order.end()) pos = static_cast<std::size_t>(it - order.begin());
  }
  if (const auto target = stepped(pos, d, count, order.size())) open_file(order[*target]);
}

void Session::load_diff(std::size_t start) {
  diffs.clear();
  more_files = 0;
  FileSource source = file_source();
  if (start >= source.size()) return;
  const bool quiet = polling_;
  const std::uint64_t version = files_version_;
  const jobs::Lane lane = lane_of(source);
  submit(jobs::Kind::Read, jobs::Topic::View, "Loading diffs\xE2\x80\xA6",
         [workdir = workdir, source = std::move(source), start, version, quiet](jobs::Context& ctx) -> jobs::Apply {
           auto loaded = read_diffs(workdir, source, start, ctx);
           if (ctx.cancelled()) return {};
           return [loaded = std::move(loaded), version, quiet](Session& s) mutable {
             if (s.files_version_ != version) return;  // the list changed since
             Quiet q(s.polling_, quiet);
             s.apply_diffs(std::move(loaded));
           };
         },
         lane);
}

jobs::Lane Session::lane_of(const FileSource& source) {
  return source.side ? jobs::Lane::Ordered : jobs::Lane::Objects;
}

Session::FileSource Session::file_source() const {
  FileSource source;
  if (selection) {
    if (const auto* side = selection->as_side()) {
      source.side = side->side;
      source.entries = changes.of(side->side);
      return source;
    }
  }
  source.files = commit_files;
  return source;
}

Session::LoadedDiffs Session::read_diffs(const std::optional<fs::path>& workdir, const FileSource& source,
                                         std::size_t start, jobs::Context& ctx) {
  LoadedDiffs out;
  const std::size_t n = source.size();
  std::size_t taken = 0;
  std::size_t lines = 0;
  for (std::size_t pos = start; pos < n; ++pos) {
    if (ctx.cancelled()) return out;
    if (taken > 0 && lines > kLineBudget) {
      out.more_files = n - pos;
      return out;
    }
    ++taken;
    std::optional<FileDiff> loaded;
    if (source.side) {
      if (workdir) {
        const Entry& e = source.entries[pos];
        auto hunks = worktree::patch(*workdir, e, *source.side);
        if (!hunks.ok()) out.errors.push_back(hunks.error());
        loaded = FileDiff{e.label, hunks ? std::move(*hunks) : std::vector<Hunk>{}, FileRef::working(*source.side, pos),
                          e.kind};
      }
    } else {
      const FileChange& change = source.files[pos];
      auto hunks = diff::patch(ctx.repo(), change);
      if (!hunks.ok()) out.errors.push_back(hunks.error());
      loaded = FileDiff{change.path, hunks ? std::move(*hunks) : std::vector<Hunk>{}, FileRef::commit(pos), change.kind};
    }
    if (!loaded) continue;  // a stale reference is never read; it still counts as taken
    // A file with nothing to show in lines (binary, a mode change, a pure rename) still costs a
    // read and a row, so it counts as one line: thousands of them stay bounded too.
    lines += std::max<std::size_t>(1, line_count(loaded->hunks));
    out.diffs.push_back(std::move(*loaded));
  }
  return out;
}

Session::LoadedDiffs Session::read_diffs_for(const std::optional<fs::path>& workdir, const FileSource& source,
                                             const FileRef& file, jobs::Context& ctx) {
  LoadedDiffs first = read_diffs(workdir, source, 0, ctx);
  const auto shows = [&](const LoadedDiffs& l) {
    return std::any_of(l.diffs.begin(), l.diffs.end(), [&](const FileDiff& d) { return d.file == file; });
  };
  if (shows(first)) return first;
  std::optional<std::size_t> pos;
  if (const auto* w = file.as_working(); w && source.side == w->side && w->index < source.size()) pos = w->index;
  if (const auto* c = file.as_commit(); c && !source.side && c->index < source.size()) pos = c->index;
  LoadedDiffs from = read_diffs(workdir, source, pos.value_or(0), ctx);
  from.errors.insert(from.errors.begin(), first.errors.begin(), first.errors.end());
  return from;
}

void Session::apply_diffs(LoadedDiffs loaded) {
  for (Error& e : loaded.errors) report(Status(std::move(e)));
  diffs = std::move(loaded.diffs);
  more_files = loaded.more_files;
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

void Session::after_write(StatusRead status) {
  apply_status(std::move(status));
  restore_file_selection();
}

void Session::write_then_status(std::string label, std::function<jobs::Apply(const fs::path&)> command) {
  if (!workdir) return;
  submit(jobs::Kind::Write, jobs::Topic::Command, std::move(label),
         [workdir = workdir, paths = paths, command = std::move(command)](jobs::Context& ctx) -> jobs::Apply {
           jobs::Apply said = command(*workdir);
           if (ctx.cancelled()) return {};  // the window is closing: nothing will show the status
           auto status = read_status(workdir, paths, ctx, /*optional_locks=*/true);
           return [said = std::move(said), status = std::move(status)](Session& s) mutable {
             if (said) said(s);
             s.after_write(std::move(status));
           };
         });
}

void Session::write_then_reload(std::string label, std::function<Said(const fs::path&)> command) {
  if (!workdir) return;
  submit(jobs::Kind::Write, jobs::Topic::Command, std::move(label),
         [workdir = workdir, paths = paths, command = std::move(command),
          walking = walking(false)](jobs::Context& ctx) -> jobs::Apply {
           Said said = command(*workdir);
           if (!said.reload || ctx.cancelled()) return std::move(said.apply);
           auto loaded = read_all(workdir, paths, ctx, /*optional_locks=*/true, walking);
           if (ctx.cancelled()) return {};
           return [apply = std::move(said.apply), loaded = std::move(loaded)](Session& s) mutable {
             s.apply_loaded(std::move(loaded));
             if (apply) apply(s);
           };
         });
}

void Session::stage(Side side, std::size_t index) {
  if (!workdir) return;
  const auto& list = changes.of(side);
  if (index >= list.size()) return;
  if (side == Side::Conflicted) {
    // Adding or resetting it would replace git's record of the conflict.
    message = list[index].path + " has conflicts: mark it resolved or take a side";
    return;
  }
  const std::string path = list[index].path;  // for a rename, the new path
  const std::string old_path = list[index].old_path;
  const std::string label = list[index].label;
  const bool unstage = side == Side::Staged;
  write_then_status(unstage ? "Unstaging\xE2\x80\xA6" : "Staging\xE2\x80\xA6", [path, old_path, label, unstage](const fs::path& wd) {
    Status done = unstage ? worktree::unstage_file(wd, path, old_path) : worktree::stage_file(wd, path);
    return [done, label, unstage](Session& s) {
      if (s.report(done)) s.message = (unstage ? "unstaged " : "staged ") + label;
    };
  });
}

void Session::apply_hunk(Side side, std::string_view patch_text) {
  if (!workdir) return;
  if (side == Side::Conflicted) {
    message = "a conflict's diff cannot be staged: mark the file resolved or take a side";
    return;
  }
  const bool unstage = side == Side::Staged;
  const std::string label = unstage ? "Unstaging\xE2\x80\xA6" : "Staging\xE2\x80\xA6";
  if (const auto link = gitlink_change(patch_text)) {
    // git apply --cached takes a submodule's pointer change without complaint and stages nothing.
    // A submodule's pointer is staged as a whole, by its path: find the file the hunk belongs to.
    const Entry* entry = nullptr;
    for (const FileDiff& d : diffs) {
      const auto* w = d.file.as_working();
      if (!w || w->side != side || w->index >= changes.of(side).size()) continue;
      for (const Hunk& h : d.hunks)
        if (h.patch_text && *h.patch_text == patch_text) entry = &changes.of(side)[w->index];
    }
    std::optional<std::string> refused;
    if (!entry) {
      refused = "this submodule change is no longer listed; reload to see its current state";
    } else if (without_dirty(link->old_id) == without_dirty(link->new_id)) {
      refused = entry->path + ": the submodule has changes of its own; commit them inside it first";
    }
    const std::string path = entry ? entry->path : std::string();
    write_then_status(label, [refused, path, unstage](const fs::path& wd) -> jobs::Apply {
      if (refused) return [refused](Session& s) { s.message = *refused; };
      Status done = unstage ? worktree::unstage_file(wd, path) : worktree::stage_file(wd, path);
      return [done, path, unstage](Session& s) {
        if (s.report(done)) s.message = (unstage ? "unstaged " : "staged ") + path;
      };
    });
    return;
  }
  write_then_status(label, [patch = std::string(patch_text), side, unstage](const fs::path& wd) {
    Status done = worktree::apply_hunk(wd, patch, side);
    return [done, unstage](Session& s) {
      if (s.report(done)) s.message = unstage ? "unstaged hunk" : "staged hunk";
    };
  });
}

void Session::commit(std::string_view text, bool amend) {
  if (!workdir) return;
  if (amend && !head) {
    message = kNothingToAmend;
    return;
  }
  submit(jobs::Kind::Write, jobs::Topic::Command, amend ? kAmending : kCommitting,
         [workdir = workdir, paths = paths, text = std::string(text), amend,
          walking = walking(false)](jobs::Context& ctx) -> jobs::Apply {
           auto out = worktree::commit(*workdir, text, amend);
           if (ctx.cancelled()) return {};
           // The history gains a commit at the top: read it and the branches again with the status.
           std::optional<Loaded> after;
           if (out.ok()) {
             after.emplace();
             after->head = resolve_head(ctx.repo());
             after->branches = branches::load(ctx.repo());
             read_history(paths, ctx, walking, *after);
             if (ctx.cancelled()) return {};
           }
           auto status = read_status(workdir, paths, ctx, /*optional_locks=*/true);
           return [out = std::move(out), after = std::move(after), status = std::move(status)](Session& s) mutable {
             if (auto said = s.report(std::move(out))) {
               ++s.messages_used;
               s.message = first_line(*said);
               s.head = after->head;
               // A selected commit row moves down: keep it on the same commit rather than on
               // whatever now sits at its old index.
               const std::optional<Oid> selected_id = s.selected_commit();
               s.apply_history(*after);
               s.apply_branches(std::move(*after->branches));
               if (selected_id) {
                 const auto it = std::find_if(s.commits.begin(), s.commits.end(),
                                              [&](const Commit& c) { return c.id == *selected_id; });
                 if (it != s.commits.end())
                   s.selection = Selection::commit(static_cast<std::size_t>(it - s.commits.begin()));
                 else
                   s.reset_view();
               }
             }
             s.after_write(std::move(status));
           };
         });
}

void Session::create_branch(std::string_view name) {
  if (!workdir) return;
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return;
  write_then_reload("Creating the branch\xE2\x80\xA6", [trimmed](const fs::path& wd) -> Said {
    Status done = branches::create(wd, trimmed);
    if (!done.ok()) return {[done](Session& s) { s.report(done); }, false};
    return {[trimmed](Session& s) { s.message = "created " + trimmed; }, true};
  });
}

void Session::switch_to(std::string_view name) {
  if (!workdir) return;
  const std::string shown(name);
  write_then_reload("Switching\xE2\x80\xA6", [shown, git_name = branches.git_name(name)](const fs::path& wd) -> Said {
    auto warning = branches::switch_to(wd, git_name);
    if (!warning.ok()) return {[error = warning.error()](Session& s) { s.report(Status(error)); }, false};
    return {[shown, warning = std::move(*warning)](Session& s) {
              s.message = "on " + shown;
              // git's warning about commits left behind comes on standard error of a successful
              // switch. It keeps its line breaks: the message line shows it on one row and whole
              // in its tooltip.
              if (!warning.empty()) s.message += " \xE2\x80\x94 " + warning;  // U+2014
            },
            true};
  });
}

void Session::create_and_switch(std::string_view new_branch, std::string_view branch) {
  if (!workdir) return;
  const std::string name(trim(new_branch));
  if (name.empty()) return;
  write_then_reload("Switching\xE2\x80\xA6", [name, shown = std::string(branch),
                                                git_name = branches.git_name(branch)](const fs::path& wd) -> Said {
    Status created = branches::create(wd, name);
    if (!created.ok()) return {[created](Session& s) { s.report(created); }, false};
    auto warning = branches::switch_to(wd, git_name);
    // The branch was made either way: show it, with git's refusal of the switch if it refused.
    if (!warning.ok()) return {[error = warning.error()](Session& s) { s.report(Status(error)); }, true};
    return {[name, shown, warning = std::move(*warning)](Session& s) {
              s.message = "created " + name + ", on " + shown;
              if (!warning.empty()) s.message += " \xE2\x80\x94 " + warning;  // U+2014
            },
            true};
  });
}

std::size_t Session::commits_only_on_head() {
  if (!repo || !detached) return 0;
  auto n = branches::only_on_head(repo.get(), kHistoryLimit);
  return n ? *n : 0;  // unknown is not worth asking about
}

void Session::resolve(std::size_t index, Resolution how) {
  if (!workdir || index >= changes.conflicts.size()) return;
  const std::string path = changes.conflicts[index].path;
  write_then_status("Resolving\xE2\x80\xA6", [path, how](const fs::path& wd) {
    Status done = how == Resolution::AsItIs ? worktree::mark_resolved(wd, path)
                                            : worktree::take_side(wd, path, how == Resolution::Ours);
    return [done, path, how](Session& s) {
      if (!s.report(done)) return;
      s.message = "resolved " + path;
      if (how == Resolution::Ours) s.message += " with ours";
      if (how == Resolution::Theirs) s.message += " with theirs";
    };
  });
}

bool Session::has_conflict_markers(std::size_t index) const {
  if (!workdir || index >= changes.conflicts.size()) return false;
  return worktree::has_conflict_markers(*workdir, changes.conflicts[index].path);
}

void Session::run_operation(OperationStep step) {
  if (!workdir || !operation) return;
  const OperationKind kind = operation->kind;
  write_then_reload("Running git\xE2\x80\xA6", [kind, step](const fs::path& wd) -> Said {
    auto outcome = operation::run(wd, kind, step);
    // Whatever git did (a rebase that stops at the next conflict has still moved HEAD), show it.
    return {[outcome = std::move(outcome), step](Session& s) {
              if (!outcome) {
                s.message = outcome.error().text();
              } else if (!outcome->empty()) {
                s.message = *outcome;
              } else {
                s.message = step == OperationStep::Continue ? "continued"
                            : step == OperationStep::Abort  ? "aborted"
                                                            : "skipped";
              }
            },
            true};
  });
}

}  // namespace varnel
