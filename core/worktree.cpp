// The git commands on the working tree: the status run, a file's diff, applying a hunk, staging,
// committing and resolving conflicts. What their output means is read in porcelain.cpp and
// diff_text.cpp; decoded paths become git's bytes again in path_bytes.cpp.

#include "core/worktree.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>

#include "core/git.h"
#include "core/git2.h"
#include "core/text.h"

namespace varnel::worktree {

namespace fs = std::filesystem;

namespace {

// Paths handed to git are file names, never patterns: without this "[ab].txt" or "*" would also
// stage a.txt and b.txt, and a name like ":(exclude)x" would be read as pathspec magic.
constexpr const char* kLiteralPathspecs = "--literal-pathspecs";

// git's test for binary content looks at this many leading bytes, and so does ours.
constexpr std::size_t kBinaryProbe = 8000;
// An untracked text file larger than this is not diffed: its whole text would pass through
// memory (git's output) for a view that shows at most Session::kLineBudget (2,047) lines.
constexpr std::uintmax_t kLargeUntracked = std::uintmax_t{8} << 20;

// The one line shown instead of an untracked path's diff when git need not (or must not) be
// asked: nothing when git's diff should show it. A symbolic link is never followed (git shows
// its text), and only a regular file is ever opened: reading a named pipe would block forever,
// and a device may never end.
std::optional<std::string> untracked_without_diff(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;  // gone: git says what it says
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "named pipe, not read";
  if (S_ISSOCK(st.st_mode)) return "socket, not read";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device, not read";
  if (!S_ISREG(st.st_mode)) return "special file, not read";
  // O_NONBLOCK and O_NOFOLLOW: the path may have been swapped for a pipe or a link since lstat.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char head[kBinaryProbe];
  std::size_t got = 0;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    while (got < sizeof head) {
      const ssize_t n = ::read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (std::string_view(head, got).find('\0') != std::string_view::npos) return "binary file";
  if (static_cast<std::uintmax_t>(st.st_size) > kLargeUntracked)
    return "large file of " + std::to_string(st.st_size) + " bytes, not shown";
  return std::nullopt;
}

// Whether the user chose a diff algorithm (diff.algorithm in any configuration git reads): then
// git's diff follows it, and so do commit diffs; otherwise histogram is asked for, the algorithm
// commit diffs are made with, so that a change reads the same before and after it is committed.
bool algorithm_configured(const fs::path& workdir) {
  git2::init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return false;
  }
  git_config* cfg = nullptr;
  bool set = false;
  if (git_repository_config_snapshot(&cfg, raw) == 0) {
    git_buf value = GIT_BUF_INIT;
    set = git_config_get_string_buf(&value, cfg, "diff.algorithm") == 0;
    git_buf_dispose(&value);
    git_config_free(cfg);
  }
  git_error_clear();
  git_repository_free(raw);
  return set;
}

// The last line of a text that holds more than white space, trimmed; empty when there is none.
std::string last_line(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.rfind('\n');
    const std::string_view line = trim(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty() || nl == std::string_view::npos) return std::string(line);
    text = text.substr(0, nl);
  }
}

// git's words for a rename's similarity ("similarity index 87%") in a file section's header, as
// the one line shown above its hunks: "renamed, 87% similar".
std::optional<std::string> rename_note(std::string_view diff) {
  constexpr std::string_view kSimilarity = "similarity index ";
  for (std::size_t pos = 0; pos < diff.size();) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string_view::npos) end = diff.size();
    const std::string_view line = diff.substr(pos, end - pos);
    if (line.starts_with("@@")) break;
    if (line.starts_with(kSimilarity)) return "renamed, " + std::string(line.substr(kSimilarity.size())) + " similar";
    pos = end + 1;
  }
  return std::nullopt;
}

// A hunk of a staged rename, made to patch the new path alone: applied in reverse it takes the
// edit back out of the index and leaves the rename staged. With the rename header kept, the first
// hunk applied would move the file back and every later one would no longer find it.
void patch_new_path_only(Hunk& hunk) {
  if (!hunk.patch_text) return;
  const std::string_view text = *hunk.patch_text;
  const std::size_t at = text.find("\n@@");
  const std::size_t plus = text.find("\n+++ ");
  if (at == std::string_view::npos || plus == std::string_view::npos || plus > at) return;
  // "+++ b/NEW" or, for a name git quotes, "+++ \"b/NEW\"": the same name with the "a/" prefix
  // is the old side's.
  std::string new_name(text.substr(plus + 5, text.find('\n', plus + 1) - (plus + 5)));
  std::string old_name = new_name;
  const std::size_t b = old_name[0] == '"' ? 1 : 0;
  old_name[b] = 'a';
  std::string out = "diff --git " + old_name + " " + new_name + "\n--- " + old_name + "\n+++ " + new_name;
  out.append(text.substr(at));
  hunk.patch_text = std::move(out);
}

// git's "old mode" / "new mode" lines of the first file section (before its first hunk), as one
// line shown above the hunks and a patch that moves the mode alone; nothing without them.
std::optional<Hunk> mode_note(std::string_view diff) {
  std::string_view diff_line, old_mode, new_mode;
  for (std::size_t pos = 0; pos < diff.size();) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string_view::npos) end = diff.size();
    const std::string_view line = diff.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("@@") || (line.starts_with("diff ") && !diff_line.empty())) break;
    if (line.starts_with("diff ")) diff_line = line;
    else if (line.starts_with("old mode ")) old_mode = line;
    else if (line.starts_with("new mode ")) new_mode = line;
  }
  if (diff_line.empty() || old_mode.empty() || new_mode.empty()) return std::nullopt;
  Hunk note;
  note.header = std::string(old_mode) + ", " + std::string(new_mode);
  note.patch_text = std::string(diff_line) + "\n" + std::string(old_mode) + "\n" + std::string(new_mode) + "\n";
  return note;
}

// A modify/delete conflict: git's diff of it is only "* Unmerged path". Which side deleted the
// file is said first, then the text of the side that kept it (stage 2 ours, stage 3 theirs) as
// added lines. Nothing for any other conflict.
Result<std::optional<std::vector<Hunk>>> one_side_deleted(const fs::path& workdir, const Entry& entry,
                                                          const std::string& path) {
  const bool by_them = entry.conflict == "deleted by them";
  if (!by_them && entry.conflict != "deleted by us") return std::optional<std::vector<Hunk>>();
  auto kept = git::execute(workdir, {"cat-file", "blob", std::string(by_them ? ":2:" : ":3:") + path});
  if (!kept) return kept.error();
  if (kept->exit_code != 0) return git::failure(*kept);
  std::vector<Hunk> out;
  out.push_back(Hunk{by_them ? "deleted by them; ours modified it:" : "deleted by us; theirs modified it:", {},
                     std::nullopt});
  const std::string_view text = kept->out;
  if (text.substr(0, std::min<std::size_t>(text.size(), kBinaryProbe)).find('\0') != std::string_view::npos) {
    out.push_back(Hunk{"binary file", {}, std::nullopt});
    return std::optional<std::vector<Hunk>>(std::move(out));
  }
  Hunk body;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    body.lines.push_back(line_of(LineKind::Added, text.substr(pos, end - pos)));
    ++count;
    if (last) body.lines.push_back(Line{LineKind::NoNewline, " No newline at end of file", {}});
    pos = end + 1;
  }
  body.header = count == 0 ? "@@ -0,0 +0,0 @@" : "@@ -0,0 +1," + std::to_string(count) + " @@";
  if (count == 1) body.header = "@@ -0,0 +1 @@";
  if (count > 0) out.push_back(std::move(body));
  return std::optional<std::vector<Hunk>>(std::move(out));
}

Status success_of(Result<std::string> run) {
  if (!run) return run.error();
  return {};
}

}  // namespace

Result<std::string> raw_status(const fs::path& workdir, const std::vector<std::string>& limit, bool optional_locks) {
  // -uall: each untracked file of a new folder is listed on its own, as `git status -uall` lists
  // it, so that each shows its text and is staged or discarded alone; "newdir/" as one entry has
  // no diff to show.
  std::vector<std::string> args{kLiteralPathspecs, "status", "--porcelain=v1", "-z", "--untracked-files=all", "--"};
  args.insert(args.end(), limit.begin(), limit.end());
  git::Options options;
  if (!optional_locks) options.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return git::run(workdir, args, options);
}

std::optional<fs::path> workdir_of(git_repository* repo) {
  const char* dir = repo ? git_repository_workdir(repo) : nullptr;
  if (!dir) return std::nullopt;
  std::string text(dir);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

Result<std::vector<Hunk>> patch(const fs::path& workdir, const Entry& entry, Side side) {
  auto path = real_path(workdir, entry.path);
  if (!path) return path.error();

  if (entry.kind == ChangeKind::Untracked) {
    if (auto shown = untracked_without_diff(workdir / *path)) return std::vector<Hunk>{Hunk{*shown, {}, std::nullopt}};
    // git diff --no-index exits with 1 when the sides differ, so the status says nothing here.
    // --no-textconv, as for tracked files: a textconv driver is the repository's program, and it runs
    // only when the user asks for it, never because a file appeared.
    auto output = git::execute(workdir, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-index", "--",
                                         "/dev/null", *path});
    if (!output) return output.error();
    auto hunks = split_hunks(output->out);
    for (auto& hunk : hunks) hunk.patch_text.reset();
    return hunks;
  }

  if (side == Side::Conflicted) {
    auto deleted = one_side_deleted(workdir, entry, *path);
    if (!deleted) return deleted.error();
    if (*deleted) return std::move(**deleted);
  }

  // The prefixes are spelled out because a user's diff.noprefix would otherwise drop them, and
  // git apply, which strips one leading component, would then patch a different path.
  // diff.autoRefreshIndex=false: when it meets files whose stat data is stale, git diff otherwise
  // takes the index lock to refresh them (GIT_OPTIONAL_LOCKS does not stop it), and the diffs that
  // a poll reloads would then make the user's own git command beside us fail on index.lock.
  // Such files simply show no hunks; the status run refreshes the stat data when the user reloads.
  // --no-textconv: a textconv driver's view of a file is not its content, and a hunk cut from it
  // would never apply to the index.
  std::vector<std::string> args{"-c", "diff.autoRefreshIndex=false", kLiteralPathspecs, "diff", "--no-color",
                                "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/"};
  if (side == Side::Staged) args.push_back("--cached");
  if (!algorithm_configured(workdir)) args.push_back("--histogram");
  // A staged rename is diffed from its old path, as git status pairs them (whatever diff.renames
  // says): alone, the new path would read as a file whose every line is new.
  const bool renamed = side == Side::Staged && entry.kind == ChangeKind::Renamed && !entry.old_path.empty();
  std::string old_path;
  if (renamed) {
    auto real_old = real_path(workdir, entry.old_path);
    if (!real_old) return real_old.error();
    old_path = std::move(*real_old);
    args.push_back("-M");
  }
  args.push_back("--");
  if (renamed) args.push_back(old_path);
  args.push_back(std::move(*path));
  auto output = git::execute(workdir, args);
  if (!output) return output.error();
  if (output->exit_code != 0) return git::failure(*output);
  auto hunks = split_hunks(output->out);
  // git says only "Binary files a/x and b/x differ": no hunks, which would read as "nothing
  // changed".
  if (hunks.empty() && is_binary_notice(output->out)) return std::vector<Hunk>{Hunk{"binary file", {}, std::nullopt}};
  // A conflicted path's diff is git's combined diff (two columns of markers against ours and
  // theirs): something to read, never a patch git apply would take.
  // A mode change (chmod +x) comes first, as git prints it: alone it would show as no change.
  if (auto note = mode_note(output->out)) hunks.insert(hunks.begin(), std::move(*note));
  if (side == Side::Conflicted)
    for (auto& hunk : hunks) hunk.patch_text.reset();
  if (renamed) {
    for (auto& hunk : hunks) patch_new_path_only(hunk);
    if (auto note = rename_note(output->out)) hunks.insert(hunks.begin(), Hunk{*note, {}, std::nullopt});
  }
  return hunks;
}

Status apply_hunk(const fs::path& workdir, std::string_view patch_text, Side side) {
  // --whitespace=nowarn: a user's apply.whitespace=fix would otherwise change the staged bytes,
  // and =error refuse a hunk with trailing blanks.
  std::vector<std::string> args{"apply", "--cached", "--whitespace=nowarn"};
  if (side == Side::Staged) args.push_back("--reverse");
  args.push_back("-");
  git::Options options;
  options.input = patch_text;
  auto output = git::execute(workdir, args, options);
  if (!output) return output.error();
  if (output->exit_code != 0) return git::failure(*output);
  return {};
}

Status stage_file(const fs::path& workdir, std::string_view path) {
  auto real = real_path(workdir, path);
  if (!real) return real.error();
  return success_of(git::run(workdir, {kLiteralPathspecs, "add", "--", std::move(*real)}));
}

Status unstage_file(const fs::path& workdir, std::string_view path, std::string_view old_path) {
  auto real = real_path(workdir, path);
  if (!real) return real.error();
  std::vector<std::string> args{kLiteralPathspecs, "reset", "--quiet", "--", std::move(*real)};
  // A staged rename goes back to where it was before the move: both of its paths, or the old
  // one would stay staged as deleted and the new one be left untracked.
  if (!old_path.empty()) {
    auto real_old = real_path(workdir, old_path);
    if (!real_old) return real_old.error();
    args.push_back(std::move(*real_old));
  }
  return success_of(git::run(workdir, args));
}

Result<std::string> commit(const fs::path& workdir, std::string_view message, bool amend) {
  std::vector<std::string> args{"commit", "-m", std::string(message)};
  if (amend) args.insert(args.begin() + 1, "--amend");
  auto output = git::execute(workdir, args);
  if (!output) return output.error();
  if (output->exit_code != 0) {
    // "nothing to commit" and its kin go to standard output with an empty standard error, as a
    // status listing that opens with "On branch main"; its last line is the one that says what
    // went wrong ("no changes added to commit ..."), so that line is the message.
    Error error = git::failure(*output);
    if (error.text().empty()) return Error(last_line(shown(output->out)));
    return error;
  }
  return shown(output->out);
}

Status mark_resolved(const fs::path& workdir, std::string_view path) { return stage_file(workdir, path); }

Status take_side(const fs::path& workdir, std::string_view path, bool ours) {
  auto real = real_path(workdir, path);
  if (!real) return real.error();
  // Which sides git recorded: stage 2 is ours, stage 3 theirs. A side without its stage deleted
  // the path, and taking it means removing the file.
  auto stages = git::run(workdir, {kLiteralPathspecs, "ls-files", "--stage", "-z", "--", *real});
  if (!stages) return stages.error();
  const char wanted = ours ? '2' : '3';
  bool present = false;
  Fields records(*stages);
  std::string_view record;
  while (records.next(record)) {
    // "MODE OID STAGE\tPATH"
    const std::size_t tab = record.find('\t');
    if (tab != std::string_view::npos && tab >= 2 && record[tab - 1] == wanted && record[tab - 2] == ' ') present = true;
  }
  if (!present) return success_of(git::run(workdir, {kLiteralPathspecs, "rm", "--quiet", "--", *real}));
  if (auto checkout = git::run(workdir, {kLiteralPathspecs, "checkout", ours ? "--ours" : "--theirs", "--", *real});
      !checkout)
    return checkout.error();
  return success_of(git::run(workdir, {kLiteralPathspecs, "add", "--", std::move(*real)}));
}

bool has_conflict_markers(const fs::path& workdir, std::string_view path) {
  auto real = real_path(workdir, path);
  if (!real) return false;
  // Only a regular file is opened: a named pipe would block, and a link's target is not the file.
  const fs::path file = workdir / *real;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    for (std::string_view marker : {std::string_view("<<<<<<<"), std::string_view(">>>>>>>")}) {
      if (line.starts_with(marker) && (line.size() == 7 || line[7] == ' ' || line[7] == '\r')) return true;
    }
  }
  return false;
}

}  // namespace varnel::worktree
