// What watching a large work tree costs, on a tree of 100,000 files in 5,000 folders:
//  - setting the watch up (the thread's walk and its two git runs for ignored folders), against
//    one `git status` of the same tree, which every poll costs;
//  - what the caller's thread pays to start it (the first frame waits for nothing more);
//  - from an outside append to a file until a poll shows it, with the watch, against the timed
//    poll every 1.5 s that the watch replaces (its expected delay is half the interval plus one
//    status run), on a clone of the generated repository and on the large tree.
// The ratios are printed after the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/session.h"
#include "core/watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnel::Session;
using varnel::Watcher;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "watch_bench: %s\n", message.c_str());
  std::exit(2);
}

constexpr int kTops = 50, kLeaves = 100, kFiles = 20;  // 50 * 100 folders of 20 files: 100,000 files
constexpr const char* kMarker = "varnel-watch-tree-1";

// The tree, made once under /var/tmp/varnel-bench (beside the final place, then renamed, so that
// two runs at once never see half of it).
fs::path large_tree() {
  const fs::path root = "/var/tmp/varnel-bench";
  const fs::path repo = root / "tree-100k";
  if (fs::exists(repo / ".git" / kMarker)) return repo;
  std::fprintf(stderr, "watch_bench: generating %s (once)...\n", repo.c_str());
  const fs::path work = root / ("tree-100k.tmp-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  varnel::bench::git_output(work, {"init", "--quiet"});
  for (int t = 0; t < kTops; ++t) {
    for (int l = 0; l < kLeaves; ++l) {
      const fs::path dir = work / ("t" + std::to_string(t)) / ("l" + std::to_string(l));
      fs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f)
        std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "file " << t << "/" << l << "/" << f << "\n";
    }
  }
  varnel::bench::git_output(work, {"add", "--all"});
  varnel::bench::git_output(work, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "--quiet",
                                   "-m", "100,000 files"});
  std::ofstream(work / ".git" / kMarker) << "1\n";
  if (!fs::exists(repo / ".git" / kMarker)) {
    fs::remove_all(repo, ec);
    fs::rename(work, repo, ec);
  }
  fs::remove_all(work, ec);
  if (!fs::exists(repo / ".git" / kMarker)) die("could not place the tree at " + repo.string());
  return repo;
}

Session open_session(const fs::path& dir) {
  auto r = Session::create(dir);
  if (!r.ok()) die(r.error().text());
  return std::move(r).value();
}

Session& tree_session() {
  static Session s = open_session(large_tree());
  return s;
}

// A private clone of the generated repository (150,000 commits), since the latency rounds edit
// its work tree and other benchmarks may be reading the shared one. Removed at exit.
struct Clone {
  fs::path dir;
  Clone() {
    dir = fs::temp_directory_path() / ("varnel-watch-bench-" + std::to_string(getpid()));
    varnel::bench::git_output(varnel::bench::repository(), {"clone", "--quiet", "--local", "--no-hardlinks",
                                                           ".", dir.string()});
  }
  ~Clone() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::map<std::string, double> g_ms;  // the mean of each benchmark, for the ratios

void BM_WatchSetUp(benchmark::State& state) {
  Session& s = tree_session();
  double start_call = 0;
  std::size_t folders = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto w = Watcher::start(s.repository(), nullptr);
    const auto t1 = Clock::now();
    while (w->state() == Watcher::State::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t2 = Clock::now();
    if (w->state() != Watcher::State::Watching) {
      state.SkipWithError(w->note().c_str());
      return;
    }
    folders = w->folders();
    start_call += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["folders"] = static_cast<double>(folders);
  state.counters["start_call_ms"] = start_call / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WatchSetUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GitStatus(benchmark::State& state) {
  const fs::path repo = large_tree();
  for (auto _ : state) {
    auto out = varnel::bench::git_output(repo, {"status", "--porcelain=v1", "-z"});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GitStatus)->Iterations(5)->Unit(benchmark::kMillisecond);

// One outside append, then until the file shows in the session's changes. With `watched` the
// watch says when to poll; otherwise the poll runs on the 1.5 s timer, whose phase against the
// edit is whatever it happens to be (a uniform fraction of the interval, as for a user's edit).
double append_until_shown(Session& s, Watcher* w, const fs::path& file, int round) {
  const auto t0 = Clock::now();
  std::ofstream(file, std::ios::app) << "appended " << round << "\n";
  if (w) {
    while (!w->take_changed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.poll();
  } else {
    const double phase = 1.5 * ((round * 7919) % 100) / 100.0;  // spread over the interval
    std::this_thread::sleep_for(std::chrono::duration<double>(phase));
    s.poll();
  }
  const auto t1 = Clock::now();
  if (s.changes.unstaged.empty()) die("the appended file did not show");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// `tree` 0: the clone of the generated repository; 1: the tree of 100,000 files.
void latency(benchmark::State& state, bool watched) {
  static Clone clone;
  static Session clone_session = open_session(clone.dir);
  const bool large = state.range(0) == 1;
  Session& s = large ? tree_session() : clone_session;
  const fs::path root = large ? large_tree() : clone.dir;
  const std::string rel = large ? "t7/l42/f3.txt" : varnel::bench::sample_paths().front();
  std::unique_ptr<Watcher> w;
  if (watched) {
    w = Watcher::start(s.repository(), nullptr);
    while (w->state() == Watcher::State::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.poll();
  if (!s.changes.unstaged.empty()) die("the work tree of " + root.string() + " is not clean");
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    if (w) w->take_changed();
    const double t = append_until_shown(s, w.get(), root / rel, round++);
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
    // Back to clean, outside as well, and wait until the session has seen it.
    varnel::bench::git_output(root, {"checkout", "--", rel});
    for (int i = 0; i < 400 && !s.changes.unstaged.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s.poll();
    }
    if (w) {  // the checkout's own report, so that it is not taken for the next append's
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      w->take_changed();
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  g_ms[std::string(watched ? "median watched " : "median timed ") + (large ? "tree" : "repo")] = ms[ms.size() / 2];
}
void BM_LatencyWatched(benchmark::State& state) { latency(state, true); }
void BM_LatencyTimedPoll(benchmark::State& state) { latency(state, false); }
BENCHMARK(BM_LatencyWatched)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyTimedPoll)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GitStatusGenerated(benchmark::State& state) {
  const fs::path repo = varnel::bench::repository();
  for (auto _ : state) {
    auto out = varnel::bench::git_output(repo, {"status", "--porcelain=v1", "-z"});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GitStatusGenerated)->Iterations(10)->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) g_ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Collect reporter;
  if (!varnel::bench::run_benchmarks(argc, argv, &reporter)) return 1;
  auto find = [](const std::string& prefix) {
    for (const auto& [name, ms] : g_ms)
      if (name.rfind(prefix, 0) == 0) return ms;
    return 0.0;
  };
  const double setup = find("BM_WatchSetUp"), status = find("BM_GitStatus/"), repo_status = find("BM_GitStatusGenerated");
  if (setup > 0 && status > 0) std::printf("watch set-up / git status, 100,000 files: %.2f\n", setup / status);
  for (const char* which : {"repo", "tree"}) {
    const double watched = find(std::string("median watched ") + which), timed = find(std::string("median timed ") + which);
    const double git = std::string(which) == "repo" ? repo_status : status;
    if (watched <= 0 || timed <= 0 || git <= 0) continue;
    std::printf("%s: median latency watched %.0f ms, timed poll %.0f ms, git status %.0f ms; watched / timed %.2f, "
                "watched / git status %.2f\n",
                which, watched, timed, git, watched / timed, watched / git);
  }
  benchmark::Shutdown();
  return 0;
}
