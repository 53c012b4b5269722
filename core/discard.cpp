// Discards that can be undone. What is thrown away is read from disk as it is (a symbolic link's
// target, an executable bit) and stored with git hash-object --no-filters, so the saved blob holds
// the exact bytes whatever end-of-line or filter settings the repository has. The commit is built
// in a private index (GIT_INDEX_FILE), so the user's index is never written.

#include "core/discard.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/git.h"
#include "core/text.h"

namespace varnel::discard {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLiteralPathspecs = "--literal-pathspecs";

// A file as it is on disk: "100644", "100755" or "120000", and its bytes (a link's target).
struct OnDisk {
  std::string mode;
  std::string bytes;
};

Result<std::optional<OnDisk>> on_disk(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<OnDisk>();
    return Error(file.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n < 0) return Error(file.string() + ": " + std::strerror(errno));
    target.resize(static_cast<std::size_t>(n));
    return std::optional<OnDisk>(OnDisk{"120000", std::move(target)});
  }
  if (!S_ISREG(st.st_mode)) return Error(file.string() + ": not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(file.string() + ": cannot be read");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error(file.string() + ": cannot be read");
  return std::optional<OnDisk>(OnDisk{(st.st_mode & S_IXUSR) ? "100755" : "100644", std::move(bytes)});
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

// "MODE ID" of the file now, or nothing when there is none.
Result<std::optional<std::string>> state_of(const fs::path& workdir, const std::string& path) {
  auto disk = on_disk(workdir / path);
  if (!disk) return disk.error();
  if (!*disk) return std::optional<std::string>();
  auto id = object_id(workdir, (*disk)->bytes, false);
  if (!id) return id.error();
  return std::optional<std::string>((*disk)->mode + " " + *id);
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

// Writes the files' current state as a commit on kRef whose parent is the previous one.
Result<Saved> save(const fs::path& workdir, const std::vector<std::string>& paths, std::string_view label) {
  TempIndex index;
  if (!index.ok()) return Error(std::string("cannot make a temporary index: ") + std::strerror(errno));
  std::string info;
  for (const std::string& path : paths) {
    auto disk = on_disk(workdir / path);
    if (!disk) return disk.error();
    if (!*disk) continue;  // nothing there: the tree leaves it out, and undo removes it again
    auto id = object_id(workdir, (*disk)->bytes, true);
    if (!id) return id.error();
    info += (*disk)->mode + " " + *id + "\t" + path + '\0';
  }
  if (!info.empty()) {
    auto added = git::execute(workdir, {"update-index", "-z", "--index-info"}, index.options(info));
    if (!added) return added.error();
    if (added->exit_code != 0) return git::failure(*added);
  }
  auto tree = git::run(workdir, {"write-tree"}, index.options());
  if (!tree) return tree.error();

  const std::string ref(kRef);
  auto previous = git::execute(workdir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!previous) return previous.error();
  const std::string parent = previous->exit_code == 0 ? std::string(trim(previous->out)) : std::string();

  const std::string message = "discarded " + std::string(label) +
                              "\n\nWhat Varnel discarded, as it was on disk. Get a file back with\n"
                              "git restore --source=" + ref + " -- PATH\n";
  std::vector<std::string> args{"commit-tree", std::string(trim(*tree))};
  if (!parent.empty()) args.insert(args.end(), {"-p", parent});
  git::Options identity;
  identity.input = message;
  // The program's own record, never pushed: signed by the program, so it works without a
  // configured identity.
  for (const char* who : {"AUTHOR", "COMMITTER"}) {
    identity.env.emplace_back(std::string("GIT_") + who + "_NAME", "Varnel");
    identity.env.emplace_back(std::string("GIT_") + who + "_EMAIL", "varnel@localhost");
  }
  auto commit = git::run(workdir, args, identity);
  if (!commit) return commit.error();
  Saved saved;
  saved.commit = std::string(trim(*commit));
  std::vector<std::string> update{"update-ref", "-m", "discarded " + std::string(label), ref, saved.commit};
  if (!parent.empty()) update.push_back(parent);  // another writer in between is refused, not lost
  auto moved = git::run(workdir, update);
  if (!moved) return moved.error();
  for (const std::string& path : paths) saved.files.push_back({path, std::nullopt});
  return saved;
}

Status fill_after(const fs::path& workdir, Saved& saved) {
  for (auto& file : saved.files) {
    auto state = state_of(workdir, file.path);
    if (!state) return state.error();
    file.after = std::move(*state);
  }
  return {};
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
  if (auto after = fill_after(workdir, *saved); !after) return after.error();
  return saved;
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
  if (auto after = fill_after(workdir, *saved); !after) return after.error();
  return saved;
}

Status restore(const fs::path& workdir, const Saved& saved) {
  for (const auto& file : saved.files) {
    auto now = state_of(workdir, file.path);
    if (!now) return now.error();
    if (*now != file.after) {
      return Error(decode_utf8(file.path) + " changed since it was discarded; what was discarded is kept in " +
                   std::string(kRef) + " (" + saved.commit.substr(0, 8) + ")");
    }
  }
  TempIndex index;
  if (!index.ok()) return Error(std::string("cannot make a temporary index: ") + std::strerror(errno));
  if (auto read = checked(git::execute(workdir, {"read-tree", saved.commit}, index.options())); !read) return read;
  auto listed = git::execute(workdir, {"ls-files", "-z"}, index.options());
  if (!listed) return listed.error();
  if (listed->exit_code != 0) return git::failure(*listed);

  // Written from the private index with the conversions turned off, so the bytes come back as
  // they were saved.
  std::vector<std::string> checkout{"-c", "core.autocrlf=false", "-c", "core.eol=lf", "checkout-index", "-f", "-q",
                                    "--"};
  std::vector<std::string> absent{kLiteralPathspecs, "clean", "-f", "-x", "-q", "--"};
  for (const auto& file : saved.files) {
    const bool kept = listed->out.find(file.path + '\0') == 0 ||
                      listed->out.find('\0' + file.path + '\0') != std::string::npos;
    (kept ? checkout : absent).push_back(file.path);
  }
  if (checkout.size() > 8) {
    if (auto done = checked(git::execute(workdir, checkout, index.options())); !done) return done;
  }
  // A file the discard brought back (it was deleted on disk): the private index does not know it,
  // so git clean takes it away again.
  if (absent.size() > 6) {
    if (auto done = checked(git::execute(workdir, absent, index.options())); !done) return done;
  }
  return {};
}

}  // namespace varnel::discard
