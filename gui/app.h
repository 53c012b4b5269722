#pragma once
// The application object: one Session plus the little interface state the session does not hold,
// drawn once per frame. Panels never change the session while drawing: a click leaves one Action
// in the frame's request slot, run after everything is drawn. Two clicks act at once instead: a
// history-row click selects, so the rest of the frame shows the new selection, and the status
// row's Reload button asks for the reload as it is drawn (the status row is drawn first). Either
// way the work itself runs in the background and its result is applied at the start of a later
// frame.

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/search.h"
#include "core/session.h"
#include "core/watch.h"
#include "gui/remote_bar.h"
#include "panel_kit/panel.h"

namespace varnel {

enum class ArrowTarget : std::uint8_t { HistoryList = 0, FileList = 1 };

struct Action {
  struct OpenFile {
    FileRef file;
  };
  struct StageFile {
    std::size_t index;
    Side side;
  };
  struct ApplyHunk {
    std::string patch_text;
    Side side;
  };
  struct CommitStaged {};
  struct SwitchBranch {
    std::string branch;
    bool confirmed = false;  // the user already chose to leave a detached HEAD's commits behind
  };
  struct CreateBranch {};
  // A conflicted file (an index into the conflicts list) resolved as it is, or with one side.
  struct Resolve {
    std::size_t index;
    Session::Resolution how;
    bool confirmed = false;  // the user chose to mark it resolved with conflict markers left
  };
  struct RunOperation {
    OperationStep step;
  };
  // Keeps the detached HEAD's commits on a new branch, then switches.
  struct KeepAndSwitch {
    std::string new_branch;
    std::string branch;
  };
  // Lines of one hunk of a loaded diff: staged (unstaged on the Staged side) or discarded.
  struct StageLines {
    FileRef file;
    std::size_t hunk;
    std::vector<std::size_t> lines;
  };
  struct DiscardFile {
    std::size_t index;  // of the Unstaged list
  };
  struct DiscardHunk {
    FileRef file;
    std::size_t hunk;
  };
  struct DiscardLines {
    FileRef file;
    std::size_t hunk;
    std::vector<std::size_t> lines;
  };
  struct UndoDiscard {};  // also takes back a stash drop, whichever came last
  // One of the kept discards (Session::kept_discards) put back.
  struct RestoreKept {
    std::size_t index;
  };
  struct ToggleAmend {};
  struct StashChanges {};
  struct SelectStash {
    std::size_t index;
  };
  struct ApplyStash {
    std::size_t index;
    bool pop;
  };
  struct DropStash {
    std::size_t index;
  };
  // An action from a commit row's menu.
  struct OnCommit {
    enum class Kind : std::uint8_t { Branch = 0, Tag = 1, Checkout = 2, CherryPick = 3, Revert = 4 };
    Kind kind;
    Oid id;
    std::string name;        // the branch or tag name
    std::string annotation;  // an annotated tag's message; empty for a lightweight tag
  };
  // Shows the history of one path; an empty path goes back to the history the session began with.
  struct LimitHistory {
    std::string path;
  };
  // Opens the blame of a file at a commit, or of the work-tree file.
  struct ShowBlame {
    std::string path;
    std::optional<Oid> at;
  };
  // Selects a commit of the history by id (from the blame view).
  struct SelectCommit {
    Oid id;
  };
  // The list was scrolled to its end while older commits are left: walk on.
  struct LoadMore {};
  // Fetch, pull, push or force push (already confirmed).
  struct Remote {
    enum class Kind : std::uint8_t { Fetch = 0, Pull = 1, Push = 2, ForcePush = 3 };
    Kind kind;
  };
  // A remote-tracking branch double-clicked: its local branch, made to track it when new.
  struct TrackBranch {
    std::string remote_branch;
  };
  // Another repository opened in this window (Ctrl+O, or the recent list).
  struct OpenRepository {
    std::string path;
  };
  std::variant<OpenFile, StageFile, ApplyHunk, CommitStaged, SwitchBranch, CreateBranch, StageLines, DiscardFile,
               DiscardHunk, DiscardLines, UndoDiscard, ToggleAmend, StashChanges, SelectStash, ApplyStash, DropStash,
               OnCommit, LimitHistory, ShowBlame, SelectCommit, Resolve, RunOperation, KeepAndSwitch, Remote,
               TrackBranch, LoadMore, OpenRepository, RestoreKept>
      value;
};

// A question the window asks once before an action that could lose work.
struct Question {
  enum class Kind : std::uint8_t {
    LeaveDetached = 0,  // switching away from commits no branch holds
    MarkersLeft = 1,    // marking a file resolved that still has conflict markers
  };
  Kind kind;
  std::string text;
  std::string target;  // the branch to switch to, or the conflicted path
};

// Lines chosen in the diff view: a run of lines of one hunk, from where the click started to where
// it (or a shift-click or a drag) ended. `header` ties it to the hunk it was made on, so a reload
// that changes the hunk drops it.
struct LineChoice {
  FileRef file;
  std::size_t hunk = 0;
  std::string header;
  std::size_t anchor = 0;
  std::size_t last = 0;
  // The chosen indices into the hunk's lines, in order.
  std::vector<std::size_t> lines() const;
  bool contains(std::size_t line) const;
};

// At most one request per frame; a later request replaces an earlier one.
using RequestSlot = std::optional<Action>;

// What a frame laid out, for tests, benchmarks and the end-to-end scripts: named item rectangles
// (screen coordinates) and counts of painted rows and diff lines. Off unless a host that reads it
// switches it on, and then cleared at the start of every frame; while off, a frame does no probe
// work at all (not even building the names). The frame itself records "panel.status",
// "panel.branches", "panel.history", "panel.files", "panel.commit", "panel.details" and
// "panel.central" (each panel's area, when drawn), "status.reload" and "status.message"; the
// panels add their own dotted names.
struct FrameProbe {
  bool enabled = false;
  std::map<std::string, Area> items;
  std::size_t commit_rows_painted = 0;
  std::size_t diff_lines_laid_out = 0;
  void clear() {
    if (!enabled) return;
    items.clear();
    commit_rows_painted = 0;
    diff_lines_laid_out = 0;
  }
  // Records the last submitted ImGui item, when it is visible, under the name made of `parts`
  // (texts and numbers, joined as they are).
  template <typename... Parts>
  void record(const Parts&... parts) {
    if (!enabled || !last_item_visible()) return;
    std::string name;
    (append(name, parts), ...);
    record_last_item(std::move(name));
  }
  // Records an area that is not an item (a panel, a scroll area, a painted shape).
  void set(std::string_view name, const Area& area) {
    if (enabled) items[std::string(name)] = area;
  }
  template <typename... Parts>
  void set_named(const Area& area, const Parts&... parts) {
    if (!enabled) return;
    std::string name;
    (append(name, parts), ...);
    items[std::move(name)] = area;
  }
  void count_row() {
    if (enabled) ++commit_rows_painted;
  }
  void count_lines(std::size_t n) {
    if (enabled) diff_lines_laid_out += n;
  }

 private:
  static bool last_item_visible();
  void record_last_item(std::string name);
  static void append(std::string& out, std::string_view s) { out.append(s); }
  template <std::integral T>
  static void append(std::string& out, T n) {
    out.append(std::to_string(n));
  }
};

// What a scrolled list showed in its last frame, so that a row chosen with the keyboard is brought
// fully into view before the list is laid out again. Only the arrow keys ask for that: a click
// hits a row that is in view already, and the list stays where it is.
struct ListScroll {
  float offset = 0.0f;  // scroll offset of the last frame
  float height = 0.0f;  // visible height of the last frame
  float top = 0.0f;     // content offset of row 0
  float pitch = 0.0f;   // distance from one row to the next
  bool reveal = false;  // set by the arrow keys; taken by the next frame's list

  // Before the list's BeginChild: when a reveal is pending, scrolls so that `row` is whole in view.
  void bring_into_view(std::size_t row);
  // Inside the list's window, after its rows.
  void remember(float top_of_rows, float row_pitch);
};

class GitApp : public Panel {
 public:
  // A window runs its session's git work in the background (Session::Mode::Background); tests and
  // tools keep the default, where each action has been applied when it returns.
  static Result<GitApp> create(const std::filesystem::path& dir, Session::Mode mode = Session::Mode::Waiting);
  static Result<GitApp> limited(const std::vector<std::filesystem::path>& paths,
                                Session::Mode mode = Session::Mode::Waiting);

  void open(const std::filesystem::path& dir);
  std::string name() const { return session.name(); }
  // The open repository's work tree, as the recent list keeps it; empty for a bare repository.
  std::string location() const;
  // Shows `text` in the message line once the reload under way has been applied (a reload sets
  // the line itself, so anything put there before would be gone at once).
  void say_when_loaded(std::string text) { said_when_loaded_ = std::move(text); }
  void git_ui(const Area& area);

  std::string title() const override { return name(); }
  void ui(const Area& area) override { git_ui(area); }

  Session session;
  std::string branch_name;
  std::string commit_message;
  // Amending: the editor was filled with the last commit's message (`amend_message`); the text it
  // held before comes back when the toggle is turned off with that message untouched.
  bool amend = false;
  std::string amend_message;
  std::string text_before_amend;
  std::optional<std::string> amend_pushed_to;  // the upstream that already has the last commit
  bool stash_untracked = false;
  std::optional<FileRef> shown_file;
  // The selection whose files the file list showed last frame: another list starts at its top.
  std::optional<Selection> files_shown_for;
  double last_poll = 0.0;
  // The list the arrow, page, Home and End keys move in: the one clicked last.
  ArrowTarget arrow_target = ArrowTarget::HistoryList;
  // The history's commit list and the file list, kept so that the arrow keys' row stays in view.
  ListScroll history_scroll;
  ListScroll file_scroll;
  std::optional<LineChoice> line_choice;
  bool choosing_lines = false;  // a drag that started on a line is under way
  // The hunk under the pointer, found while this frame drew the diff view: what Ctrl+Shift+S
  // stages when no lines are chosen.
  struct HunkRef {
    FileRef file;
    std::size_t hunk;
  };
  std::optional<HunkRef> hovered_hunk;

  // The history search: its field, whether it searches whole messages, the index of the history
  // it was built for (by the session's load count and the rows it had), and the session's search
  // beyond the listed rows that feeds it (the query and load it was asked for, how much of what
  // it found was taken).
  struct Find {
    bool open = false;
    bool focus = false;  // give the field the keyboard in the next frame
    bool messages = false;
    std::string text;
    std::optional<std::size_t> indexed_load;
    std::size_t indexed_rows = 0;
    search::Search search;
    struct Asked {
      std::string text;
      bool messages = false;
      std::size_t load = 0;
      friend bool operator==(const Asked&, const Asked&) = default;
    };
    std::optional<Asked> beyond_asked;
    std::uint64_t beyond_serial = 0;
    std::size_t beyond_taken = 0;
  } find;
  // The commit whose row menu is open, and the names typed into it.
  std::optional<Oid> menu_commit;
  bool menu_requested = false;  // a right-click on a row opens the menu in that frame
  std::string menu_branch;
  std::string menu_tag;
  std::string menu_annotation;
  std::optional<Question> question;
  // The repositories opened last, newest first (kept between runs by the launcher), and what it
  // is told when another one has been opened here.
  std::vector<std::string> recent;
  std::function<void(const std::string&)> on_opened;
  // Ctrl+O's dialog, while it is open: the typed path and why the last one did not open.
  struct OpenDialog {
    std::string path;
    std::string problem;
  };
  std::optional<OpenDialog> open_dialog;
  std::string keep_branch;  // the new-branch field of the detached-HEAD question
  RemoteState remote;

  FrameProbe probe;
  // The frame asks to be drawn again no later than this many seconds from now.
  double repaint_after = 1.5;

  // Watches the repository for outside changes, so that the frame polls as soon as a change has
  // settled and otherwise only once a minute, instead of every 1.5 s. `wake` is called from another
  // thread when a poll is due: the host wakes its frame loop there. Without a watch (or when it
  // fails) the frame polls on its 1.5 s timer.
  void watch(std::function<void()> wake);
  // One line for developers: how outside changes are noticed right now.
  std::string refresh_note() const;

  // Hosts call this after ImGui::Render() of every frame that ran git_ui: it gives back the key
  // presses the frame hid from the widgets (Dear ImGui 1.86 has no key ownership, so a consumed
  // key is hidden by its down-duration and must be restored before the next NewFrame).
  void finish_frame();

  // Navigation keys that arrived in one burst (a held key, or presses queued faster than frames):
  // the host gives the first press to the toolkit as usual and counts the others here, and the
  // next frame that takes that press steps that many more rows at once.
  void add_presses(int glfw_key, int extra);
  // Whether a burst of this key may be counted instead of fed one press per frame: only the list
  // arrows while no text field is being edited (a field needs every press to move its caret).
  bool counts_presses(int glfw_key) const;

 private:
  explicit GitApp(Session s) : session(std::move(s)) {}

  // The application's shortcuts as this frame's input holds them, taken before any widget ran.
  struct FrameKeys {
    bool over = false;  // the pointer is over the area, uncovered by pop-ups and tooltips
    bool reload = false, commit = false, undo = false, stage_lines = false, find = false, open = false;
    std::size_t down = 0, up = 0;  // steps, bursts included
    std::size_t page_down = 0, page_up = 0;
    bool home = false, end = false;
  };
  FrameKeys take_keys(const Area& area);
  void handle_keys(const Area& area);
  // The steps of a frame, in order.
  void take_results();
  void poll_when_due();
  void begin_frame(const Area& area);
  void close_menu_on_escape();
  void draw_panels(const Area& area, RequestSlot& slot);
  void take_request(const Area& area, RequestSlot& slot);
  void ask_for_frames();
  void run(const Action& action);
  void status_row(RequestSlot& slot);
  void open_repository_dialog(const Area& area, RequestSlot& slot);
  void open_repository(const std::string& path);
  // Whether the chosen lines still name lines of the hunk they were chosen on.
  bool choice_still_shown() const;
  void end_amend();
  void ask(const Area& area, RequestSlot& slot);
  void prefill_message();

  FrameKeys keys_;
  std::vector<std::pair<int, float>> hidden_keys_;
  std::function<void()> wake_;
  std::unique_ptr<Watcher> watcher_;
  std::size_t extra_down_ = 0, extra_up_ = 0;
  std::string prefilled_;  // the prepared message last put into the editor
  // The message a commit or stash was started with, emptied from the editor once git took it.
  std::optional<std::string> sent_message_;
  bool sent_amend_ = false;
  std::uint64_t messages_used_seen_ = 0;
  void forget_taken_message();
  std::string flat_for_, flat_message_;  // the message line's text on one row, and its source
  std::optional<std::string> said_when_loaded_;
  bool reveal_when_found_ = false;  // a blamed line's commit is looked for further down the history
};

// Panel contents, each drawn inside its panel's child window.
// History list: working rows and the clipped commit list; gives the row clicked, if any.
std::optional<Selection> history_panel(GitApp& app, RequestSlot& slot);
// Above the history list: the search field while searching, and the chip of a file's history.
// Gives the commit to select when Enter stepped to a listed match (one below the listed rows is
// asked for in `slot`, walked to as a blamed line's commit is).
std::optional<Selection> find_bar(GitApp& app, RequestSlot& slot);
// Whether a commit row matches the open search.
bool find_match(const GitApp& app, std::size_t index);
// What the search field's counter says: "54 matches, searching older commits…", "3 of 96",
// "1 match", "no matches".
std::string find_count_text(const GitApp& app);
// The menu of the commit row that was right-clicked; drawn inside the commit list.
void commit_menu(GitApp& app, RequestSlot& slot);
// The menu of a file row (history of the file, blame), on the last item.
void file_menu(GitApp& app, const std::string& path, const std::optional<Oid>& at, bool can_blame, RequestSlot& slot);
// The blame of one file, in the central area.
void blame_view(GitApp& app, RequestSlot& slot);
// One commit row at the cursor; returns true when it was clicked.
bool commit_row(GitApp& app, std::size_t index);
void file_panel(GitApp& app, RequestSlot& slot);
void working_files(GitApp& app, Side side, const std::vector<Entry>& entries, RequestSlot& slot);
// The central diff view.
void diff_view(GitApp& app, RequestSlot& slot);
std::optional<Action> file_view(GitApp& app, const FileDiff& diff, bool scroll);
void hunk_view(GitApp& app, const Hunk& hunk, std::optional<Side> side, std::size_t file_index,
               std::size_t hunk_index, RequestSlot& slot);
// The request Ctrl+Shift+S makes: the chosen lines, else the hunk under the pointer, if any.
std::optional<Action> stage_shortcut(const GitApp& app);
void branch_panel(GitApp& app, RequestSlot& slot);
void commit_panel(GitApp& app, bool& commit_clicked, RequestSlot& slot);
void detail_panel(GitApp& app, const Details& details, RequestSlot& slot);
// The operation in progress, above the working rows: its line and its Continue / Abort / Skip.
void operation_row(GitApp& app, RequestSlot& slot);
// Whether a git command the user asks for now must wait: another one is still running, and the
// lists the new one was asked against are about to change. Its controls are disabled meanwhile.
bool writes_blocked(const GitApp& app);
// At the top of the branch panel: Fetch, Pull, Push and Force push (asked once).
void remote_bar(GitApp& app, RequestSlot& slot);
// In the status line while a remote command runs: its progress bar, Cancel, and git's phase.
void remote_progress(GitApp& app);
// The credential prompt of a running remote command, as a modal over the area; nothing otherwise.
void credential_prompt(GitApp& app, const Area& area);
// The recent repositories as rows to click (each opens its repository), recorded as
// `probe_prefix` and the row's index.
void recent_list(GitApp& app, const char* probe_prefix, RequestSlot& slot);
// What Tab makes of a typed path in the open dialog: the one folder that completes it, with a
// '/', or the common start of several ("~/" is the home folder).
std::string complete_folder(const std::string& typed);
// Starts a remote action requested in the frame; git runs on the session's worker.
void run_remote(GitApp& app, Action::Remote::Kind kind);

}  // namespace varnel
