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

namespace fs = std::filesystem;

namespace {

// Finer working-tree edits: staging or unstaging chosen lines of a hunk, discarding files, hunks
// or lines with an undo stack, pushing, applying, dropping and viewing stashes, and reading what
// an amend needs about HEAD. Each operation captures what it needs, submits a job whose background
// part runs git against the captured workdir, and returns a jobs::Apply closure that later updates
// the Session. Discards first check that the diff on screen still matches the file. The undo_stack
// is shared: discards and stash drops push onto it, undo pops on success, restore_kept erases
// matching entries, and apply_kept seeds it once per session.
constexpr std::string_view kUndoHint = " \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)";  // " — "

// How many of the chosen lines are changes: what the message counts.
std::size_t changed_lines(const Hunk& hunk, const std::vector<std::size_t>& lines) {
  // Only indices that point at Added or Removed lines count, so context lines and out-of-range
  // indices are ignored. Duplicate indices count once because the loop walks the hunk. For
  // example, hunk lines [context, removed, added] with chosen {0, 2} give 1.
  std::size_t n = 0;
  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    const LineKind k = hunk.lines[i].kind;
    if ((k == LineKind::Added || k == LineKind::Removed) && std::find(lines.begin(), lines.end(), i) != lines.end()) ++n;
  }
  return n;
}

// For example, 1 gives "1 line" and 0 gives "0 lines".
std::string lines_word(std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

// Linear search by FileRef; the pointer is into diffs and only lasts while diffs is not changed.
const FileDiff* Session::loaded_diff(const FileRef& file) const {
  const auto it = std::find_if(diffs.begin(), diffs.end(), [&](const FileDiff& d) { return d.file == file; });
  return it == diffs.end() ? nullptr : &*it;
}

// Only working-tree refs resolve; the index is checked against the entry list of the ref's side,
// so a stale index gives null rather than a wrong entry.
const Entry* Session::entry_of(const FileRef& file) const {
  const auto* w = file.as_working();
  if (!w) return nullptr;
  const auto& list = changes.of(w->side);
  return w->index < list.size() ? &list[w->index] : nullptr;
}

// Re-reads the unstaged patch. It returns nullopt only when that read succeeds and both the label
// and the hunks equal what was shown. Otherwise it returns the "changed" message, or the read
// error's text.
std::optional<std::string> Session::changed_since_shown(const fs::path& workdir, const FileDiff& diff,
                                                        const Entry& entry) {
  auto now = worktree::patch(workdir, entry, Side::Unstaged);
  if (now && diff.label == entry.label && *now == diff.hunks) return std::nullopt;
  return now ? entry.label + " changed since it was shown; nothing was discarded" : now.error().text();
}

void Session::stage_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines) {
  if (!workdir) return;
  const FileDiff* diff = loaded_diff(file);
  const auto* w = file.as_working();
  if (!diff || !w || hunk >= diff->hunks.size()) return;
  const Hunk& h = diff->hunks[hunk];
  const Side side = w->side;
  // The staged side moves lines back out of the index, so its patch is reversed; the unstaged side
  // applies forward.
  const auto toward = side == Side::Staged ? worktree::Toward::Reverse : worktree::Toward::Forward;
  const std::string what = lines_word(changed_lines(h, lines));
  // The patch is built from the on-screen hunk when the job is created. The background part only
  // applies it, and a failed build is reported without running git.
  write_then_status(side == Side::Staged ? "Unstaging\xE2\x80\xA6" : "Staging\xE2\x80\xA6",
                    [patch = worktree::line_patch(h, lines, toward), side, what](const fs::path& wd) -> jobs::Apply {
                      if (!patch.ok()) return [error = patch.error()](Session& s) { s.report(Status(error)); };
                      Status done = worktree::apply_hunk(wd, *patch, side);
                      return [done, side, what](Session& s) {
                        // The message is set only when report accepts the result; a failure leaves
                        // report's own message.
                        if (s.report(done)) s.message = (side == Side::Staged ? "unstaged " : "staged ") + what;
                      };
                    });
}

// Shared by every discard: `run` does the actual discard and returns what was saved. The job
// checks staleness first, then the prepared-patch error, then the path, and only then runs `run`.
void Session::discard(const Entry& entry, std::optional<FileDiff> shown, std::optional<Error> invalid, std::string what,
                      std::function<Result<discard::Saved>(const fs::path&, const std::string&)> run) {
  submit(jobs::Kind::Write, jobs::Topic::Command, "Discarding\xE2\x80\xA6",
         [workdir = workdir, paths = paths, entry, shown = std::move(shown), invalid = std::move(invalid),
          what = std::move(what), run = std::move(run)](jobs::Context& ctx) -> jobs::Apply {
           // A file whose diff is on screen must still be what the user saw; one listed but not
           // loaded was only seen by name, and what is thrown away is kept either way.
           if (shown) {
             if (auto changed = changed_since_shown(*workdir, *shown, entry)) {
               // Nothing was discarded, but the status is still re-read so the stale view gets
               // refreshed.
               auto status = read_status(workdir, paths, ctx, /*optional_locks=*/true);
               return [changed = std::move(*changed), status = std::move(status)](Session& s) mutable {
                 s.message = changed;
                 s.after_write(std::move(status));
               };
             }
           }
           // The patch error comes after the staleness check, so a view that went stale reports
           // the change rather than the patch failure.
           if (invalid) return [error = *invalid](Session& s) { s.report(Status(error)); };
           auto path = worktree::real_path(*workdir, entry.path);
           // A path that cannot be resolved only sets the message; no status is re-read.
           if (!path) return [error = path.error()](Session& s) { s.message = error.text(); };
           auto saved = run(*workdir, *path);
           // On cancel an empty Apply is returned, so no message, undo entry or refresh reaches
           // the session.
           if (ctx.cancelled()) return {};
           auto listed = discard::kept(*workdir, kKeptShown);
           auto status = read_status(workdir, paths, ctx, /*optional_locks=*/true);
           return [saved = std::move(saved), label = entry.label, what, listed = std::move(listed),
                   status = std::move(status)](Session& s) mutable {
             // Only a successful save gets an undo entry, with no dropped stash. The kept list is
             // replaced only if it was read, and the refresh happens either way.
             if (auto kept = s.report(std::move(saved))) {
               s.undo_stack.push_back(Undo{label, std::move(*kept), std::nullopt});
               s.message = "discarded " + what + std::string(kUndoHint);
             }
             if (listed) s.kept_discards = std::move(*listed);
             s.after_write(std::move(status));
           };
         });
}

void Session::discard_file(std::size_t index) {
  if (!workdir) return;
  const FileRef ref = FileRef::working(Side::Unstaged, index);
  const Entry* entry = entry_of(ref);
  if (!entry) return;
  std::optional<FileDiff> shown;
  // The loaded diff is copied into the job; an unloaded file passes nullopt, so the staleness
  // check is skipped.
  if (const FileDiff* diff = loaded_diff(ref)) shown = *diff;
  discard(*entry, std::move(shown), std::nullopt, entry->label,
          [kind = entry->kind, label = entry->label](const fs::path& wd, const std::string& path) {
            return discard::discard_file(wd, path, kind, label);
          });
}

void Session::discard_hunk(const FileRef& file, std::size_t hunk) {
  const FileDiff* diff = loaded_diff(file);
  if (!diff || hunk >= diff->hunks.size()) return;
  // Every line index is chosen, context included; discard_lines then counts only the changes, so
  // it names the result "a hunk".
  std::vector<std::size_t> all(diff->hunks[hunk].lines.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  discard_lines(file, hunk, all);
}

void Session::discard_lines(const FileRef& file, std::size_t hunk, const std::vector<std::size_t>& lines) {
  if (!workdir) return;
  const auto* w = file.as_working();
  const FileDiff* diff = loaded_diff(file);
  const Entry* entry = entry_of(file);
  // Only loaded unstaged diffs can be discarded from; a staged ref returns without doing anything.
  if (!w || w->side != Side::Unstaged || !diff || !entry || hunk >= diff->hunks.size()) return;
  const Hunk& h = diff->hunks[hunk];
  auto patch = worktree::line_patch(h, lines, worktree::Toward::Reverse);
  const std::size_t n = changed_lines(h, lines);
  const auto changes_in_hunk = std::count_if(h.lines.begin(), h.lines.end(), [](const Line& l) {
    return l.kind == LineKind::Added || l.kind == LineKind::Removed;
  });
  // For example, a hunk with 3 changes gives "a hunk of <label>" when all 3 are chosen, and "2
  // lines of <label>" when 2 are.
  const bool whole = n == static_cast<std::size_t>(changes_in_hunk);
  const std::string label = entry->label;
  std::optional<Error> invalid;
  // A failed patch still goes through discard, so the staleness check runs first. The empty patch
  // captured then is never run, because `invalid` returns before `run`.
  if (!patch.ok()) invalid = patch.error();
  discard(*entry, *diff, std::move(invalid), (whole ? "a hunk of " : lines_word(n) + " of ") + label,
          [patch = patch.ok() ? *patch : std::string(), label](const fs::path& wd, const std::string& path) {
            return discard::discard_patch(wd, path, patch, label);
          });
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
  // Copied so the job keeps its own values whatever happens to the stack meanwhile.
  const Undo last = undo_stack.back();
  // A refused undo stays on the stack: it can be tried again once the file is put back.
  auto taken = [](Session& s) {
    if (!s.undo_stack.empty()) s.undo_stack.pop_back();
  };
  // An entry from a stash drop carries the stash itself. It is stored back with the list re-read,
  // instead of restoring saved files.
  if (last.dropped) {
    stash_command("Restoring the stash\xE2\x80\xA6", true, [entry = *last.dropped, taken](const fs::path& wd) {
      Status done = stash::store(wd, entry);
      return [done, entry, taken](Session& s) {
        if (!s.report(done)) return;
        s.message = "restored " + entry.message + " as stash@{0}";
        taken(s);
      };
    });
    return;
  }
  // Otherwise the entry is a saved discard and is written back to the working tree.
  write_then_status("Restoring\xE2\x80\xA6", [saved = last.saved, label = last.label, taken](const fs::path& wd) {
    Status done = discard::restore(wd, saved);
    return [done, label, taken](Session& s) {
      if (!s.report(done)) return;
      s.message = "restored " + label;
      taken(s);
    };
  });
}

void Session::apply_kept(Result<std::vector<discard::Kept>> kept) {
  auto list = report(std::move(kept));
  // On a failed read the error is reported and the list is emptied.
  kept_discards = list ? std::move(*list) : std::vector<discard::Kept>{};
  if (kept_seen_) return;
  kept_seen_ = true;
  // After a restart, Ctrl+Z takes back the newest kept discard, as it would have before.
  if (undo_stack.empty() && !kept_discards.empty()) {
    // The seeding runs on the first call only, and only into an empty stack; the front of the list
    // is taken as the newest discard.
    const discard::Kept& newest = kept_discards.front();
    undo_stack.push_back(Undo{newest.label, newest.saved, std::nullopt});
  }
}

void Session::restore_kept(std::size_t index) {
  if (!workdir || index >= kept_discards.size()) return;
  // Copied because kept_discards may be replaced before the job finishes.
  const discard::Kept kept = kept_discards[index];
  write_then_status("Restoring\xE2\x80\xA6", [kept](const fs::path& wd) {
    Status done = discard::restore(wd, kept.saved);
    return [done, kept](Session& s) {
      if (!s.report(done)) return;
      s.message = "restored " + kept.label;
      // Undo no longer offers what was just put back.
      std::erase_if(s.undo_stack, [&](const Undo& u) { return !u.dropped && u.saved.commit == kept.saved.commit; });
    };
  });
}

void Session::forget_shown_stash() {
  if (!shown_stash) return;
  reset_view();
}

void Session::stash_command(std::string label, bool list_changed,
                            std::function<jobs::Apply(const fs::path&)> command) {
  submit(jobs::Kind::Write, jobs::Topic::Command, std::move(label),
         [workdir = workdir, paths = paths, list_changed, command = std::move(command)](jobs::Context& ctx) -> jobs::Apply {
           // The command runs first, then the stash list is re-read only when it can have changed,
           // then the status.
           jobs::Apply said = command(*workdir);
           if (ctx.cancelled()) return {};
           std::optional<Result<std::vector<stash::Entry>>> listed;
           if (list_changed) listed = stash::list(ctx.repo());
           auto status = read_status(workdir, paths, ctx, /*optional_locks=*/true);
           // The command's own Apply runs first. A re-read list replaces the stashes, becoming
           // empty on error, and drops any stash view because indices may have moved.
           return [said = std::move(said), listed = std::move(listed), status = std::move(status)](Session& s) mutable {
             if (said) said(s);
             if (listed) {
               auto list = s.report(std::move(*listed));
               s.stashes = list ? std::move(*list) : std::vector<stash::Entry>{};
               s.forget_shown_stash();
             }
             s.apply_status(std::move(status));
             if (s.shown_stash) return;  // the stash on screen is unchanged; so are its diffs
             s.restore_file_selection();
           };
         });
}

void Session::select_stash(std::size_t index) {
  if (index >= stashes.size()) return;
  // The view is reset and shown_stash set before loading, so the result can tell whether the
  // selection moved since.
  reset_view();
  shown_stash = index;
  const Oid id = stashes[index].id;
  // Whether polling was on when the stash was requested; Quiet applies that state while the commit
  // is applied.
  const bool quiet = polling_;
  submit(jobs::Kind::Read, jobs::Topic::View, "Loading the stash\xE2\x80\xA6",
         [workdir = workdir, paths = paths, id, index, quiet](jobs::Context& ctx) -> jobs::Apply {
           auto view = read_commit(workdir, paths, id, /*fetch_missing=*/false, ctx, /*stash=*/true);
           if (ctx.cancelled()) return {};
           return [index, id, quiet, view = std::move(view)](Session& s) mutable {
             // Another row or stash was selected since, or the list changed under it.
             if (s.shown_stash != index || index >= s.stashes.size() || s.stashes[index].id != id) return;
             Quiet q(s.polling_, quiet);
             s.apply_commit(std::move(view));
           };
         },
         jobs::Lane::Objects);
}

void Session::stash_push(std::string_view text, bool untracked) {
  if (!workdir) return;
  stash_command("Stashing\xE2\x80\xA6", true, [text = std::string(text), untracked](const fs::path& wd) {
    auto out = stash::push(wd, text, untracked);
    return [out](Session& s) {
      // messages_used is bumped and the message set only when the push succeeds.
      if (auto said = s.report(out)) {
        ++s.messages_used;
        s.message = *said;
      }
    };
  });
}

void Session::stash_apply(std::size_t index, bool pop) {
  if (!workdir || index >= stashes.size()) return;
  // A pop that met conflicts keeps the stash; reading the list again is right either way.
  stash_command(pop ? "Popping the stash\xE2\x80\xA6" : "Applying the stash\xE2\x80\xA6", pop,
                [index, id = stashes[index].id, pop](const fs::path& wd) {
                  // Both index and id are passed, so the stash can be checked by id, not only by
                  // position.
                  auto out = stash::apply(wd, index, id, pop);
                  return [out](Session& s) {
                    if (auto said = s.report(out)) s.message = *said;
                  };
                });
}

void Session::stash_drop(std::size_t index) {
  if (!workdir || index >= stashes.size()) return;
  const stash::Entry entry = stashes[index];
  // Built before dropping, from the index and message as listed at the time, for both the message
  // and the undo entry.
  const std::string label = "stash@{" + std::to_string(index) + "}: " + entry.message;
  stash_command("Dropping the stash\xE2\x80\xA6", true, [index, entry, label](const fs::path& wd) {
    Status done = stash::drop(wd, index, entry.id);
    return [done, entry, label](Session& s) {
      if (!s.report(done)) return;
      // Empty saved data and the dropped entry mark this undo as one that stores the stash back.
      s.undo_stack.push_back(Undo{label, {}, entry});
      // The id, as git's own "Dropped ... (id)" gives it: once Varnel has closed, the stash is
      // brought back with `git stash store ID` for as long as git keeps the object.
      s.message = "dropped " + label + " (" + entry.id.hex() + ") \xE2\x80\x94 undo with Ctrl+Z";
    };
  });
}

std::optional<std::string> Session::head_message() const {
  if (!head) return std::nullopt;
  // nullopt when there is no HEAD or its details cannot be read.
  auto d = history::details(repo.get(), *head);
  if (!d) return std::nullopt;
  return std::move(d->message);
}

std::optional<std::string> Session::head_pushed_to() const {
  // git answers with the branch's configured upstream and its fetch refspecs, whatever they are.
  if (!workdir || !head) return std::nullopt;
  // No upstream configured, or any git failure, gives nullopt.
  auto upstream = git::run(*workdir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream) return std::nullopt;
  auto contained = git::execute(*workdir, {"merge-base", "--is-ancestor", "HEAD", "@{upstream}"});
  // merge-base exits non-zero when HEAD is not contained in the upstream, so only a HEAD that is
  // already contained yields a name.
  if (!contained || contained->exit_code != 0) return std::nullopt;
  // Trimmed so that surrounding whitespace in git's output does not become part of the returned
  // name.
  return std::string(trim(*upstream));
}

}  // namespace varnel
