// The history of one million commits walked to the end in steps of one load, as a user scrolling
// to the bottom would make it: the memory the loaded list adds to the process over an empty
// repository's, and the time against `git log --all` printing the same fields.
//
//   million_bench              the generated million-commit repository (bench/support/bench_repo.h)
//   million_bench /path        any local repository
//
// A process of its own, because peak memory is the whole process's: the empty repository is
// loaded first, so the peak after the long walk less the peak before is what the walk added.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/bench_repo.h"
#include "core/git2.h"
#include "core/history.h"

namespace {

using namespace varnel;

git2::RepositoryPtr open_or_die(const std::filesystem::path& path) {
  auto repo = git2::discover(path);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().text().c_str());
    std::exit(2);
  }
  return std::move(*repo);
}

// Walks everything in steps of one load and keeps the rows, as the history list keeps them.
std::vector<Commit> walk_all(git_repository* repo) {
  auto walk = history::Walk::start(repo, {});
  if (!walk) {
    std::fprintf(stderr, "%s\n", walk.error().text().c_str());
    std::exit(2);
  }
  std::vector<Commit> rows;
  while (!(*walk)->done()) {
    if (auto st = (*walk)->next(rows, history::kStep); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      std::exit(2);
    }
  }
  return rows;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path path = argc > 1 ? std::filesystem::path(argv[1]) : bench::million_repository();
  std::fprintf(stderr, "repository: %s\n", path.c_str());
  git2::init();

  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("varnel-empty-" + std::to_string(getpid()));
  bench::git_output(std::filesystem::temp_directory_path(), {"init", "--quiet", empty.string()});
  {
    auto repo = open_or_die(empty);
    const auto rows = walk_all(repo.get());
    if (!rows.empty()) return 2;
  }
  std::filesystem::remove_all(empty);
  auto repo = open_or_die(path);
  const double before = bench::peak_memory_mb();

  const auto t0 = std::chrono::steady_clock::now();
  const auto rows = walk_all(repo.get());
  const double ours = seconds_since(t0);
  const double peak = bench::peak_memory_mb();
  const double kept = resident_mb();

  const auto t1 = std::chrono::steady_clock::now();
  const std::string out = bench::git_output(path, {"log", "--all", "--format=%H %P%x00%an%x00%ad%x00%s", "--date=short"});
  const double git = seconds_since(t1);

  std::printf("commits %zu\n", rows.size());
  std::printf("walk to the end %8.1f ms   git %8.1f ms   ratio %.2f\n", ours * 1e3, git * 1e3, ours / git);
  std::printf("peak memory over an empty repository %.1f MB (%.0f bytes a commit); resident after %.1f MB\n",
              peak - before, (peak - before) * 1024 * 1024 / static_cast<double>(rows.size()), kept);
  return out.empty() ? 2 : 0;
}
