// history::load against `git log` on the same repository in alternating runs, without and with
// a commit-graph (a copy of the repository with the graph and its changed-path filters written),
// and layout() alone on a history with about a thousand lanes open at once. Prints the ratios of
// the median times in one table, and the peak memory.
//
//   history_bench                     the generated repository (see bench/support/bench_repo.h)
//   VARNEL_BENCH_REPO=/path history_bench   any local repository
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "core/git2.h"
#include "core/history.h"
#include "core/layout.h"

namespace {

using namespace varnel;

std::filesystem::path repo_path(bool graph) { return graph ? bench::graph_repository() : bench::repository(); }

git_repository* open_repo(bool graph) {
  static std::map<bool, git2::RepositoryPtr> repos;
  auto& repo = repos[graph];
  if (!repo) {
    auto r = git2::discover(repo_path(graph));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      std::exit(2);
    }
    repo = std::move(*r);
  }
  return repo.get();
}

std::vector<std::string> limit_paths(std::size_t n) {
  if (const char* env = std::getenv("VARNEL_BENCH_PATHS")) {  // "a:b:c" for other repositories
    std::vector<std::string> out;
    std::string s = env;
    for (std::size_t start = 0; start <= s.size();) {
      std::size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    out.resize(std::min(out.size(), n));
    return out;
  }
  auto all = bench::sample_paths();
  all.resize(std::min(all.size(), n));
  return all;
}

// Seconds of each run of ours and of git's, by row name, for the table printed at the end.
struct Samples {
  std::vector<double> ours, git;
  double ours_peak_mb = 0;  // of varnel-log, for whole processes
};

std::map<std::string, Samples>& samples() {
  static std::map<std::string, Samples> t;
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What git is asked for: the fields of the history's rows, for as many commits as one load.
std::vector<std::string> git_log_args() {
  return {"log", "--all", "-n", "32768", "--format=%H %P%x00%an%x00%ad%x00%s", "--date=short"};
}

// history::load and `git log` on the same repository, in alternating runs, so that both see the
// same load on a shared machine; the table compares their medians.
void run_pair(benchmark::State& state, const std::string& name, std::size_t n_paths, bool graph) {
  git_repository* repo = open_repo(graph);
  const Paths paths = Paths::from_list(limit_paths(n_paths));
  std::vector<std::string> args = git_log_args();
  if (n_paths > 0) {
    args.push_back("--");
    for (const auto& p : paths.list()) args.push_back(p);
  }
  const auto path = repo_path(graph);
  Samples& s = samples()[name];
  s = {};
  std::size_t count = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto commits = history::load(repo, 32768, paths);
    s.ours.push_back(seconds_since(t0));
    if (!commits) state.SkipWithError(commits.error().text().c_str());
    count = commits ? commits->size() : 0;
    benchmark::DoNotOptimize(commits);
    t0 = std::chrono::steady_clock::now();
    std::string out = bench::git_output(path, args);
    s.git.push_back(seconds_since(t0));
    benchmark::DoNotOptimize(out);
  }
  state.counters["commits"] = static_cast<double>(count);
}

// The same as whole processes: varnel-log (built beside this benchmark; it loads as the window
// does and prints every row) against git log, each read through a pipe to its end; with the
// peak memory of each.
void run_process_pair(benchmark::State& state, const std::string& name, bool graph) {
  const auto path = repo_path(graph);
  const std::string tool = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varnel-log").string();
  const std::vector<std::string> git_args = git_log_args();
  Samples& s = samples()[name];
  s = {};
  std::vector<std::string> git_argv{"git", "-C", path.string()};
  git_argv.insert(git_argv.end(), git_args.begin(), git_args.end());
  for (auto _ : state) {
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bench::drain_program({tool, path.string()}, &err));
    s.ours.push_back(seconds_since(t0));
    // varnel-log ends its report with its peak resident size ("..., peak memory 61.2 MB").
    if (const auto at = err.find("peak memory "); at != std::string::npos)
      s.ours_peak_mb = std::max(s.ours_peak_mb, std::atof(err.c_str() + at + 12));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bench::drain_program(git_argv));
    s.git.push_back(seconds_since(t0));
  }
}

void BM_Load(benchmark::State& s) { run_pair(s, "load", 0, false); }
void BM_ProcessLoad(benchmark::State& s) { run_process_pair(s, "process load", false); }
void BM_ProcessGraphLoad(benchmark::State& s) { run_process_pair(s, "process graph load", true); }
void BM_LoadOnePath(benchmark::State& s) { run_pair(s, "load 1 path", 1, false); }
void BM_LoadThreePaths(benchmark::State& s) { run_pair(s, "load 3 paths", 3, false); }
void BM_GraphLoad(benchmark::State& s) { run_pair(s, "graph load", 0, true); }
void BM_GraphLoadOnePath(benchmark::State& s) { run_pair(s, "graph load 1 path", 1, true); }
void BM_GraphLoadThreePaths(benchmark::State& s) { run_pair(s, "graph load 3 paths", 3, true); }

// layout() alone: 32768 rows under about 1,000 long-lived lanes (stale branches whose fork points
// lie below the list), with a mainline of merges running through them.
void BM_LayoutThousandLanes(benchmark::State& state) {
  using Id = std::uint32_t;
  std::vector<std::pair<Id, std::vector<Id>>> pairs;
  const Id rows = 32768, far = 1u << 30;
  pairs.reserve(rows);
  for (Id i = 0; i < rows; ++i) {
    if (i < 2000 && i % 2 == 1)
      pairs.push_back({i, {far + i}});  // a stale tip whose parent is never listed
    else if (i % 7 == 0)
      pairs.push_back({i, {i + 1, i + 2}});  // a merge
    else
      pairs.push_back({i, {i + 1}});
  }
  std::size_t open = 0;
  for (auto _ : state) {
    auto out = layout(pairs);
    open = out.back().passing().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lanes"] = static_cast<double>(open);
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_LoadOnePath)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadThreePaths)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ProcessLoad)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ProcessGraphLoad)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GraphLoadOnePath)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GraphLoadThreePaths)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LayoutThousandLanes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "repository: %s\n", bench::repository().c_str());
  std::fprintf(stderr, "with a commit-graph: %s\n", bench::graph_repository().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* row : {"load", "load 1 path", "load 3 paths", "graph load", "graph load 1 path",
                          "graph load 3 paths", "process load", "process graph load"}) {
    const auto found = samples().find(row);
    if (found == samples().end()) continue;
    const double ours = median(found->second.ours), git = median(found->second.git);
    if (git > 0)
      std::printf("%-20s %8.1f ms   git %8.1f ms   ratio %.2f\n", row, ours * 1e3, git * 1e3, ours / git);
  }
  std::printf("peak memory %.1f MB (this process, every benchmark above)\n", bench::peak_memory_mb());
  for (const char* row : {"process load", "process graph load"}) {
    const auto found = samples().find(row);
    if (found != samples().end() && found->second.ours_peak_mb > 0)
      std::printf("peak memory %.1f MB (varnel-log, %s)\n", found->second.ours_peak_mb, row);
  }
  return 0;
}
