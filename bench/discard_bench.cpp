// Discards of large work: an untracked folder of 2,000 small files against `git add` of the same
// folder into a throwaway index (what saving it costs git itself), and the memory a discard of a
// 200 MB file takes above the process's size before it.
//
//   discard_bench                 the folder, alternating with git add, medians compared
//   discard_bench --memory        the large file: peak resident size above idle (run it alone:
//                                 a process's peak only grows)

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/discard.h"
#include "core/git.h"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "discard_bench: %s\n", what.c_str());
  std::exit(2);
}

void must(const fs::path& dir, const std::vector<std::string>& args, const git::Options& options = {}) {
  auto out = git::execute(dir, args, options);
  if (!out) die(out.error().text());
  if (out->exit_code != 0) die("git " + args.front() + ": " + out->err);
}

// A repository with one commit, in a temporary directory removed at the end.
class Repo {
 public:
  Repo() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-discard-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir_ = tmpl;
    must(dir_, {"init", "--quiet", "--initial-branch=main"});
    std::ofstream(dir_ / "README") << "bench\n";
    must(dir_, {"add", "README"});
    must(dir_, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "--quiet", "-m", "base"});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

constexpr int kFiles = 2000;

void make_folder(const fs::path& dir, int round) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir / "newdir" / ("sub" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "round " << round << " file " << i << "\n";
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void folder_ratio(int rounds) {
  Repo repo;
  std::vector<double> ours, by_git;
  for (int round = 0; round < rounds; ++round) {
    make_folder(repo.dir(), round);
    // git's own cost of saving the folder: git add into an index of its own.
    const fs::path index = repo.dir() / ".git" / "bench-index";
    git::Options temp;
    temp.env.emplace_back("GIT_INDEX_FILE", index.string());
    auto t0 = clock_type::now();
    must(repo.dir(), {"add", "--", "newdir"}, temp);
    auto t1 = clock_type::now();
    fs::remove(index);
    auto saved = discard::discard_file(repo.dir(), "newdir/", ChangeKind::Untracked, "newdir/");
    auto t2 = clock_type::now();
    if (!saved) die(saved.error().text());
    if (fs::exists(repo.dir() / "newdir")) die("the folder is still there");
    by_git.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("discard of an untracked folder of %d files: median of %d runs\n", kFiles, rounds);
  bench::print_ratio_to_git("DiscardUntrackedFolder2000", median(ours), median(by_git));
}

void large_file_memory() {
  Repo repo;
  constexpr std::size_t kMb = 200;
  {
    // Written a megabyte at a time, so writing it does not raise this process's peak.
    std::ofstream out(repo.dir() / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t m = 0; m < kMb; ++m) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + m * 7) >> 3);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const double idle = bench::peak_memory_mb();
  auto t0 = clock_type::now();
  auto saved = discard::discard_file(repo.dir(), "big.bin", ChangeKind::Untracked, "big.bin");
  auto t1 = clock_type::now();
  if (!saved) die(saved.error().text());
  const double after_discard = bench::peak_memory_mb();
  auto undone = discard::restore(repo.dir(), *saved);
  const double after_undo = bench::peak_memory_mb();
  if (!undone) die(undone.error().text());
  if (fs::file_size(repo.dir() / "big.bin") != kMb << 20) die("the file did not come back whole");
  std::printf("discard of a %zu MB file: %.2f s; peak above idle: %.1f MB after the discard, %.1f MB after its undo "
              "(idle %.1f MB)\n",
              kMb, std::chrono::duration<double>(t1 - t0).count(), after_discard - idle, after_undo - idle, idle);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) {
      large_file_memory();
      return 0;
    }
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  folder_ratio(rounds);
  return 0;
}
