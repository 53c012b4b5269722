#include "core/git2.h"

#include "core/object_store.h"

#include <mutex>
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

Result<RepositoryPtr> discover(const std::filesystem::path& dir) {
  init();
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  if (ec) shown = dir;
  auto canonical = std::filesystem::weakly_canonical(shown, ec);
  if (!ec) shown = canonical;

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
