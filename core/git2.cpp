#include "core/git2.h"

#include "core/object_store.h"

#include <strings.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace varnel::git2 {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // We only read. git itself does not re-hash objects it reads, and doing so on every commit
    // of a 32768-commit walk costs more than parsing them.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  });
}

Error last_error(int code) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return Error(e->message);
  return Error("libgit2 error " + std::to_string(code));
}

namespace {

// The repository that discovery from `dir` finds, when it names its objects with SHA-256: its
// work tree (or, bare, its own directory). libgit2 1.5 reads only SHA-1 repositories and refuses
// one of these with a text about an unsupported extension, after leaking what it had parsed; the
// format is read from the configuration first so that the user gets one clear line instead.
std::optional<std::string> sha256_repository(const std::filesystem::path& dir) {
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, dir.c_str(), 0, nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string gitdir(found.ptr ? found.ptr : "");
  git_buf_dispose(&found);
  if (gitdir.empty()) return std::nullopt;
  if (gitdir.back() != '/') gitdir += '/';
  // A linked worktree keeps its configuration in the common directory.
  std::string common = gitdir;
  if (std::ifstream in(gitdir + "commondir"); in) {
    std::string line;
    if (std::getline(in, line) && !line.empty()) common = line[0] == '/' ? line + "/" : gitdir + line + "/";
  }
  git_config* raw = nullptr;
  if (git_config_open_ondisk(&raw, (common + "config").c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  ConfigPtr config(raw);
  git_buf format = GIT_BUF_INIT;
  const bool sha256 = git_config_get_string_buf(&format, config.get(), "extensions.objectformat") == 0 &&
                      format.ptr && strcasecmp(format.ptr, "sha256") == 0;
  git_buf_dispose(&format);
  git_error_clear();
  if (!sha256) return std::nullopt;
  std::string shown = gitdir;
  shown.pop_back();
  if (shown.ends_with("/.git")) shown.resize(shown.size() - 5);
  return shown;
}

}  // namespace

Result<RepositoryPtr> discover(const std::filesystem::path& dir) {
  init();
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  if (ec) shown = dir;
  auto canonical = std::filesystem::weakly_canonical(shown, ec);
  if (!ec) shown = canonical;

  if (auto repository = sha256_repository(dir))
    return Error("This repository uses SHA-256 object names, which Varnel cannot read yet: '" + *repository + "'");

  git_repository* raw = nullptr;
  const int rc = git_repository_open_ext(&raw, dir.c_str(), 0, nullptr);
  if (rc == 0) {
    RepositoryPtr repo(raw);
    // A damaged loose object must give an error, not hang the program; if the guarded store
    // cannot be set up the repository still opens with libgit2's own.
    (void)guard_object_reads(repo.get());
    return repo;
  }
  if (rc == GIT_ENOTFOUND)
    return Error("Could not find a git repository in '" + shown.string() + "' or in any of its parents");
  return last_error(rc);
}

}  // namespace varnel::git2
