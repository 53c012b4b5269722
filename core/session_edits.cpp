// The session's finer edits of the working tree: staging single lines, discards with their undo,
// stashes, and what an amend needs to know about the last commit.
// Each runs its git commands, says what happened in `message`, then refreshes the status and the
// diffs like the whole-file and hunk operations do.

#include <algorithm>
#include <string>
#include <utility>

#include "core/git.h"
#include "core/history.h"
#include "core/line_patch.h"
#include "core/session.h"
#include "core/text.h"
#include "core/worktree.h"

namespace varnel {

namespace {

constexpr std::string_view kUndoHint = " \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)";  // " — "

// How many of the chosen lines are changes: what the message counts.
std::size_t changed_lines(const Hunk& hunk, const std::vector<std::size_t>& lines) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    const LineKind k = hunk.lines[i].kind;
    if ((k == LineKind::Added || k == LineKind::Removed) && std::find(lines.begin(), lines.end(), i) != lines.end()) ++n;
  }
  return n;
}

std::string lines_word(std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

const FileDiff* Session::loaded_diff(const FileRef& file) const {
  const auto it = std::find_if(diffs.begin(), diffs.end(), [&](const FileDiff& d) { return d.file == file; });
  return it == diffs.end() ? nullptr : &*it;
}

const Entry* Session::entry_of(const FileRef& file) const {
  const auto* w = file.as_working();
  if (!w) return nullptr;
  const auto& list = changes.of(w->side);
  return w->index < list.size() ? &list[w->index] : nullptr;
}

bool Session::still_shown(const FileDiff& diff, const Entry& entry) {
  auto now = worktree::patch(*workdir, entry, Side::Unstaged);
  if (now && diff.label == entry.label && *now == diff.hunks) return true;
  message = (now ? entry.label + " changed since it was shown; nothing was discarded" : now.error().text());
  return false;
}

void Session::stage_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines) {
  if (!workdir) return;
  const FileDiff* diff = loaded_diff(file);
  const auto* w = file.as_working();
  if (!diff || !w || hunk >= diff->hunks.size()) return;
  const Hunk& h = diff->hunks[hunk];
  const auto toward = w->side == Side::Staged ? worktree::Toward::Reverse : worktree::Toward::Forward;
  if (auto patch = report(worktree::line_patch(h, lines, toward))) {
    if (report(worktree::apply_hunk(*workdir, *patch, w->side))) {
      message = (w->side == Side::Staged ? "unstaged " : "staged ") + lines_word(changed_lines(h, lines));
    }
  }
  reload_changes();
  restore_file_selection();
}

void Session::discard_done(Result<discard::Saved> saved, const std::string& label, const std::string& what) {
  if (auto kept = report(std::move(saved))) {
    undo_stack.push_back(Undo{label, std::move(*kept), std::nullopt});
    message = "discarded " + what + std::string(kUndoHint);
  }
  reload_changes();
  restore_file_selection();
}

void Session::discard_file(std::size_t index) {
  if (!workdir) return;
  const FileRef ref = FileRef::working(Side::Unstaged, index);
  const Entry* entry = entry_of(ref);
  if (!entry) return;
  // A file whose diff is on screen must still be what the user saw; one listed but not loaded
  // was only seen by name, and what is thrown away is kept either way.
  if (const FileDiff* diff = loaded_diff(ref); diff && !still_shown(*diff, *entry)) {
    reload_changes();
    restore_file_selection();
    return;
  }
  const Entry e = *entry;
  auto path = worktree::real_path(*workdir, e.path);
  if (!path) {
    message = path.error().text();
    return;
  }
  discard_done(discard::discard_file(*workdir, *path, e.kind, e.label), e.label, e.label);
}

void Session::discard_hunk(const FileRef& file, std::size_t hunk) {
  const FileDiff* diff = loaded_diff(file);
  if (!diff || hunk >= diff->hunks.size()) return;
  std::vector<std::size_t> all(diff->hunks[hunk].lines.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  discard_lines(file, hunk, all);
}

void Session::discard_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines) {
  if (!workdir) return;
  const auto* w = file.as_working();
  const FileDiff* diff = loaded_diff(file);
  const Entry* entry = entry_of(file);
  if (!w || w->side != Side::Unstaged || !diff || !entry || hunk >= diff->hunks.size()) return;
  if (!still_shown(*diff, *entry)) {
    reload_changes();
    restore_file_selection();
    return;
  }
  const Hunk& h = diff->hunks[hunk];
  auto patch = report(worktree::line_patch(h, lines, worktree::Toward::Reverse));
  if (!patch) return;
  const std::size_t n = changed_lines(h, lines);
  const auto changes_in_hunk = std::count_if(h.lines.begin(), h.lines.end(), [](const Line& l) {
    return l.kind == LineKind::Added || l.kind == LineKind::Removed;
  });
  const bool whole = n == static_cast<std::size_t>(changes_in_hunk);
  const std::string label = entry->label;
  auto path = worktree::real_path(*workdir, entry->path);
  if (!path) {
    message = path.error().text();
    return;
  }
  const std::string what = (whole ? "a hunk of " : lines_word(n) + " of ") + label;
  discard_done(discard::discard_patch(*workdir, *path, *patch, label), label, what);
}

std::optional<std::string> Session::undo_label() const {
  if (undo_stack.empty()) return std::nullopt;
  return undo_stack.back().label;
}

void Session::undo() {
  if (!workdir) return;
  if (undo_stack.empty()) {
    message = "nothing to undo";
    return;
  }
  const Undo& last = undo_stack.back();
  if (last.dropped) {
    if (report(stash::store(*workdir, *last.dropped))) {
      message = "restored " + last.dropped->message + " as stash@{0}";
      undo_stack.pop_back();
    }
    refresh_after_stash(true);
    return;
  }
  // A refused undo stays on the stack: it can be tried again once the file is put back.
  if (report(discard::restore(*workdir, last.saved))) {
    message = "restored " + last.label;
    undo_stack.pop_back();
  }
  reload_changes();
  restore_file_selection();
}

void Session::load_stashes() {
  auto listed = report(stash::list(repo.get()));
  stashes = listed ? std::move(*listed) : std::vector<stash::Entry>{};
}

void Session::forget_shown_stash() {
  if (!shown_stash) return;
  shown_stash.reset();
  details.reset();
  commit_files.clear();
  opened.reset();
  diffs.clear();
  more_files = 0;
}

void Session::refresh_after_stash(bool list_changed) {
  if (list_changed) {
    load_stashes();
    forget_shown_stash();
  }
  reload_changes();
  if (shown_stash) return;  // the stash on screen is unchanged; so are its diffs
  restore_file_selection();
}

void Session::select_stash(std::size_t index) {
  if (index >= stashes.size()) return;
  selection.reset();
  opened.reset();
  diffs.clear();
  more_files = 0;
  shown_stash = index;
  const Oid id = stashes[index].id;
  details = report(history::details(repo.get(), id));
  auto files = report(diff::changes(repo.get(), id, paths));
  commit_files = files ? std::move(*files) : std::vector<FileChange>{};
  if (!commit_files.empty()) open_file(FileRef::commit(0));
}

void Session::stash_push(std::string_view text, bool untracked) {
  if (!workdir) return;
  if (auto out = report(stash::push(*workdir, text, untracked))) message = *out;
  refresh_after_stash(true);
}

void Session::stash_apply(std::size_t index, bool pop) {
  if (!workdir || index >= stashes.size()) return;
  if (auto out = report(stash::apply(*workdir, index, stashes[index].id, pop))) message = *out;
  // A pop that met conflicts keeps the stash; reading the list again is right either way.
  refresh_after_stash(pop);
}

void Session::stash_drop(std::size_t index) {
  if (!workdir || index >= stashes.size()) return;
  const stash::Entry entry = stashes[index];
  const std::string label = "stash@{" + std::to_string(index) + "}: " + entry.message;
  if (report(stash::drop(*workdir, index, entry.id))) {
    undo_stack.push_back(Undo{label, {}, entry});
    message = "dropped " + label + " \xE2\x80\x94 undo with Ctrl+Z";
  }
  refresh_after_stash(true);
}

std::optional<std::string> Session::head_message() const {
  if (!head) return std::nullopt;
  auto d = history::details(repo.get(), *head);
  if (!d) return std::nullopt;
  return std::move(d->message);
}

std::optional<std::string> Session::head_pushed_to() const {
  // git answers with the branch's configured upstream and its fetch refspecs, whatever they are.
  if (!workdir || !head) return std::nullopt;
  auto upstream = git::run(*workdir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream) return std::nullopt;
  auto contained = git::execute(*workdir, {"merge-base", "--is-ancestor", "HEAD", "@{upstream}"});
  if (!contained || contained->exit_code != 0) return std::nullopt;
  return std::string(trim(*upstream));
}

}  // namespace varnel
