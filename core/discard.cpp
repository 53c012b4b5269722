// Discards that can be undone. What is thrown away is read from disk as it is (a symbolic link's
// target, an executable bit) and stored with git hash-object --no-filters, so the saved blob holds
// the exact bytes whatever end-of-line or filter settings the repository has; files are hashed by
// path, all in one git, so a large file or a folder of many is streamed by git and never held
// here. The commit is built in a private index (GIT_INDEX_FILE), so the user's index is never
// written. An undo writes the saved blobs back with git cat-file, again without conversions.

#include "core/discard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "core/fd.h"
#include "core/git.h"
#include "core/text.h"

namespace varnel::discard {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLiteralPathspecs = "--literal-pathspecs";
// One line per file of a discard in its commit message: "Varnel-File: BEFORE AFTER PATH", a state
// written "MODE:ID", "none" or "?" (not known), the path quoted as git quotes it when it must be.
constexpr std::string_view kFileLine = "Varnel-File: ";

// The path as git reads it in --stdin-paths and prints it in messages: as it is, or in double
// quotes with C escapes when it has control characters, quotes, backslashes or non-ASCII bytes.
std::string git_quoted(std::string_view path) {
  bool plain = !path.empty() && path.front() != '"';
  for (unsigned char c : path)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') plain = false;
  if (plain) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

std::optional<std::string> unquoted(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  if (text.size() < 2 || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == '"' || c == '\\') out += c;
    else if (c >= '0' && c <= '3' && i + 2 < text.size()) {
      int v = 0;
      for (int k = 0; k < 3; ++k, ++i) {
        if (text[i] < '0' || text[i] > '7') return std::nullopt;
        v = v * 8 + (text[i] - '0');
      }
      --i;
      out += static_cast<char>(v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<std::string> object_id(const fs::path& workdir, std::string_view bytes, bool write) {
  std::vector<std::string> args{"hash-object", "--no-filters", "--stdin"};
  if (write) args.insert(args.begin() + 1, "-w");
  git::Options options;
  options.input = bytes;
  auto out = git::run(workdir, args, options);
  if (!out) return out.error();
  return std::string(trim(*out));
}

// "MODE ID" of each file now, or nothing where there is none. Regular files are hashed by path by
// one git for all of them, which streams each file; a link's target is hashed from here.
Result<std::vector<std::optional<std::string>>> states_of(const fs::path& workdir,
                                                         const std::vector<std::string>& paths, bool write) {
  std::vector<std::optional<std::string>> states(paths.size());
  std::string by_path;
  std::vector<std::size_t> regular;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path file = workdir / paths[i];
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Error(file.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
      if (n < 0) return Error(file.string() + ": " + std::strerror(errno));
      target.resize(static_cast<std::size_t>(n));
      auto id = object_id(workdir, target, write);
      if (!id) return id.error();
      states[i] = "120000 " + *id;
    } else if (S_ISREG(st.st_mode)) {
      states[i] = (st.st_mode & S_IXUSR) ? "100755 " : "100644 ";
      by_path += git_quoted(paths[i]) + '\n';
      regular.push_back(i);
    } else {
      return Error(file.string() + ": not a file");
    }
  }
  if (regular.empty()) return states;
  std::vector<std::string> args{"hash-object", "--no-filters", "--stdin-paths"};
  if (write) args.insert(args.begin() + 1, "-w");
  git::Options options;
  options.input = by_path;
  auto out = git::run(workdir, args, options);
  if (!out) return out.error();
  std::size_t pos = 0;
  for (std::size_t i : regular) {
    const std::size_t end = out->find('\n', pos);
    if (end == std::string::npos) return Error("git hash-object printed fewer ids than it was given files");
    *states[i] += out->substr(pos, end - pos);
    pos = end + 1;
  }
  return states;
}

// A private index file in a directory of its own, removed with it.
class TempIndex {
 public:
  TempIndex() {
    std::string pattern = (fs::temp_directory_path() / "varnel-index-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~TempIndex() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  bool ok() const { return !dir_.empty(); }
  git::Options options(std::optional<std::string_view> input = std::nullopt) const {
    git::Options o;
    o.input = input;
    o.env.emplace_back("GIT_INDEX_FILE", (dir_ / "index").string());
    return o;
  }

 private:
  fs::path dir_;
};

std::string state_word(const std::optional<std::string>& state, bool known) {
  if (!known) return "?";
  if (!state) return "none";
  std::string word = *state;
  word[word.find(' ')] = ':';
  return word;
}

std::optional<std::optional<std::string>> state_from(std::string_view word) {
  if (word == "?") return std::nullopt;
  if (word == "none") return std::optional<std::string>();
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::optional<std::string>(std::string(word.substr(0, colon)) + " " + std::string(word.substr(colon + 1)));
}

std::string message_of(std::string_view label, const Saved& saved, bool after_known) {
  std::string text = "discarded " + std::string(label) +
                     "\n\nWhat Varnel discarded, as it was on disk. Get a file back as it was at its last discard with\n"
                     "  git restore --overlay --source=" + std::string(kRef) + " -- PATH\n"
                     "or as this discard kept it with\n"
                     "  git restore --overlay --source=<this commit> -- PATH\n"
                     "(`git log --format=%h " + std::string(kRef) + " -- PATH` lists the discards of PATH).\n\n";
  for (const auto& file : saved.files) {
    text += std::string(kFileLine) + state_word(file.before, true) + " " + state_word(file.after, after_known) + " " +
            git_quoted(file.path) + "\n";
  }
  return text;
}

git::Options as_varnel(std::string_view message) {
  git::Options identity;
  identity.input = message;
  // The program's own record, never pushed: signed by the program, so it works without a
  // configured identity.
  for (const char* who : {"AUTHOR", "COMMITTER"}) {
    identity.env.emplace_back(std::string("GIT_") + who + "_NAME", "Varnel");
    identity.env.emplace_back(std::string("GIT_") + who + "_EMAIL", "varnel@localhost");
  }
  return identity;
}

// A saved discard before the work tree is touched, and what it takes to record it once more with
// the states the discard left.
struct Pending {
  Saved saved;
  std::string label, tree, parent;
};

Result<std::string> commit_on_ref(const fs::path& workdir, const std::string& tree, const std::string& parent,
                                  const std::string& message, const std::string& label, const std::string& old) {
  std::vector<std::string> args{"commit-tree", tree};
  if (!parent.empty()) args.insert(args.end(), {"-p", parent});
  auto commit = git::run(workdir, args, as_varnel(message));
  if (!commit) return commit.error();
  const std::string id(trim(*commit));
  std::vector<std::string> update{"update-ref", "-m", "discarded " + label, std::string(kRef), id};
  if (!old.empty()) update.push_back(old);  // another writer in between is refused, not lost
  auto moved = git::run(workdir, update);
  if (!moved) return moved.error();
  return id;
}

// Writes the files' current state as a commit on kRef whose parent is the previous one, its tree
// the previous one's with these files put in (a file that is not there keeps its earlier version).
Result<Pending> save(const fs::path& workdir, const std::vector<std::string>& paths, std::string_view label) {
  TempIndex index;
  if (!index.ok()) return Error(std::string("cannot make a temporary index: ") + std::strerror(errno));
  const std::string ref(kRef);
  auto previous = git::execute(workdir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!previous) return previous.error();
  Pending p;
  p.label = std::string(label);
  p.parent = previous->exit_code == 0 ? std::string(trim(previous->out)) : std::string();
  if (!p.parent.empty()) {
    auto read = git::execute(workdir, {"read-tree", p.parent}, index.options());
    if (!read) return read.error();
    if (read->exit_code != 0) return git::failure(*read);
  }
  auto states = states_of(workdir, paths, /*write=*/true);
  if (!states) return states.error();
  std::string info;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    p.saved.files.push_back({paths[i], (*states)[i], std::nullopt, true});
    if ((*states)[i]) info += *(*states)[i] + "\t" + paths[i] + '\0';
  }
  if (!info.empty()) {
    // --replace: a file kept earlier where a folder is now (or the other way round) gives way.
    auto added = git::execute(workdir, {"update-index", "--replace", "-z", "--index-info"}, index.options(info));
    if (!added) return added.error();
    if (added->exit_code != 0) return git::failure(*added);
  }
  auto tree = git::run(workdir, {"write-tree"}, index.options());
  if (!tree) return tree.error();
  p.tree = std::string(trim(*tree));
  auto commit = commit_on_ref(workdir, p.tree, p.parent, message_of(label, p.saved, false), p.label, p.parent);
  if (!commit) return commit.error();
  p.saved.commit = *commit;
  return p;
}

// Reads what the discard left and records it: the kept commit is replaced by one that says so
// (same tree, same parent). Should that fail, the first commit stays, and the states are known
// here all the same.
Result<Saved> finish(const fs::path& workdir, Pending p) {
  std::vector<std::string> paths;
  for (const auto& file : p.saved.files) paths.push_back(file.path);
  auto states = states_of(workdir, paths, /*write=*/false);
  if (!states) return states.error();
  for (std::size_t i = 0; i < paths.size(); ++i) p.saved.files[i].after = (*states)[i];
  auto commit = commit_on_ref(workdir, p.tree, p.parent, message_of(p.label, p.saved, true), p.label, p.saved.commit);
  if (commit) p.saved.commit = *commit;
  return std::move(p.saved);
}

Status checked(Result<git::Output> output) {
  if (!output) return output.error();
  if (output->exit_code != 0) return git::failure(*output);
  return {};
}

}  // namespace

Result<Saved> discard_file(const fs::path& workdir, std::string_view path, ChangeKind kind, std::string_view label) {
  if (kind == ChangeKind::Conflicted) return Error(std::string(label) + " has a conflict; resolve it first");
  const std::string file(path);
  std::vector<std::string> paths{file};
  if (kind == ChangeKind::Untracked) {
    // An untracked folder is listed as one entry: save every file that git clean will remove.
    auto listed = git::execute(workdir, {kLiteralPathspecs, "ls-files", "-z", "--others", "--exclude-standard", "--",
                                         file});
    if (!listed) return listed.error();
    if (listed->exit_code != 0) return git::failure(*listed);
    paths.clear();
    for (std::size_t pos = 0; pos < listed->out.size();) {
      std::size_t end = listed->out.find('\0', pos);
      if (end == std::string::npos) end = listed->out.size();
      std::string name = listed->out.substr(pos, end - pos);
      pos = end + 1;
      if (name.empty()) continue;
      if (name.back() == '/') return Error(std::string(label) + " holds another repository; remove it with git");
      paths.push_back(std::move(name));
    }
    if (paths.empty()) return Error(std::string(label) + " is no longer untracked");
  }
  auto saved = save(workdir, paths, label);
  if (!saved) return saved.error();
  Status done = kind == ChangeKind::Untracked
                    ? checked(git::execute(workdir, {kLiteralPathspecs, "clean", "-f", "-d", "-q", "--", file}))
                    : checked(git::execute(workdir, {"checkout-index", "-f", "-q", "--", file}));
  if (!done) return done.error();
  return finish(workdir, std::move(*saved));
}

Result<Saved> discard_patch(const fs::path& workdir, std::string_view path, std::string_view patch_text,
                            std::string_view label) {
  auto saved = save(workdir, {std::string(path)}, label);
  if (!saved) return saved.error();
  git::Options options;
  options.input = patch_text;
  // The discarded lines go back exactly as they are, whatever apply.whitespace says.
  if (auto done = checked(git::execute(workdir, {"apply", "--reverse", "--whitespace=nowarn", "-"}, options)); !done)
    return done.error();
  return finish(workdir, std::move(*saved));
}

namespace {

// Writes `state`'s blob to `file` as it was saved: streamed from git cat-file into a new file
// beside it, its mode set, then renamed over the old one, so a failure leaves the old file.
Status write_blob(const fs::path& workdir, const fs::path& file, const std::string& state) {
  const std::size_t space = state.find(' ');
  const std::string mode = state.substr(0, space), id = state.substr(space + 1);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error(file.parent_path().string() + ": " + ec.message());
  std::random_device random;
  const fs::path temp = file.parent_path() / (".varnel-restore-" + std::to_string(random()));
  if (mode == "120000") {
    auto target = git::run(workdir, {"cat-file", "blob", id});
    if (!target) return target.error();
    if (::symlink(target->c_str(), temp.c_str()) != 0) return Error(temp.string() + ": " + std::strerror(errno));
  } else {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == "100755" ? 0777 : 0666));
    if (!out.open()) return Error(temp.string() + ": " + std::strerror(errno));
    std::string write_error;
    git::Options options;
    options.watch.on_output = [&](std::string_view piece) {
      while (!piece.empty() && write_error.empty()) {
        const ssize_t n = ::write(out.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) write_error = temp.string() + ": " + std::strerror(errno);
        else piece.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    auto read = git::execute(workdir, {"cat-file", "blob", id}, options);
    Status done;
    if (!read) done = read.error();
    else if (read->exit_code != 0) done = git::failure(*read);
    else if (!write_error.empty()) done = Error(write_error);
    else if (::fsync(out.get()) != 0) done = Error(temp.string() + ": " + std::strerror(errno));
    if (!done) {
      ::unlink(temp.c_str());
      return done;
    }
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const Error error(file.string() + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace

Status restore(const fs::path& workdir, const Saved& saved) {
  std::vector<std::string> paths;
  for (const auto& file : saved.files) {
    if (!file.known) {
      return Error("how " + decode_utf8(file.path) + " was left is not recorded; get it back with " +
                   restore_command(saved.commit, file.path));
    }
    paths.push_back(file.path);
  }
  auto now = states_of(workdir, paths, /*write=*/false);
  if (!now) return now.error();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if ((*now)[i] != saved.files[i].after) {
      return Error(decode_utf8(paths[i]) + " changed since it was discarded; what was discarded is kept in " +
                   std::string(kRef) + " (" + saved.commit.substr(0, 8) + ")");
    }
  }
  for (const auto& file : saved.files) {
    const fs::path on_disk = workdir / file.path;
    if (file.before) {
      if (auto done = write_blob(workdir, on_disk, *file.before); !done) return done;
    } else if (file.after && ::unlink(on_disk.c_str()) != 0 && errno != ENOENT) {
      // A file the discard brought back (it was deleted on disk) goes again.
      return Error(on_disk.string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

std::string restore_command(std::string_view commit, std::string_view path) {
  std::string shown = decode_utf8(path);
  const bool plain = !shown.empty() && shown.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~!") == std::string::npos &&
                     shown.front() != '-';
  if (!plain) {
    std::string q = "'";
    for (char c : shown) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    shown = q + "'";
  }
  return "git restore --overlay --source=" + std::string(commit.substr(0, 12)) + " -- " + shown;
}

Result<std::vector<Kept>> kept(const fs::path& workdir, std::size_t limit) {
  const std::string ref(kRef);
  auto exists = git::execute(workdir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!exists) return exists.error();
  if (exists->exit_code != 0) return std::vector<Kept>{};
  auto out = git::run(workdir, {"log", "-z", "--format=%H%n%ct%n%B", "-n", std::to_string(limit), ref, "--"});
  if (!out) return out.error();
  std::vector<Kept> list;
  for (std::size_t pos = 0; pos < out->size();) {
    std::size_t end = out->find('\0', pos);
    if (end == std::string::npos) end = out->size();
    const std::string_view record(out->data() + pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= record.size();) {
      std::size_t nl = record.find('\n', at);
      if (nl == std::string_view::npos) nl = record.size();
      lines.push_back(record.substr(at, nl - at));
      at = nl + 1;
    }
    if (lines.size() < 3) continue;
    Kept k;
    k.saved.commit = std::string(lines[0]);
    k.when = std::strtoll(std::string(lines[1]).c_str(), nullptr, 10);
    k.label = std::string(lines[2]);
    if (k.label.rfind("discarded ", 0) == 0) k.label.erase(0, 10);
    for (std::size_t i = 3; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (line.substr(0, kFileLine.size()) != kFileLine) continue;
      line.remove_prefix(kFileLine.size());
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos) continue;
      auto before = state_from(line.substr(0, a));
      auto after = state_from(line.substr(a + 1, b - a - 1));
      auto path = unquoted(line.substr(b + 1));
      if (!path || !before) continue;
      Saved::File file{*path, *before, after ? *after : std::nullopt, after.has_value()};
      k.saved.files.push_back(std::move(file));
    }
    list.push_back(std::move(k));
  }
  return list;
}

}  // namespace varnel::discard
