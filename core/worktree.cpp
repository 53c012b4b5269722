// The working tree through git: status, working-tree diffs, one-hunk patches, staging, commits.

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
#include "core/text.h"

namespace varnel::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";        // " → "
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";    // U+FFFD

// Paths handed to git are file names, never patterns: without this "[ab].txt" or "*" would also
// stage a.txt and b.txt, and a name like ":(exclude)x" would be read as pathspec magic.
constexpr const char* kLiteralPathspecs = "--literal-pathspecs";

// Cuts NUL-terminated porcelain text into fields, skipping empty ones.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}
  bool next(std::string_view& field) {
    while (pos_ < text_.size()) {
      std::size_t end = text_.find('\0', pos_);
      if (end == std::string_view::npos) end = text_.size();
      field = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!field.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<ChangeKind> kind_of(char letter) {
  switch (letter) {
    case 'A':
    case 'C':
      return ChangeKind::Added;
    case 'D':
      return ChangeKind::Deleted;
    case 'M':
    case 'T':
      return ChangeKind::Modified;
    case 'R':
      return ChangeKind::Renamed;
    case 'U':
      return ChangeKind::Conflicted;
    default:
      return std::nullopt;
  }
}

// An unmerged path: git's seven letter pairs for a conflict, with its words for each (the ones
// `git status` prints in its long form).
const char* conflict_of(char x, char y) {
  struct Pair {
    char x, y;
    const char* words;
  };
  static constexpr Pair kPairs[] = {
      {'U', 'U', "both modified"}, {'A', 'A', "both added"},  {'D', 'D', "both deleted"},
      {'A', 'U', "added by us"},   {'U', 'A', "added by them"}, {'D', 'U', "deleted by us"},
      {'U', 'D', "deleted by them"},
  };
  for (const Pair& p : kPairs)
    if (p.x == x && p.y == y) return p.words;
  return nullptr;
}

// Whether a status record is followed by a field with the old path.
bool has_old_path(char x, char y) { return x == 'R' || x == 'C' || y == 'R' || y == 'C'; }

// Stable sort by the path's bytes (std::string_view compares as unsigned bytes, like memcmp).
// Sorting small indices and moving each entry once is much cheaper than merging whole entries.
void sort_by_path(std::vector<Entry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(entries[a].path) < std::string_view(entries[b].path);
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace

// Status entries carry decoded paths, so a file name that is not valid UTF-8 comes back with
// U+FFFD in it and no longer names the file on disk. Such a path is mapped back to the bytes git
// printed, by decoding every path of a fresh raw status. A name that matches more than one file
// is refused rather than guessed; a name that matches none is passed on as it is, so git reports
// it. Paths without U+FFFD are the bytes git printed and are used as they are.
Result<std::string> real_path(const fs::path& workdir, std::string_view path) {
  if (path.find(kReplacement) == std::string_view::npos) return std::string(path);
  git::Options options;
  options.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");  // a look-up: it must not write the index
  auto status = git::execute(workdir, {"status", "--porcelain=v1", "-z"}, options);
  if (!status) return status.error();
  if (status->exit_code != 0) return git::failure(*status);
  std::vector<std::string_view> matches;
  Fields fields(status->out);
  std::string_view field;
  while (fields.next(field)) {
    if (field.size() < 3) continue;
    const bool two_paths = has_old_path(field[0], field[1]);
    std::string_view candidates[2] = {field.substr(3), {}};
    if (two_paths) fields.next(candidates[1]);  // a rename's old path is a candidate too
    for (std::string_view raw : candidates) {
      if (raw.empty() || decode_utf8(raw) != path) continue;
      if (std::find(matches.begin(), matches.end(), raw) == matches.end()) matches.push_back(raw);
    }
  }
  if (matches.size() > 1) {
    return Error(std::string(path) + ": more than one file has this name once its bytes that are not UTF-8 are "
                                     "replaced; use git to choose one");
  }
  return std::string(matches.empty() ? path : matches.front());
}

namespace {

// git's test for binary content looks at this many leading bytes, and so does ours.
constexpr std::size_t kBinaryProbe = 8000;
// An untracked text file larger than this is not diffed: its whole text would pass through
// memory (git's output) to show a budget of some two thousand lines.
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

// The last line of a text that holds more than white space, trimmed; empty when there is none.
std::string last_line(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.rfind('\n');
    const std::string_view line = trim(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty() || nl == std::string_view::npos) return std::string(line);
    text = text.substr(0, nl);
  }
}

// Whether git's diff text for one file is its notice that the sides are binary.
bool is_binary_notice(std::string_view diff) {
  for (std::size_t pos = 0; pos < diff.size();) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string_view::npos) end = diff.size();
    if (diff.substr(pos, end - pos).starts_with("Binary files ")) return true;
    pos = end + 1;
  }
  return false;
}

Status success_of(Result<std::string> run) {
  if (!run) return run.error();
  return {};
}

}  // namespace

Result<std::string> raw_status(const fs::path& workdir, const std::vector<std::string>& limit, bool optional_locks) {
  std::vector<std::string> args{kLiteralPathspecs, "status", "--porcelain=v1", "-z", "--"};
  args.insert(args.end(), limit.begin(), limit.end());
  git::Options options;
  if (!optional_locks) options.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return git::run(workdir, args, options);
}

Changes parse(std::string_view text) {
  Changes changes;
  Fields fields(text);
  std::string_view record;
  while (fields.next(record)) {
    if (record.size() < 3) continue;
    const char x = record[0];
    const char y = record[1];
    const std::string_view path = record.substr(3);
    if (x == '?') {
      changes.unstaged.push_back(Entry{std::string(path), std::string(path), ChangeKind::Untracked, {}});
      continue;
    }
    std::string label;
    std::string_view old_path;
    // A rename or copy on either side carries the old path as a second field: git prints " R"
    // for a file moved in the work tree after `git add -N` of its new name.
    if (has_old_path(x, y) && fields.next(old_path)) {
      label.reserve(old_path.size() + kArrow.size() + path.size());
      label.append(old_path).append(kArrow).append(path);
    } else {
      label.assign(path);
    }
    if (const char* words = conflict_of(x, y)) {
      changes.conflicts.push_back(Entry{std::move(label), std::string(path), ChangeKind::Conflicted, words});
      continue;
    }
    const auto staged = kind_of(x);
    const auto unstaged = kind_of(y);
    if (staged) changes.staged.push_back(Entry{unstaged ? label : std::move(label), std::string(path), *staged, {}});
    if (unstaged) changes.unstaged.push_back(Entry{std::move(label), std::string(path), *unstaged, {}});
  }
  sort_by_path(changes.staged);
  sort_by_path(changes.unstaged);
  sort_by_path(changes.conflicts);
  return changes;
}

std::optional<fs::path> workdir_of(git_repository* repo) {
  const char* dir = repo ? git_repository_workdir(repo) : nullptr;
  if (!dir) return std::nullopt;
  std::string text(dir);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::vector<Hunk> split_hunks(std::string_view text) {
  // `text` may be git's raw bytes: patch_text keeps them exactly, so that a file whose content or
  // name is not UTF-8 still gets a patch that applies; the header and line texts are decoded.
  //
  // One path can give two file sections: a type change (a file replaced by a symbolic link) is a
  // deletion followed by a creation. A body line always starts with " ", "+", "-" or "\\", so a
  // "diff " line after a hunk opens the next section, and its header lines serve the hunks that
  // follow it; otherwise the second section would ride inside the first one's last hunk, and its
  // own hunks would carry the wrong header.
  std::vector<Hunk> hunks;
  std::size_t header_start = 0;
  std::string_view file_header;  // the current section's lines before its first "@@" line
  bool in_header = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t line_start = pos;
    pos = end;
    if (line.size() >= 2 && line.substr(0, 2) == "@@") {
      in_header = false;
      Hunk hunk;
      hunk.header = std::string(trim_end(decode_utf8(line)));
      hunk.patch_text.emplace();
      hunk.patch_text->reserve(file_header.size() + line.size());
      hunk.patch_text->append(file_header).append(line);
      hunks.push_back(std::move(hunk));
      continue;
    }
    if (!in_header && line.starts_with("diff ")) {
      in_header = true;
      header_start = line_start;
    }
    if (in_header) {
      file_header = text.substr(header_start, pos - header_start);
      continue;
    }
    Hunk& hunk = hunks.back();
    hunk.patch_text->append(line);
    Line entry;
    switch (line[0]) {
      case '\\':
        entry.kind = LineKind::NoNewline;
        break;
      case '-':
        entry.kind = LineKind::Removed;
        break;
      case '+':
        entry.kind = LineKind::Added;
        break;
      default:
        entry.kind = LineKind::Context;
        break;
    }
    entry.text = std::string(trim_end(decode_utf8(line.substr(1))));
    hunk.lines.push_back(std::move(entry));
  }
  return hunks;
}

Result<std::vector<Hunk>> patch(const fs::path& workdir, const Entry& entry, Side side) {
  auto path = real_path(workdir, entry.path);
  if (!path) return path.error();

  if (entry.kind == ChangeKind::Untracked) {
    if (auto shown = untracked_without_diff(workdir / *path)) return std::vector<Hunk>{Hunk{*shown, {}, std::nullopt}};
    // git diff --no-index exits with 1 when the sides differ, so the status says nothing here.
    auto output = git::execute(workdir, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", *path});
    if (!output) return output.error();
    auto hunks = split_hunks(output->out);
    for (auto& hunk : hunks) hunk.patch_text.reset();
    return hunks;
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
  args.push_back("--");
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
  if (side == Side::Conflicted)
    for (auto& hunk : hunks) hunk.patch_text.reset();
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

Status unstage_file(const fs::path& workdir, std::string_view path) {
  auto real = real_path(workdir, path);
  if (!real) return real.error();
  return success_of(git::run(workdir, {kLiteralPathspecs, "reset", "--quiet", "--", std::move(*real)}));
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
    if (error.text().empty()) return Error(last_line(decode_utf8(output->out)));
    return error;
  }
  return decode_utf8(output->out);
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
