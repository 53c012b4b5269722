#pragma once
// The one model object: the opened repository, its history, branches and working-tree changes, the
// selected history row with the diffs loaded for it, and the message line. The interface reads the
// fields every frame and calls the operations; every error ends up in `message`.

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/blame.h"
#include "core/branches.h"
#include "core/change.h"
#include "core/diff.h"
#include "core/discard.h"
#include "core/history.h"
#include "core/hunk.h"
#include "core/jobs.h"
#include "core/oid.h"
#include "core/operation.h"
#include "core/paths.h"
#include "core/remote.h"
#include "core/result.h"
#include "core/search.h"
#include "core/stash.h"

struct git_repository;

namespace varnel {

// The selected row of the history list: a working-tree side, or a commit by index.
struct Selection {
  struct Side {
    varnel::Side side;
    friend bool operator==(const Side&, const Side&) = default;
  };
  struct Commit {
    std::size_t index;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  std::variant<Side, Commit> value;

  static Selection side(varnel::Side s) { return {Side{s}}; }
  static Selection commit(std::size_t i) { return {Commit{i}}; }
  const Side* as_side() const { return std::get_if<Side>(&value); }
  const Commit* as_commit() const { return std::get_if<Commit>(&value); }
  friend bool operator==(const Selection&, const Selection&) = default;
};

// A file of the current file order.
struct FileRef {
  struct Commit {
    std::size_t index;  // into commit_files
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Working {
    varnel::Side side;
    std::size_t index;  // into that side's list of changes
    friend bool operator==(const Working&, const Working&) = default;
  };
  std::variant<Commit, Working> value;

  static FileRef commit(std::size_t i) { return {Commit{i}}; }
  static FileRef working(varnel::Side s, std::size_t i) { return {Working{s, i}}; }
  const Commit* as_commit() const { return std::get_if<Commit>(&value); }
  const Working* as_working() const { return std::get_if<Working>(&value); }
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// A number no other diff loaded in this process has (FileDiff::serial); any thread may ask.
inline std::uint64_t next_file_diff_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct FileDiff {
  std::string label;
  std::vector<Hunk> hunks;
  FileRef file;
  ChangeKind kind = ChangeKind::Modified;
  // Tells this loaded diff from every other, so the diff view can keep what it measured of a
  // large file across frames. A loaded diff is replaced whole, never edited in place; a copy has
  // the same content and keeps the number.
  std::uint64_t serial = next_file_diff_serial();
};

enum class Direction : std::uint8_t { Down = 0, Up = 1 };

class Session {
 public:
  static constexpr std::size_t kHistoryLimit = 32768;
  static constexpr std::size_t kLineBudget = 2047;

  // Where the git work of the operations runs. The session's fields change on the caller's thread
  // only, in every mode.
  //  - Inline: on the caller's thread, within the call, on the session's own repository handle.
  //  - Waiting: on the runner's workers, each with its own handle; each call waits until its work
  //    (and what applying it asked for next) has been applied, so it behaves as Inline does.
  //  - Background: on the runner's workers; calls return at once and pump() applies the results.
  enum class Mode : std::uint8_t { Inline = 0, Waiting = 1, Background = 2 };

  // Discovers the repository containing `dir` (the only failure returned to the caller).
  static Result<Session> create(const std::filesystem::path& dir, Mode mode = Mode::Waiting);
  // Discovers from the first path; all paths limit the history. Fails with "no path given".
  static Result<Session> limited(const std::vector<std::filesystem::path>& paths, Mode mode = Mode::Waiting);
  struct RepoDeleter {
    void operator()(git_repository* r) const noexcept;
  };
  using RepoPtr = std::unique_ptr<git_repository, RepoDeleter>;
  static Session with_repository(RepoPtr repo, const std::vector<std::filesystem::path>& paths,
                                 Mode mode = Mode::Waiting);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Replaces the repository; a failed discovery only sets `message`.
  void open(const std::filesystem::path& dir);
  std::string name() const;  // the work tree's last component, or "varnel"

  void reload();
  void reload_changes();
  // The history stopped at `history_limit` commits with older ones left: walks on for as many
  // more and appends them (the lanes go on as one longer walk would lay them out).
  bool more_below() const { return more_walk_ != 0; }
  void load_more();
  // Checks for outside changes: skipped while any other work is under way (never beside one of
  // our own writes, never two at once).
  void poll();

  // Background work. pump() applies the results that are ready, in the order the work was asked
  // for (the window's thread calls it at the start of a frame); settle() waits until everything
  // asked for has been applied.
  Mode mode() const { return mode_; }
  void pump();
  void settle();
  // Some work asked for is not applied yet.
  bool busy() const { return runner_ && !runner_->idle(); }
  // The label of the write under way ("Committing…"): while one is, no other may start.
  std::optional<std::string> write_in_progress() const;
  // What runs and how far it is ("Loading history… 12,300 commits"), once it has run `after`.
  std::optional<std::string> activity(std::chrono::steady_clock::duration after) const;
  // Called from the worker when a result is ready (the host wakes its frame loop).
  void set_wake(std::function<void()> wake);
  // The worker, for tests that hold a job back on purpose; none in Inline mode.
  jobs::Runner* runner() const { return runner_.get(); }

  // Rows, selection and navigation.
  std::vector<Side> working_rows() const;
  std::size_t rows() const;
  std::optional<std::size_t> row_of(const Selection& s) const;
  std::optional<Selection> selection_at(std::size_t row) const;
  void select(const Selection& s);
  // `count` steps at once (a burst of key presses); the list is loaded only for the row reached.
  void step(Direction d, std::size_t count = 1);
  std::vector<FileRef> file_order() const;
  void open_file(const FileRef& f);
  void step_file(Direction d, std::size_t count = 1);
  void load_diff(std::size_t start);
  void restore_file_selection();

  // Actions. Each does nothing in a bare repository. (`switch` is a keyword: switch_to.)
  void stage(Side side, std::size_t index);
  void apply_hunk(Side side, std::string_view patch_text);
  // With `amend`, replaces the last commit (git commit --amend): refused before the first commit.
  static constexpr const char* kNothingToAmend = "there is no commit to amend yet";
  // What the status line and the commit button say while a commit runs.
  static constexpr const char* kCommitting = "Committing\xE2\x80\xA6";
  static constexpr const char* kAmending = "Amending\xE2\x80\xA6";
  void commit(std::string_view message, bool amend = false);
  void create_branch(std::string_view name);
  void switch_to(std::string_view name);
  // Creates `new_branch` where HEAD is (keeping a detached HEAD's commits), then switches to
  // `branch`: one write, so that the switch never starts when the creation failed.
  void create_and_switch(std::string_view new_branch, std::string_view branch);

  // Conflicts. The index is into `changes.conflicts`.
  enum class Resolution : std::uint8_t { AsItIs = 0, Ours = 1, Theirs = 2 };
  void resolve(std::size_t index, Resolution how);
  // Whether the conflicted file still holds conflict markers (marking it resolved as it is would
  // commit them as text).
  bool has_conflict_markers(std::size_t index) const;

  // The operation in progress: continue, abort or skip it (see operation::offers).
  void run_operation(OperationStep step);
  // How many commits the detached HEAD reaches that no reference does (0 when HEAD is on a
  // branch): the work a switch would leave behind.
  std::size_t commits_only_on_head();
  // Line staging and discards act on a hunk of the loaded diffs: `file` names the diff, `hunk` its
  // hunk, `lines` indices into that hunk's lines. A hunk of the Staged side is unstaged.
  void stage_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines);
  // Discards keep what they throw away (see discard.h) and can be undone with `undo`. The one of a
  // shown file is refused when git's diff of it is no longer the one on screen.
  void discard_file(std::size_t index);  // of the Unstaged list
  void discard_hunk(const FileRef& file, std::size_t hunk);
  void discard_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines);
  // Undoes the last discard of this session (after a restart, the newest kept one); the label of
  // what it would undo, if anything.
  void undo();
  // Puts back a kept discard of `kept_discards`, with the same refusals as `undo`.
  void restore_kept(std::size_t index);
  std::optional<std::string> undo_label() const;
  // Stashes. A stash is shown in place of a history row: its files and diffs load like a commit's
  // (its changes against the commit it was made on). Apply, pop and drop act on stash@{index}; a
  // drop can be undone with `undo` while the program runs.
  void select_stash(std::size_t index);
  void stash_push(std::string_view message, bool untracked);
  void stash_apply(std::size_t index, bool pop);
  void stash_drop(std::size_t index);
  // The last commit's whole message, for an amend to start from.
  std::optional<std::string> head_message() const;
  // The upstream of the current branch when it already holds the last commit, by its short name
  // ("origin/main"): amending would rewrite a commit others may have.
  std::optional<std::string> head_pushed_to() const;

  // Actions on one commit of the history, each one git command and, when it changed anything, a
  // full reload (core/commit_actions.cpp). `annotation` makes an annotated tag when not empty.
  void branch_at(std::string_view name, const Oid& id);
  void tag_at(std::string_view name, const Oid& id, std::string_view annotation);
  void checkout_detached(const Oid& id);
  void cherry_pick(const Oid& id);
  void revert(const Oid& id);

  // Remotes (core/session_remote.cpp): fetch all remotes, pull and push the current branch. Each
  // is a write: git runs on the worker, then a full reload is read there (git may have changed
  // references even when it failed: a fetch of several remotes, a pull that merged with conflicts)
  // and applied with git's words in the message line.
  struct RemoteWatch {
    // Shows the command's progress and carries its cancel request; started here, on the caller's
    // thread, and finished when the outcome is applied. None: neither is seen.
    std::shared_ptr<remote::Activity> activity;
    // Where git's credential prompts wait for an answer, given on another thread than the one that
    // waits for the command. None: prompts fail at once with git's own message.
    std::shared_ptr<askpass::Prompts> prompts;
  };
  void fetch(const RemoteWatch& watch = {});
  void pull(const RemoteWatch& watch = {});
  void push(bool force, const RemoteWatch& watch = {});
  // A remote-tracking branch ("origin/topic") chosen in the branch list: switches to the local
  // branch of the same name, made to track the remote one when there is none yet.
  void track(std::string_view remote_branch);

  // The history of one path, exactly as starting with that path would give it; clear_limit goes
  // back to the history the session started with.
  void limit_to(std::string_view path);
  void clear_limit();
  bool file_history() const { return start_paths.has_value(); }
  // Who last changed each line of `path` at commit `at` (the work-tree file when absent), read on
  // the worker (core/session_find.cpp): `blamed` names the file at once and holds the lines once
  // git has answered. A newer blame replaces the older one; a closed one drops its late answer.
  // git's refusal goes to the message line and closes the blame.
  struct Blamed {
    std::string path;
    std::optional<Oid> at;
    std::optional<Blame> blame;  // absent while git runs
  };
  std::optional<Blamed> blamed;
  void blame(std::string_view path, const std::optional<Oid>& at);
  void close_blame();
  // What the status line and the view say while git blames `path`.
  static std::string blaming(std::string_view path) { return "Blaming " + std::string(path) + "\xE2\x80\xA6"; }
  // Selects the commit `id`. One that is not listed yet while older commits are left is looked
  // for further down: the history is walked on (load_more) until it is listed, then selected, or
  // until the history ends, which the message line then says. True once it is selected.
  bool select_id(const Oid& id);
  bool seeking() const { return seeking_.has_value(); }

  // The whole messages of the listed commits for the search, folded, read on the worker; a
  // reload cancels the read. `load`/`rows` name the history they were read for (history_loads
  // and the number of rows then); `folded` is null when they could not be read.
  struct FullMessages {
    std::size_t load = 0;
    std::size_t rows = 0;
    std::shared_ptr<const search::Corpus> folded;
  };
  std::optional<FullMessages> full_messages;
  // Asks for the messages of the history listed now, unless they were asked for already.
  void load_messages();
  // The messages of the history listed now are being read.
  bool messages_loading() const;

  // The search over the commits below the listed ones (core/session_find.cpp): the commits the
  // history list would show further down (path limit included), walked on the search worker by a
  // walk of its own and matched as search::Query says; their matches arrive in parts, in history
  // order, as they are found. A newer search replaces the older one (its late parts are dropped),
  // and a reload cancels it. `done` once the whole history was walked; a failed walk ends it, its
  // error in the message line.
  struct Beyond {
    std::uint64_t serial = 0;  // the search_beyond call it answers
    std::size_t load = 0;      // history_loads when it started
    std::vector<Oid> found;    // matches not listed when it started
    bool done = false;
  };
  std::optional<Beyond> beyond;
  // Starts the search for `query` beyond the rows listed now; its serial. An empty query, or a
  // history listed whole, needs no walk: `beyond` is then done at once with nothing found.
  std::uint64_t search_beyond(std::string_view query, bool in_messages);
  // Forgets the search beyond and cancels its walk.
  void stop_search_beyond();

  // What a git command run on the worker hands back: what to apply on the window's thread, and
  // whether a full reload is read (on the worker) and applied first.
  struct Said {
    jobs::Apply apply;
    bool reload = false;
  };

  // Turns an error into `message` and gives nothing; a value passes through.
  // While a poll runs, errors are dropped instead (see `polling_`).
  template <class T>
  std::optional<T> report(Result<T> r) {
    if (r.ok()) return std::move(r).value();
    if (!polling_) message = r.error().text();
    return std::nullopt;
  }
  bool report(Status r) {
    if (!r.ok() && !polling_) message = r.error().text();
    return r.ok();
  }

  git_repository* repository() const { return repo.get(); }

  RepoPtr repo;
  std::optional<std::filesystem::path> workdir;
  Paths paths;
  std::optional<Paths> start_paths;  // the limit to go back to while a file's history is shown
  std::optional<Oid> head;
  bool detached = false;                  // HEAD names a commit, not a branch
  std::optional<std::size_t> head_index;  // HEAD's commit in `commits`, when listed
  std::vector<Commit> commits;
  bool history_cut = false;  // the walk stopped at its limit with older commits left
  // How many commits one walk of the history takes (tests make it smaller).
  std::size_t history_limit = kHistoryLimit;
  Branches branches;
  Changes changes;
  std::string raw_status;
  std::optional<Selection> selection;
  std::optional<Details> details;
  std::vector<FileChange> commit_files;
  std::optional<FileRef> opened;
  std::vector<FileDiff> diffs;
  std::size_t more_files = 0;
  std::string message;
  // The operation git has in progress, and the line that shows it with the conflicts left
  // ("Merging feature into main — 2 conflicts"); empty without one.
  std::optional<Operation> operation;
  std::string operation_line;

  // What `undo` can put back, the last one at the end. Kept while the program runs.
  struct Undo {
    std::string label;  // the file as listed, or the dropped stash's line
    discard::Saved saved;
    std::optional<stash::Entry> dropped;  // set for a dropped stash, which `saved` then does not hold
  };
  std::vector<Undo> undo_stack;
  // Counts the commits, amends and stashes git made with the message it was given: the editor
  // keeps a message until git took it, so a refused commit loses nothing typed.
  std::uint64_t messages_used = 0;
  // The discards kept on refs/varnel/discarded, newest first (at most kKeptShown), read at every
  // load and after each discard, so they are listed after a restart too.
  std::vector<discard::Kept> kept_discards;
  static constexpr std::size_t kKeptShown = 50;
  std::vector<stash::Entry> stashes;
  std::optional<std::size_t> shown_stash;

  // How many history loads this session ran (observability for tests: a quiet poll loads nothing).
  std::size_t history_loads = 0;
  // How many status runs were allowed to refresh the index. Every action and every reload asked
  // for ends with one, the poll never: a change here tells the frame that the session has just
  // written to the repository itself and read back what it changed.
  std::size_t index_refreshes = 0;

 private:
  Session() = default;

  // What a status run read on the worker: git's status text (absent without a work tree) and the
  // operation in progress.
  struct StatusRead {
    std::optional<Result<std::string>> text;
    Changes changes;  // the text parsed
    std::optional<Operation> operation;
    bool optional_locks = true;
  };
  // What a full reload read on the worker.
  struct Loaded {
    std::optional<Oid> head;
    bool detached = false;
    std::optional<Result<std::vector<Commit>>> commits;  // what was not published in parts
    bool cut = false;
    bool streamed = false;  // the first rows were published in parts (take_rows) before these
    std::uint64_t more = 0;  // the walk kept to go on with (see load_more), when older commits are left
    std::size_t tail_rows = 0;  // rows at the end laid out as if the history ended there
    std::optional<Result<Branches>> branches;
    std::optional<Result<std::vector<stash::Entry>>> stashes;
    std::optional<Result<std::vector<discard::Kept>>> kept;
    StatusRead status;
  };
  // The files the diff view lists (file_order), copied for the worker.
  struct FileSource {
    std::optional<Side> side;  // a working side's entries, else a commit's files
    std::vector<Entry> entries;
    std::vector<FileChange> files;
    std::size_t size() const { return side ? entries.size() : files.size(); }
  };
  struct LoadedDiffs {
    std::vector<FileDiff> diffs;
    std::size_t more_files = 0;
    std::vector<Error> errors;  // in the order the reads met them
  };

  // Runs `work` as the mode says (see Mode); `label` names it in the status line.
  void submit(jobs::Kind kind, jobs::Topic topic, std::string label, jobs::Work work,
              jobs::Lane lane = jobs::Lane::Ordered);
  // The worker for reads of the diff view's files: a commit's (or stash's) files are objects read
  // by id, a working side's are read from the work tree and the index.
  static jobs::Lane lane_of(const FileSource& source);
  void start_runner();

  // Worker side: reads only, on the handle `ctx` gives.
  static StatusRead read_status(const std::optional<std::filesystem::path>& workdir, const Paths& paths,
                                jobs::Context& ctx, bool optional_locks);
  // How a load walks the history: how far, the number a walk with older commits left is kept
  // under, and whether rows are published in parts as the walk lays them out.
  struct Walking {
    std::size_t limit;
    std::uint64_t keep_as;
    bool stream;
  };
  static Loaded read_all(const std::optional<std::filesystem::path>& workdir, const Paths& paths, jobs::Context& ctx,
                         bool optional_locks, Walking walking);
  static void read_history(const Paths& paths, jobs::Context& ctx, Walking walking, Loaded& l);
  // The parts of a walk that goes on: the first drops the rows laid out as if the history ended.
  void take_more(std::vector<Commit> rows, std::size_t drop_tail);
  Walking walking(bool stream) { return Walking{history_limit, ++walks_, stream}; }
  void show_count();
  static LoadedDiffs read_diffs(const std::optional<std::filesystem::path>& workdir, const FileSource& source,
                                std::size_t start, jobs::Context& ctx);
  // The diffs that opening `file` shows: from the first file when it is among them, else from it.
  static LoadedDiffs read_diffs_for(const std::optional<std::filesystem::path>& workdir, const FileSource& source,
                                    const FileRef& file, jobs::Context& ctx);
  FileSource file_source() const;
  // A commit's (or a stash's) details, changed files and the diffs shown first.
  struct CommitView {
    Result<Details> details;
    std::vector<FileChange> files;
    std::optional<Error> files_error;
    LoadedDiffs diffs;
  };
  // A stash (`stash`) also lists the untracked files it kept.
  static CommitView read_commit(const std::optional<std::filesystem::path>& workdir, const Paths& paths, const Oid& id,
                                bool fetch_missing, jobs::Context& ctx, bool stash = false);
  void apply_commit(CommitView view);

  // Window side: puts what the worker read into the fields, reporting errors in the order a
  // synchronous run would have met them.
  void apply_status(StatusRead read);
  void apply_loaded(Loaded loaded);
  // Takes a fresh list of kept discards; the first one after opening also gives undo the newest.
  void apply_kept(Result<std::vector<discard::Kept>> kept);
  bool kept_seen_ = false;
  void apply_diffs(LoadedDiffs loaded);
  // The history a load read (after the parts take_rows took, when it was streamed).
  void apply_history(Loaded& l);
  // A part of a history being walked: the first replaces the list, the others extend it.
  void take_rows(std::vector<Commit> rows, bool first, std::optional<Oid> now_head, bool now_detached);
  void apply_branches(Result<Branches> lists);
  // A write's common end: the status read back after it, and the file selection restored.
  void after_write(StatusRead status);
  // A git command on the worker (given the work tree) and the status read back after it there.
  // Applying runs what the command handed back (it says what happened), then after_write.
  void write_then_status(std::string label, std::function<jobs::Apply(const std::filesystem::path&)> command);
  // A git command on the worker followed there, when it asks, by a full reload.
  void write_then_reload(std::string label, std::function<Said(const std::filesystem::path&)> command);

  // Lets the worker free a list that was replaced: tens of thousands of rows take a frame's worth
  // of time to free.
  void dispose(std::vector<Commit> old);
  // Forgets everything shown for the selected row: details, files, the opened file and its diffs.
  void reset_view();
  // The selected commit's id, while it is listed.
  std::optional<Oid> selected_commit() const;
  // The work behind reload and reload_changes. `optional_locks` is false when the periodic poll
  // asked: a poll running beside the user's own git must never hold the index lock, while a
  // reload the user asked for lets git refresh its stat cache as usual.
  // `then_say` replaces the count in the message line once the reload is applied.
  void reload_all(bool optional_locks, std::optional<std::string> then_say = std::nullopt);
  // A reload after a git command that ran outside the worker, then its message.
  void reload_saying(std::string text) { reload_all(/*optional_locks=*/true, std::move(text)); }
  void set_operation(std::optional<Operation> op);
  void locate_head();
  // The loaded diff of a working file and its status entry, when both are still there.
  const FileDiff* loaded_diff(const FileRef& file) const;
  const Entry* entry_of(const FileRef& file) const;
  // Whether git's diff of the file is still the one on screen (worker side); otherwise the text
  // that says so.
  static std::optional<std::string> changed_since_shown(const std::filesystem::path& workdir, const FileDiff& diff,
                                                        const Entry& entry);
  // A discard on the worker: refused when the diff on screen (`shown`) is no longer git's, or with
  // `invalid`; else `run` (given the work tree and the file's real path) throws the change away and
  // what it saved is kept for undo.
  void discard(const Entry& entry, std::optional<FileDiff> shown, std::optional<Error> invalid, std::string what,
               std::function<Result<discard::Saved>(const std::filesystem::path&, const std::string&)> run);
  // Drops the view of a stash whose place in the list may have changed.
  void forget_shown_stash();
  // A stash command on the worker and the refresh after it there: the status, and the stash list
  // when it can have changed.
  void stash_command(std::string label, bool list_changed,
                     std::function<jobs::Apply(const std::filesystem::path&)> command);
  // A remote command on the worker (given the work tree and the run that reports to the watch's
  // activity), the reload after it there, and its outcome in the message line.
  void remote_command(std::string label, const RemoteWatch& watch,
                      std::function<Result<std::string>(const std::filesystem::path&, const remote::Run&)> op);
  // Interrupts the remote command that runs, if any, before the worker is waited for.
  void cancel_remote();

  // Set while a poll reacts to a changed status, and through everything that triggers (the open
  // file's diff reloading, a new side being selected when the selected one emptied): nothing a
  // background poll does may take the index lock from the user's own git, or replace the message
  // line with an error the user did not cause.
  bool polling_ = false;
  // Sets `polling_` for a scope when the work being applied was asked for by a poll.
  struct Quiet {
    bool& flag;
    bool before;
    Quiet(bool& f, bool on) : flag(f), before(f) {
      if (on) flag = true;
    }
    ~Quiet() { flag = before; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
  };

  Mode mode_ = Mode::Waiting;
  std::function<void()> wake_;
  std::unique_ptr<jobs::Runner> runner_;
  // The activity of the remote command asked for and not yet applied: the worker is waited for
  // when the session closes or opens another repository, and its git is interrupted first.
  std::shared_ptr<remote::Activity> remote_running_;
  // The kept history walk that load_more goes on with (0: none), its rows laid out as if the
  // history ended, how far it reaches, and whether a load_more is under way.
  std::uint64_t walks_ = 0;
  std::uint64_t more_walk_ = 0;
  std::size_t tail_rows_ = 0;
  std::size_t walk_reach_ = kHistoryLimit;
  bool loading_more_ = false;
  // The blame asked for last (a late answer to an older one is dropped), the commit a blame's
  // click looks for further down the history, and the history the messages were last asked for.
  std::uint64_t blames_ = 0;
  std::optional<Oid> seeking_;
  std::optional<std::pair<std::size_t, std::size_t>> messages_asked_;
  // The search beyond asked for last, and the ids of the rows listed (shared with its walks; made
  // again once the list has changed).
  std::uint64_t searches_ = 0;
  std::shared_ptr<const std::vector<Oid>> listed_ids_;
  std::pair<std::size_t, std::size_t> listed_for_{SIZE_MAX, 0};
  // After a step of load_more: selects the commit looked for once it is listed, or walks on.
  void go_on_seeking();
  // Inline mode's kept state (the worker's own otherwise).
  std::shared_ptr<void> kept_;
  // Bumped whenever the lists the diffs index into change (the status, a commit's files): a diff
  // load asked for before is then stale and dropped when it arrives.
  std::uint64_t files_version_ = 0;
};

}  // namespace varnel
