// The application frame: polling, the panel arrangement, the status row, the frame's request and
// the keyboard. Panel contents live in history_panel.cpp, files_panel.cpp and side_panels.cpp.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "gui/app.h"

#include <GLFW/glfw3.h>  // key codes only: the GLFW backend indexes io.KeysDown by them
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/text.h"
#include "gui/text_view.h"
#include "panel_kit/accent.h"
#include "panel_kit/edge_panel.h"

namespace varnel {
namespace {

constexpr double kPollInterval = 1.5;
// While the repository is watched the timer is only a safety net for events lost without a trace
// (the kernel's own queue overflow is reported and polled at once): a poll a minute bounds how
// long such a loss stays unseen, at a cost that stays out of the idle figures (one status run a
// minute is well under a twentieth of a percent of a core on a large repository).
constexpr double kSafetyInterval = 60.0;
// How often frames come while background work runs, for the status line's spinner and count.
constexpr double kBusyFrame = 0.1;
// Work shorter than this shows no progress: the status line would only flicker.
constexpr auto kShowProgressAfter = std::chrono::milliseconds(150);
// How far past a poll's deadline the frame that runs it is asked for (the deadline is strict).
constexpr double kDeadlineSlack = 0.01;

// The panel arrangement, in drawing order. Each takes its strip from what the ones before left.
const EdgePanel kStatus{"status", Edge::Bottom, 0.0f, 20.0f, false, true};
const EdgePanel kBranches{"branches", Edge::Left, 190.0f, 96.0f, true};
const EdgePanel kHistory{"history", Edge::Top, 320.0f, 20.0f, true};
const EdgePanel kFiles{"files", Edge::Left, 280.0f, 96.0f, true};
const EdgePanel kCommit{"commit", Edge::Bottom, 120.0f, 20.0f, true};
const EdgePanel kDetails{"details", Edge::Top, 110.0f, 20.0f, true};

bool text_field_focused() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

// Whether a pop-up or tooltip (drawn above the panels) lies under the pointer.
bool covered_by_overlay(ImVec2 p) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (const ImGuiWindow* w : g.Windows) {
    if (!(w->Active || w->WasActive) || w->Hidden) continue;
    if (!(w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip))) continue;
    if (w->Rect().Contains(p)) return true;
  }
  return false;
}

// A message as one row: git's several lines (and any run of white space) become single spaces.
std::string flattened(std::string_view text) {
  std::string out;
  bool gap = false;
  for (const char c : trim(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// Whether the action runs a git command that changes the repository (or takes back a discard).
bool changes_repository(const Action& action) {
  return !std::holds_alternative<Action::OpenFile>(action.value) &&
         !std::holds_alternative<Action::ToggleAmend>(action.value) &&
         !std::holds_alternative<Action::SelectStash>(action.value) &&
         !std::holds_alternative<Action::LimitHistory>(action.value) &&
         !std::holds_alternative<Action::ShowBlame>(action.value) &&
         !std::holds_alternative<Action::SelectCommit>(action.value) &&
         !std::holds_alternative<Action::LoadMore>(action.value);
}

std::string leave_detached_text(std::size_t n) {
  if (n == 1) return "1 commit on the detached HEAD is on no branch: create a branch here first?";
  return std::to_string(n) + " commits on the detached HEAD are on no branch: create a branch here first?";
}

// A turning arc the height of a text line, for work without a count or before its first count.
void spinner() {
  const float size = ImGui::GetFontSize();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, ImGui::GetFrameHeight()));
  const ImVec2 centre(pos.x + size * 0.5f, pos.y + ImGui::GetFrameHeight() * 0.5f);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, size * 0.35f, start, start + 4.2f, 16);
  draw->PathStroke(accent::normal_text(), 0, std::max(1.5f, size * 0.12f));
  ImGui::SameLine();
}

}  // namespace

bool FrameProbe::last_item_visible() { return ImGui::IsItemVisible(); }

void FrameProbe::record_last_item(std::string name) {
  items[std::move(name)] = Area{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

void ListScroll::bring_into_view(std::size_t row) {
  if (!reveal) return;
  reveal = false;
  if (!(pitch > 0.0f) || !(height > 0.0f)) return;
  const float row_top = top + pitch * static_cast<float>(row);
  const float row_bottom = row_top + pitch;
  float target = offset;
  if (row_top < offset)
    target = row_top;
  else if (row_bottom > offset + height)
    target = row_bottom - height;
  if (target != offset) ImGui::SetNextWindowScroll(ImVec2(-1.0f, target));
}

void ListScroll::remember(float top_of_rows, float row_pitch) {
  offset = ImGui::GetScrollY();
  height = ImGui::GetWindowHeight();
  top = top_of_rows;
  pitch = row_pitch;
}

bool writes_blocked(const GitApp& app) { return app.session.write_in_progress().has_value(); }

Result<GitApp> GitApp::create(const std::filesystem::path& dir, Session::Mode mode) {
  auto s = Session::create(dir, mode);
  if (!s.ok()) return s.error();
  return GitApp(std::move(s).value());
}

Result<GitApp> GitApp::limited(const std::vector<std::filesystem::path>& paths, Session::Mode mode) {
  auto s = Session::limited(paths, mode);
  if (!s.ok()) return s.error();
  return GitApp(std::move(s).value());
}

void GitApp::open(const std::filesystem::path& dir) {
  session.open(dir);
  menu_commit.reset();
  branch_name.clear();
  commit_message.clear();
  sent_message_.reset();
  messages_used_seen_ = session.messages_used;
  end_amend();
  line_choice.reset();
  if (wake_) watch(wake_);
}

std::string GitApp::location() const {
  if (!session.workdir) return {};  // a bare repository is not kept among the recent ones
  std::string dir = session.workdir->string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void GitApp::watch(std::function<void()> wake) {
  wake_ = std::move(wake);
  session.set_wake(wake_);
  watcher_.reset();  // a previous repository's watch ends before the new one's starts
  watcher_ = Watcher::start(session.repository(), wake_);
}

std::string GitApp::refresh_note() const {
  if (!watcher_) return "Polling for outside changes every 1.5 s";
  switch (watcher_->state()) {
    case Watcher::State::Watching:
      return "Watching " + counted(watcher_->folders(), "folder", "folders") +
             " for outside changes (and polling every minute)";
    case Watcher::State::Starting:
      return "Polling for outside changes every 1.5 s until the watch is set up";
    case Watcher::State::Failed:
      break;
  }
  return "Polling for outside changes every 1.5 s: " + watcher_->note();
}

void GitApp::add_presses(int glfw_key, int extra) {
  if (extra <= 0) return;
  if (glfw_key == GLFW_KEY_DOWN) extra_down_ += static_cast<std::size_t>(extra);
  if (glfw_key == GLFW_KEY_UP) extra_up_ += static_cast<std::size_t>(extra);
}

bool GitApp::counts_presses(int glfw_key) const {
  if (glfw_key != GLFW_KEY_DOWN && glfw_key != GLFW_KEY_UP) return false;
  return !question && !(ImGui::GetCurrentContext() && text_field_focused());
}

void GitApp::finish_frame() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  for (auto [key, duration] : hidden_keys_) io.KeysDownDuration[key] = duration;
  hidden_keys_.clear();
}

GitApp::FrameKeys GitApp::take_keys(const Area& area) {
  ImGuiIO& io = ImGui::GetIO();
  FrameKeys k;
  // Counted presses belong to the frame that takes their first press; none may wait for a later
  // frame and move the list after the user has moved on.
  const std::size_t extra_down = std::exchange(extra_down_, 0);
  const std::size_t extra_up = std::exchange(extra_up_, 0);
  k.over = ImGui::IsMousePosValid(&io.MousePos) && area.contains(io.MousePos) && !covered_by_overlay(io.MousePos);
  // While a question or the open dialog is up, its answer comes first.
  if (!k.over || question || open_dialog) return k;  // the keys then belong to whatever is under the pointer
  // Hides the key from every widget for the rest of the frame; true when it was pressed (a repeat
  // counts only when `repeat` is set).
  auto consume = [&](int key, bool repeat) {
    if (!ImGui::IsKeyPressed(key, true)) return false;
    const bool initial = io.KeysDownDuration[key] == 0.0f;
    hidden_keys_.emplace_back(key, io.KeysDownDuration[key]);
    io.KeysDownDuration[key] = -1.0f;
    return initial || repeat;
  };
  if (io.KeyCtrl) {
    // Ctrl+R and Ctrl+Enter act on the first press only: a held chord that repeated would run a
    // second, empty commit right after the real one and bury its result under git's refusal.
    k.reload = consume(GLFW_KEY_R, false);
    const bool enter = consume(GLFW_KEY_ENTER, false);
    const bool pad_enter = consume(GLFW_KEY_KP_ENTER, false);
    k.commit = enter || pad_enter;
    k.find = consume(GLFW_KEY_F, false);
    k.open = consume(GLFW_KEY_O, false);
    // Ctrl+Z and Ctrl+Shift+S belong to a text field that is being edited (its own undo, say).
    if (!text_field_focused()) {
      k.undo = !io.KeyShift && consume(GLFW_KEY_Z, false);
      k.stage_lines = io.KeyShift && consume(GLFW_KEY_S, false);
    }
  }
  // Arrows belong to a text field that is being edited; otherwise they step the lists: one step
  // per press or repeat, and a whole burst the host counted (add_presses) in the frame of its
  // first press.
  if (!io.KeyCtrl && !io.KeySuper && !text_field_focused()) {
    if (consume(GLFW_KEY_DOWN, true)) k.down = 1 + extra_down;
    if (consume(GLFW_KEY_UP, true)) k.up = 1 + extra_up;
    if (consume(GLFW_KEY_PAGE_DOWN, true)) k.page_down = 1;
    if (consume(GLFW_KEY_PAGE_UP, true)) k.page_up = 1;
    k.home = consume(GLFW_KEY_HOME, false);
    k.end = consume(GLFW_KEY_END, false);
  }
  return k;
}

void GitApp::git_ui(const Area& area) {
  take_results();
  poll_when_due();
  const std::size_t refreshes = session.index_refreshes;
  RequestSlot slot;
  begin_frame(area);
  draw_panels(area, slot);
  take_request(area, slot);
  // The git directory's events of this frame's own git runs were read back by the run itself;
  // left in, they would make the next poll repeat that read.
  if (watcher_ && session.index_refreshes != refreshes) watcher_->forget_repository_events();
  ask_for_frames();
}

void GitApp::take_results() {
  // Background work that finished since the last frame, applied before anything reads the session.
  const std::size_t refreshes = session.index_refreshes;
  session.pump();
  forget_taken_message();
  // A write applied here read its own changes back: the watch's events of its git run are stale.
  if (watcher_ && session.index_refreshes != refreshes) watcher_->forget_repository_events();
  // The commit a blamed line named was looked for further down and is selected now (or the look
  // ended): its row comes into view.
  if (said_when_loaded_ && !session.busy()) session.message = *std::exchange(said_when_loaded_, std::nullopt);
  if (reveal_when_found_ && !session.seeking()) {
    reveal_when_found_ = false;
    history_scroll.reveal = true;
  }
}

void GitApp::forget_taken_message() {
  if (session.messages_used == messages_used_seen_) return;
  messages_used_seen_ = session.messages_used;
  if (!sent_message_) return;
  // git took the message: the editor empties, unless the user has typed something else since.
  if (commit_message == *sent_message_) commit_message.clear();
  if (sent_amend_) end_amend();
  sent_message_.reset();
  sent_amend_ = false;
}

void GitApp::poll_when_due() {
  // Poll when the watch saw a change settle, or on toolkit time; ask for the next frame just after
  // the next poll falls due (the watch wakes the host sooner when something changes). Asking for
  // a whole interval from every frame would let a frame land a hair before the deadline and put
  // the poll off by another interval.
  const double t = ImGui::GetTime();
  const bool watching = watcher_ && watcher_->state() == Watcher::State::Watching;
  const double interval = watching ? kSafetyInterval : kPollInterval;
  // While our own work runs the poll waits (the session would skip it): a change the watch saw
  // stays due until then.
  if (!session.busy()) {
    const bool changed = watcher_ && watcher_->take_changed();
    if (changed || t - last_poll > interval) {
      last_poll = t;
      session.poll();
    }
  }
  repaint_after = std::max(0.0, last_poll + interval - t) + kDeadlineSlack;
}

void GitApp::begin_frame(const Area& area) {
  probe.clear();
  close_menu_on_escape();
  keys_ = take_keys(area);
  prefill_message();
  hovered_hunk.reset();
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) choosing_lines = false;
  if (line_choice && !choice_still_shown()) line_choice.reset();
}

void GitApp::close_menu_on_escape() {
  // Dear ImGui closes a menu on Escape only with keyboard navigation on, which would also let the
  // keys wander through every widget. A question or dialog (a modal) answers Escape itself.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.OpenPopupStack.Size == 0 || !ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return;
  const ImGuiWindow* top = g.OpenPopupStack.back().Window;
  if (top && (top->Flags & ImGuiWindowFlags_Modal)) return;
  ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, /*restore_focus_to_window_under_popup=*/true);
  // The key closed the menu and does nothing else (the search's Escape, say).
  ImGui::GetIO().KeysDownDuration[ImGui::GetKeyIndex(ImGuiKey_Escape)] = -1.0f;
}

void GitApp::draw_panels(const Area& area, RequestSlot& slot) {
  // The application's own window inside the host's area; panel identities live under it, so two
  // hosted applications keep separate sizes.
  ImGui::SetCursorScreenPos(area.min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##git_ui", ImVec2(std::max(area.width(), 1.0f), std::max(area.height(), 1.0f)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  const ImGuiIO& io = ImGui::GetIO();
  auto pointer_in = [&](const Area& a) { return keys_.over && a.contains(io.MousePos); };
  // The list a left click lands in takes the keys; a click on a menu or tooltip over it does not.
  auto clicked_in = [&](const Area& a) { return pointer_in(a) && ImGui::IsMouseClicked(ImGuiMouseButton_Left); };
  Area rest = area;

  // The panels, in order.
  EdgePanel status = kStatus;
  status.default_size = ImGui::GetFrameHeight() + 2 * ImGui::GetStyle().WindowPadding.y;
  Area a = begin_edge_panel(status, rest);
  probe.set("panel.status", a);
  status_row(slot);
  end_edge_panel();

  a = begin_edge_panel(kBranches, rest);
  probe.set("panel.branches", a);
  branch_panel(*this, slot);
  end_edge_panel();

  a = begin_edge_panel(kHistory, rest);
  probe.set("panel.history", a);
  if (clicked_in(a)) arrow_target = ArrowTarget::HistoryList;
  operation_row(*this, slot);
  // A row click selects at once, so the rest of this frame shows the new selection.
  // A row click shows that row's diffs, so it also closes a blame (whose own clicks select through
  // a request instead and keep it).
  if (std::optional<Selection> clicked = history_panel(*this, slot)) {
    session.select(*clicked);
    session.close_blame();
  }
  end_edge_panel();

  a = begin_edge_panel(kFiles, rest);
  probe.set("panel.files", a);
  if (clicked_in(a)) arrow_target = ArrowTarget::FileList;
  file_panel(*this, slot);
  end_edge_panel();

  if (session.selection && session.selection->as_side()) {
    a = begin_edge_panel(kCommit, rest);
    probe.set("panel.commit", a);
    bool commit_clicked = false;
    commit_panel(*this, commit_clicked, slot);
    if (commit_clicked) slot = Action{Action::CommitStaged{}};
    end_edge_panel();
  }

  if (session.details) {
    a = begin_edge_panel(kDetails, rest);
    probe.set("panel.details", a);
    detail_panel(*this, *session.details, slot);
    end_edge_panel();
  }

  ImGui::SetCursorScreenPos(rest.min);
  ImGui::BeginChild("central", ImVec2(std::max(rest.width(), 1.0f), std::max(rest.height(), 1.0f)), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  probe.set("panel.central", rest);
  // The blame of a file, asked for from a file's menu, shows in place of the diffs.
  if (session.blamed)
    blame_view(*this, slot);
  else
    diff_view(*this, slot);
  ImGui::EndChild();

  ImGui::EndChild();  // ##git_ui
  ask(area, slot);
  open_repository_dialog(area, slot);
  credential_prompt(*this, area);
}

void GitApp::take_request(const Area& area, RequestSlot& slot) {
  // The diff view compares against this to bring a newly opened file into view once.
  shown_file = session.opened;
  // The frame's request, or else the keyboard.
  if (slot)
    run(*slot);
  else
    handle_keys(area);
}

void GitApp::ask_for_frames() {
  // An edited text field blinks its caret; keep frames coming while it is focused.
  if (text_field_focused()) repaint_after = std::min(repaint_after, 0.5);
  // While work runs the status line moves (a spinner, a count); a finished job wakes the host at
  // once, so this only paces the animation.
  if (session.busy()) repaint_after = std::min(repaint_after, kBusyFrame);
}

void GitApp::status_row(RequestSlot& slot) {
  if (view::button("Reload")) session.reload();
  probe.record("status.reload");
  bool over_reload = ImGui::IsItemHovered();
  ImGui::SameLine();
  if (view::button("Open\xE2\x80\xA6")) open_dialog.emplace();
  probe.record("status.open");
  over_reload |= ImGui::IsItemHovered();
  if (!recent.empty()) {
    constexpr const char* kRecentMenu = "##recent";
    ImGui::SameLine();
    if (view::button("Recent")) ImGui::OpenPopup(kRecentMenu);
    probe.record("status.recent");
    over_reload |= ImGui::IsItemHovered();
    if (ImGui::BeginPopup(kRecentMenu)) {
      recent_list(*this, "status.recent.", slot);
      ImGui::EndPopup();
    }
  }
  // A remote command shows its own progress, with its Cancel, in place of the message.
  if (remote.activity->running()) {
    ImGui::SameLine();
    remote_progress(*this);
    return;
  }
  // Work that runs long enough to be noticed shows what it is and how far it got, after a spinner,
  // in place of the message; its own message replaces it when it ends.
  const std::optional<std::string> activity = session.activity(kShowProgressAfter);
  const std::string& shown = activity ? *activity : session.message;
  // One row whatever the message: a longer one is cut with an ellipsis and shown whole in a
  // tooltip. A wrapped message would grow the status panel and squeeze the panels above it.
  if (flat_for_ != shown) {
    flat_for_ = shown;
    flat_message_ = flattened(shown);
  }
  ImGui::SameLine();
  if (activity) spinner();
  ImFont* font = ImGui::GetFont();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const view::Fit fit = view::fit_text(font, flat_message_, std::max(0.0f, view::right_edge() - pos.x));
  ImGui::Dummy(ImVec2(fit.width, ImGui::GetFrameHeight()));
  probe.record("status.message");
  if (activity) probe.record("status.activity");
  // On the button's text line.
  const ImVec2 text_pos(pos.x, pos.y + ImGui::GetStyle().FramePadding.y);
  view::draw_fitted(ImGui::GetWindowDrawList(), font, text_pos, accent::normal_text(), flat_message_, fit);
  if (fit.cut && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  } else if (!over_reload && ImGui::IsWindowHovered()) {
    // How outside changes are noticed: for a developer who wonders why a change shows late.
    ImGui::SetTooltip("%s", refresh_note().c_str());
  }
}

void GitApp::prefill_message() {
  // A merge (or a pick that stopped) commits with the message git prepared; put it into the
  // editor once, unless the user has typed something of their own.
  const std::string* prepared = session.operation ? &session.operation->prepared_message : nullptr;
  if (!prepared || prepared->empty()) {
    // The operation ended some other way (Continue, Abort, git outside): its message goes with it
    // unless the user made it their own.
    if (!prefilled_.empty() && commit_message == prefilled_) commit_message.clear();
    prefilled_.clear();
    return;
  }
  if (*prepared == prefilled_) return;
  if (commit_message.empty() || commit_message == prefilled_) commit_message = *prepared;
  prefilled_ = *prepared;
}

void GitApp::ask(const Area& area, RequestSlot& slot) {
  constexpr const char* kId = "##question";
  if (!question) return;
  if (!ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  ImGui::SetNextWindowPos(ImVec2((area.min.x + area.max.x) / 2, (area.min.y + area.max.y) / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(kId, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) return;
  auto close = [&] {
    question.reset();
    ImGui::CloseCurrentPopup();
  };
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
  ImGui::TextUnformatted(question->text.data(), question->text.data() + question->text.size());
  ImGui::PopTextWrapPos();
  probe.record("question.text");
  view::space(4.0f);
  const std::string target = question->target;
  if (question->kind == Question::Kind::LeaveDetached) {
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 16.0f);
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    ImGui::InputTextWithHint("##keep", "branch name", &keep_branch);
    probe.record("question.name");
    const bool named = !trim(keep_branch).empty();
    ImGui::BeginDisabled(!named);
    if (view::button("Create branch") && named) {
      slot = Action{Action::KeepAndSwitch{keep_branch, target}};
      close();
    }
    ImGui::EndDisabled();
    probe.record("question.create");
    ImGui::SameLine();
    if (view::button("Switch anyway")) {
      slot = Action{Action::SwitchBranch{target, true}};
      close();
    }
    probe.record("question.switch");
  } else {
    if (view::button("Mark resolved")) {
      // By path: the list may have changed while the question was open.
      const auto& conflicts = session.changes.conflicts;
      for (std::size_t i = 0; i < conflicts.size(); ++i)
        if (conflicts[i].path == target) slot = Action{Action::Resolve{i, Session::Resolution::AsItIs, true}};
      close();
    }
    probe.record("question.resolve");
  }
  if (question) {
    ImGui::SameLine();
    if (view::button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) close();
    probe.record("question.cancel");
  }
  ImGui::EndPopup();
}

void GitApp::run(const Action& action) {
  // A commit or branch request empties its field whatever the outcome. Dear ImGui keeps an edited
  // field's own copy of the text and would otherwise show, and write back, the old text. The
  // branch field loses its focus (Enter already ended its edit); the commit editor keeps it, so
  // that the next message can be typed at once: commit_panel swaps the editor's copy for the
  // emptied message before it draws.
  auto release_field = [] {
    if (text_field_focused()) ImGui::ClearActiveID();
  };
  if (writes_blocked(*this) && changes_repository(action)) return;
  std::visit(
      [&](auto&& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::OpenFile>) {
          session.open_file(a.file);
          session.close_blame();
        } else if constexpr (std::is_same_v<T, Action::StageFile>) {
          session.stage(a.side, a.index);
        } else if constexpr (std::is_same_v<T, Action::ApplyHunk>) {
          session.apply_hunk(a.side, a.patch_text);
        } else if constexpr (std::is_same_v<T, Action::CommitStaged>) {
          // The message stays in the editor (and an amend stays on) until git has made the commit.
          sent_message_ = commit_message;
          sent_amend_ = amend;
          messages_used_seen_ = session.messages_used;
          session.commit(commit_message, amend);
        } else if constexpr (std::is_same_v<T, Action::SwitchBranch>) {
          // Leaving a detached HEAD whose commits no branch holds strands them in the reflog: ask
          // once first.
          if (!a.confirmed && session.detached) {
            if (const std::size_t n = session.commits_only_on_head(); n > 0) {
              question = Question{Question::Kind::LeaveDetached, leave_detached_text(n), a.branch};
              keep_branch.clear();
              return;
            }
          }
          session.switch_to(a.branch);
        } else if constexpr (std::is_same_v<T, Action::CreateBranch>) {
          const std::string name = std::exchange(branch_name, std::string());
          release_field();
          session.create_branch(name);
        } else if constexpr (std::is_same_v<T, Action::KeepAndSwitch>) {
          session.create_and_switch(a.new_branch, a.branch);
        } else if constexpr (std::is_same_v<T, Action::Resolve>) {
          // Marking a file resolved with its markers still in it would commit them as text.
          if (a.how == Session::Resolution::AsItIs && !a.confirmed && session.has_conflict_markers(a.index)) {
            const std::string& path = session.changes.conflicts[a.index].path;
            question = Question{Question::Kind::MarkersLeft,
                                view::one_row(path) + " still has conflict markers: mark it resolved anyway?", path};
            return;
          }
          session.resolve(a.index, a.how);
        } else if constexpr (std::is_same_v<T, Action::RunOperation>) {
          session.run_operation(a.step);
        } else if constexpr (std::is_same_v<T, Action::StageLines>) {
          session.stage_lines(a.file, a.hunk, a.lines);
        } else if constexpr (std::is_same_v<T, Action::DiscardFile>) {
          session.discard_file(a.index);
        } else if constexpr (std::is_same_v<T, Action::DiscardHunk>) {
          session.discard_hunk(a.file, a.hunk);
        } else if constexpr (std::is_same_v<T, Action::DiscardLines>) {
          session.discard_lines(a.file, a.hunk, a.lines);
        } else if constexpr (std::is_same_v<T, Action::UndoDiscard>) {
          session.undo();
        } else if constexpr (std::is_same_v<T, Action::RestoreKept>) {
          session.restore_kept(a.index);
        } else if constexpr (std::is_same_v<T, Action::ToggleAmend>) {
          if (amend) {
            if (commit_message == amend_message) commit_message = text_before_amend;
            end_amend();
          } else if (!session.head) {
            session.message = Session::kNothingToAmend;
          } else {
            amend = true;
            amend_message = std::string(trim_end(session.head_message().value_or("")));
            amend_pushed_to = session.head_pushed_to();
            text_before_amend = std::exchange(commit_message, amend_message);
          }
        } else if constexpr (std::is_same_v<T, Action::StashChanges>) {
          // The editor's text names the stash, unless it is the message an amend put there.
          if (amend && commit_message == amend_message) commit_message = text_before_amend;
          end_amend();
          sent_message_ = commit_message;
          sent_amend_ = false;
          messages_used_seen_ = session.messages_used;
          session.stash_push(commit_message, stash_untracked);
        } else if constexpr (std::is_same_v<T, Action::SelectStash>) {
          session.select_stash(a.index);
        } else if constexpr (std::is_same_v<T, Action::ApplyStash>) {
          session.stash_apply(a.index, a.pop);
        } else if constexpr (std::is_same_v<T, Action::DropStash>) {
          session.stash_drop(a.index);
        } else if constexpr (std::is_same_v<T, Action::OnCommit>) {
          using Kind = Action::OnCommit::Kind;
          switch (a.kind) {
            case Kind::Branch: session.branch_at(a.name, a.id); break;
            case Kind::Tag: session.tag_at(a.name, a.id, a.annotation); break;
            case Kind::Checkout: session.checkout_detached(a.id); break;
            case Kind::CherryPick: session.cherry_pick(a.id); break;
            case Kind::Revert: session.revert(a.id); break;
          }
        } else if constexpr (std::is_same_v<T, Action::LimitHistory>) {
          if (a.path.empty())
            session.clear_limit();
          else
            session.limit_to(a.path);
        } else if constexpr (std::is_same_v<T, Action::ShowBlame>) {
          session.blame(a.path, a.at);
        } else if constexpr (std::is_same_v<T, Action::LoadMore>) {
          session.load_more();
        } else if constexpr (std::is_same_v<T, Action::Remote>) {
          run_remote(*this, a.kind);
        } else if constexpr (std::is_same_v<T, Action::OpenRepository>) {
          open_repository(a.path);
        } else if constexpr (std::is_same_v<T, Action::TrackBranch>) {
          session.track(a.remote_branch);
        } else if constexpr (std::is_same_v<T, Action::SelectCommit>) {
          if (session.select_id(a.id))
            history_scroll.reveal = true;
          else
            reveal_when_found_ = session.seeking();
        }
      },
      action.value);
  // Chosen lines belong to the diff they were chosen on; every action may reload it.
  if (!std::holds_alternative<Action::OpenFile>(action.value) && !std::holds_alternative<Action::LoadMore>(action.value))
    line_choice.reset();
}

void GitApp::end_amend() {
  amend = false;
  amend_message.clear();
  text_before_amend.clear();
  amend_pushed_to.reset();
}

bool GitApp::choice_still_shown() const {
  for (const FileDiff& d : session.diffs) {
    if (d.file != line_choice->file) continue;
    if (line_choice->hunk >= d.hunks.size()) return false;
    const Hunk& h = d.hunks[line_choice->hunk];
    return h.header == line_choice->header && std::max(line_choice->anchor, line_choice->last) < h.lines.size();
  }
  return false;
}

void GitApp::handle_keys(const Area& area) {
  (void)area;  // the pointer test ran before the widgets, when the keys were taken
  if (!keys_.over) return;
  // A text field that took focus during this frame keeps the arrows.
  const bool focused = text_field_focused();
  if (keys_.reload) session.reload();
  if (keys_.find) {
    find.open = true;
    find.focus = true;
  }
  if (keys_.open) open_dialog.emplace();
  if (!focused) {
    // The keys move in the list clicked last, wherever the pointer is now.
    const bool files = arrow_target == ArrowTarget::FileList;
    auto step = [&](Direction d, std::size_t count) {
      if (files) {
        session.step_file(d, count);
        file_scroll.reveal = true;
      } else {
        session.step(d, count);
        history_scroll.reveal = true;
      }
    };
    // A page is the rows that were whole in view, less one so that a row stays to read on from.
    const ListScroll& list = files ? file_scroll : history_scroll;
    const std::size_t page =
        list.pitch > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(list.height / list.pitch) - 1) : 1;
    if (keys_.down) step(Direction::Down, keys_.down);
    if (keys_.up) step(Direction::Up, keys_.up);
    if (keys_.page_down) step(Direction::Down, page * keys_.page_down);
    if (keys_.page_up) step(Direction::Up, page * keys_.page_up);
    if (keys_.end) step(Direction::Down, SIZE_MAX / 2);
    if (keys_.home) step(Direction::Up, SIZE_MAX / 2);
  }
  if (keys_.commit) run(Action{Action::CommitStaged{}});
  if (!focused) {
    if (keys_.undo) run(Action{Action::UndoDiscard{}});
    if (keys_.stage_lines) {
      if (auto request = stage_shortcut(*this)) run(*request);
    }
  }
}

}  // namespace varnel
