// The status side of the git layer: parsing a large porcelain text, and the poll's status run on a
// clean work tree of a few thousand files against the same git command run by hand.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/git.h"
#include "core/worktree.h"

namespace {

namespace fs = std::filesystem;
using namespace varnel;

// 100,000 records of every shape the parser meets, in git's unsorted-looking order.
const std::string& status_text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < 100000; ++i) {
      const std::string name = "src/module" + std::to_string(i % 97) + "/file" + std::to_string(i * 7919 % 100003) + ".cpp";
      switch (i % 6) {
        case 0: t += " M " + name; break;
        case 1: t += "M  " + name; break;
        case 2: t += "MM " + name; break;
        case 3: t += "?? " + name; break;
        case 4: t += "R  " + name + '\0' + "old/" + name; break;
        case 5: t += "D  " + name; break;
      }
      t += '\0';
    }
    return t;
  }();
  return text;
}

void BM_Parse100kRecords(benchmark::State& state) {
  const std::string& text = status_text();
  for (auto _ : state) {
    Changes changes = worktree::parse(text);
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Parse100kRecords)->Unit(benchmark::kMillisecond);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "worktree_bench: %s\n", what.c_str());
  std::exit(2);
}

void must(const fs::path& dir, const std::vector<std::string>& args, std::optional<std::string_view> input = {}) {
  git::Options options;
  options.input = input;
  auto out = git::execute(dir, args, options);
  if (!out) die(out.error().text());
  if (out->exit_code != 0) die("git " + args.front() + ": " + out->err);
}

// A clean work tree of 4,000 files in nested folders, made with git fast-import, checked out,
// and with its index refreshed after the racy-timestamp window so a status has nothing to re-read.
class CleanTree {
 public:
  CleanTree() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-worktree-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir_ = tmpl;
    must(dir_, {"init", "--quiet", "--initial-branch=main"});
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbench\n";
    for (int i = 0; i < kFiles; ++i) {
      std::string content;
      for (int l = 0; l < 20; ++l) content += "file " + std::to_string(i) + " line " + std::to_string(l) + "\n";
      stream += "M 100644 inline dir" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/file" +
                std::to_string(i) + ".txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    must(dir_, {"fast-import", "--quiet"}, stream);
    must(dir_, {"reset", "--hard", "--quiet"});
    sleep(1);
    must(dir_, {"status", "--porcelain=v1"});  // rewrites the index with settled timestamps
  }
  ~CleanTree() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  static constexpr int kFiles = 4000;

 private:
  fs::path dir_;
};

const CleanTree& clean_tree() {
  static const CleanTree tree;
  return tree;
}

void BM_PollStatusCleanTree(benchmark::State& state) {
  const fs::path& dir = clean_tree().dir();
  for (auto _ : state) {
    auto text = worktree::raw_status(dir, {}, /*optional_locks=*/false);
    if (!text || !text->empty()) state.SkipWithError("status failed or not clean");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PollStatusCleanTree)->Unit(benchmark::kMillisecond);

void BM_GitStatusByHand(benchmark::State& state) {
  const fs::path& dir = clean_tree().dir();
  for (auto _ : state) {
    std::string out = bench::git_output(dir, {"status", "--porcelain=v1", "-z"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitStatusByHand)->Unit(benchmark::kMillisecond);

// Alternating runs of the two, so that a busy machine weighs on both alike; medians compared.
void print_ratio() {
  const fs::path& dir = clean_tree().dir();
  using clock = std::chrono::steady_clock;
  std::vector<double> ours, by_hand;
  for (int round = 0; round < 25; ++round) {
    auto t0 = clock::now();
    auto text = worktree::raw_status(dir, {}, /*optional_locks=*/false);
    auto t1 = clock::now();
    auto out = bench::git_output(dir, {"status", "--porcelain=v1", "-z"});
    auto t2 = clock::now();
    if (!text) die(text.error().text());
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    by_hand.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(by_hand);
  std::printf("poll status on a clean tree of %d files: %.2f ms; git status --porcelain=v1 -z by hand: %.2f ms; "
              "ratio %.2f\n",
              CleanTree::kFiles, a, b, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  print_ratio();
  benchmark::Shutdown();
  return 0;
}
