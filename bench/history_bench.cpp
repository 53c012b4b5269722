// history::load against `git log` on the same repository in the same run, without and with a
// commit-graph (a copy of the repository with the graph and its changed-path filters written),
// and layout() alone on a history with about a thousand lanes open at once. Prints the time
// ratios in one table and the peak memory.
//
//   history_bench                     the generated repository (see bench/support/bench_repo.h)
//   VARNEL_BENCH_REPO=/path history_bench   any local repository
#include <benchmark/benchmark.h>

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

// Mean seconds per iteration of each benchmark, by name, for the ratios printed at the end.
std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

void record(benchmark::State& state, const std::string& name, double seconds) {
  timings()[name] += seconds / static_cast<double>(state.max_iterations);
}

void run_load(benchmark::State& state, const std::string& name, std::size_t n_paths, bool graph) {
  git_repository* repo = open_repo(graph);
  const Paths paths = Paths::from_list(limit_paths(n_paths));
  timings()[name] = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto commits = history::load(repo, 32768, paths);
    record(state, name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!commits) state.SkipWithError(commits.error().text().c_str());
    count = commits ? commits->size() : 0;
    benchmark::DoNotOptimize(commits);
  }
  state.counters["commits"] = static_cast<double>(count);
}

void run_git(benchmark::State& state, const std::string& name, std::size_t n_paths, bool graph) {
  std::vector<std::string> args{"log", "--all", "-n", "32768", "--format=%H %P%x00%an%x00%ad%x00%s", "--date=short"};
  if (n_paths > 0) {
    args.push_back("--");
    for (const auto& p : limit_paths(n_paths)) args.push_back(p);
  }
  const auto repo = repo_path(graph);
  timings()[name] = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string out = bench::git_output(repo, args);
    record(state, name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out);
  }
}

void BM_LoadUnlimited(benchmark::State& s) { run_load(s, "load", 0, false); }
void BM_GitLogUnlimited(benchmark::State& s) { run_git(s, "git", 0, false); }
void BM_LoadOnePath(benchmark::State& s) { run_load(s, "load 1 path", 1, false); }
void BM_GitLogOnePath(benchmark::State& s) { run_git(s, "git 1 path", 1, false); }
void BM_LoadThreePaths(benchmark::State& s) { run_load(s, "load 3 paths", 3, false); }
void BM_GitLogThreePaths(benchmark::State& s) { run_git(s, "git 3 paths", 3, false); }
void BM_GraphLoadUnlimited(benchmark::State& s) { run_load(s, "graph load", 0, true); }
void BM_GraphGitLogUnlimited(benchmark::State& s) { run_git(s, "graph git", 0, true); }
void BM_GraphLoadOnePath(benchmark::State& s) { run_load(s, "graph load 1 path", 1, true); }
void BM_GraphGitLogOnePath(benchmark::State& s) { run_git(s, "graph git 1 path", 1, true); }
void BM_GraphLoadThreePaths(benchmark::State& s) { run_load(s, "graph load 3 paths", 3, true); }
void BM_GraphGitLogThreePaths(benchmark::State& s) { run_git(s, "graph git 3 paths", 3, true); }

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

BENCHMARK(BM_LoadUnlimited)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitLogUnlimited)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadOnePath)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GitLogOnePath)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadThreePaths)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GitLogThreePaths)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GraphLoadUnlimited)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GraphGitLogUnlimited)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GraphLoadOnePath)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GraphGitLogOnePath)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GraphLoadThreePaths)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GraphGitLogThreePaths)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LayoutThousandLanes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "repository: %s\n", bench::repository().c_str());
  std::fprintf(stderr, "with a commit-graph: %s\n", bench::graph_repository().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& t = timings();
  auto ratio = [&](const std::string& ours, const std::string& git) {
    if (t.count(ours) && t.count(git) && t[git] > 0)
      std::printf("%-20s %8.1f ms   git %8.1f ms   ratio %.2f\n", ours.c_str(), t[ours] * 1e3, t[git] * 1e3,
                  t[ours] / t[git]);
  };
  for (const char* prefix : {"", "graph "}) {
    ratio(std::string(prefix) + "load", std::string(prefix) + "git");
    ratio(std::string(prefix) + "load 1 path", std::string(prefix) + "git 1 path");
    ratio(std::string(prefix) + "load 3 paths", std::string(prefix) + "git 3 paths");
  }
  std::printf("peak memory %.1f MB\n", bench::peak_memory_mb());
  return 0;
}
