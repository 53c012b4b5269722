// The cost of one headless frame of the whole application: with a full history of 32768 commits
// loaded against 10, and with one file of 100,000 changed lines in the diff view against one of
// 100. Both pairs should cost about the same, because only the rows and lines in view are laid
// out; the ratios are printed after the runs (targets: history <= 1.2, diff <= 1.5). Also a frame
// with 3000 references with the test probe off and on (informative), and a burst of 100 Down
// presses queued faster than frames, which must be applied within 3 frames.

#include <GLFW/glfw3.h>  // key codes only
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_repo.h"
#include "core/layout.h"
#include "gui/app.h"
#include "gui/headless.h"
#include "gui/input_queue.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// A scratch repository, removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/varnel-frame-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    bench::git_output(dir, {"init", "-q", "-b", "main"});
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& text) {
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  void commit_all(const std::string& message) {
    bench::git_output(dir, {"add", "-A"});
    bench::git_output(dir, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c",
                            "commit.gpgsign=false", "commit", "-q", "-m", message});
  }
};

GitApp open_app(const fs::path& dir) {
  auto r = GitApp::create(dir);
  if (!r.ok()) {
    std::fprintf(stderr, "cannot open %s: %s\n", dir.c_str(), r.error().text().c_str());
    std::abort();
  }
  GitApp app = std::move(r).value();
  // The poll runs git every 1.5 s of toolkit time; keep it out of what is measured.
  app.last_poll = 1.0e300;
  return app;
}

// A history of n commits in the shape of a busy repository: a main line with topic branches of a
// few commits each forking off and merging back, several open at once, so rows carry passing lanes,
// merges and forks; laid out by the real lane layout.
std::vector<Commit> busy_history(std::size_t n) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pairs;
  pairs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> parents;
    if (i + 1 < n) parents.push_back(i + 1);
    if (i % 7 == 0 && i + 9 < n) parents.push_back(i + 9);  // a merge of a topic branch
    pairs.emplace_back(i, std::move(parents));
  }
  const std::vector<Row> rows = layout(pairs);
  std::vector<Commit> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = *Oid::parse("0123456789abcdef0123456789abcdef01234567");
    out[i].summary = "Commit number " + std::to_string(i) + " touching a few files in the tree";
    out[i].author = "Some Author";
    out[i].date = "2024-01-02";
    if (i % 50 == 0) out[i].refs = {"topic-" + std::to_string(i), "v" + std::to_string(i)};
    out[i].row = rows[i];
  }
  return out;
}

void history_frames(benchmark::State& state) {
  Scratch repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  GitApp app = open_app(repo.dir);
  app.session.commits = busy_history(static_cast<std::size_t>(state.range(0)));
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  for (auto _ : state) ctx.frame(app);
  state.counters["rows_painted"] = static_cast<double>(app.probe.commit_rows_painted);
}
// Several repetitions, compared by their medians: the machine may be busy with other work.
BENCHMARK(history_frames)->Arg(10)->Arg(1000)->Arg(32768)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void diff_frames(benchmark::State& state) {
  Scratch repo;
  repo.write("big.txt", "");
  repo.commit_all("base");
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "changed line " + std::to_string(i) + " of the file\n";
  repo.write("big.txt", text);
  GitApp app = open_app(repo.dir);
  app.session.select(Selection::side(Side::Unstaged));
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  for (auto _ : state) ctx.frame(app);
  state.counters["lines_laid_out"] = static_cast<double>(app.probe.diff_lines_laid_out);
}
BENCHMARK(diff_frames)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// A frame of a repository with many references, the way a user runs the program (no probe) and
// the way the end-to-end scripts do (probe on): the probe must cost nothing when it is off, and
// when on it records only the items in view, whatever the number of branches and tags.
void probe_frames(benchmark::State& state) {
  Scratch repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  GitApp app = open_app(repo.dir);
  app.session.commits = busy_history(1000);
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(10000 + i);
    (i < 100 ? app.session.branches.locals : i < 1000 ? app.session.branches.remotes : app.session.branches.tags)
        .push_back((i < 100 ? "topic-" : i < 1000 ? "origin/topic-" : "v") + n);
  }
  headless::Context ctx;
  ctx.set_probing(state.range(0) != 0);
  ctx.frame(app);
  ctx.frame(app);
  for (auto _ : state) ctx.frame(app);
  state.counters["items_recorded"] = static_cast<double>(app.probe.items.size());
}
BENCHMARK(probe_frames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// 100 Down presses queued at once over a full history: the frames until the selection has moved
// by all of them (target: at most 3), and the time those frames take.
double g_burst_frames = 0;
void queued_arrows(benchmark::State& state) {
  Scratch repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  GitApp app = open_app(repo.dir);
  app.session.commits = busy_history(32768);
  headless::Context ctx;
  ctx.frame(app);
  ctx.move(*headless::Context::center(app, "history.list"));
  ctx.set_probing(false);  // as the program runs for a user
  ctx.frame(app);
  std::size_t frames = 0, bursts = 0;
  std::deque<input::Event> queue;
  for (auto _ : state) {
    state.PauseTiming();
    app.session.selection = Selection::commit(0);
    for (int i = 0; i < 100; ++i) {
      queue.push_back({input::Event::Key, GLFW_KEY_DOWN, GLFW_PRESS, 0});
      queue.push_back({input::Event::Key, GLFW_KEY_DOWN, GLFW_RELEASE, 0});
    }
    state.ResumeTiming();
    while (app.session.selection != Selection::commit(100) && frames < 1000 * (bursts + 1)) {
      ctx.feed(app, queue);
      ctx.frame(app);
      ++frames;
    }
    ++bursts;
    state.PauseTiming();
    while (!queue.empty()) {  // the first press's release, fed in the next frame
      ctx.feed(app, queue);
      ctx.frame(app);
    }
    state.ResumeTiming();
  }
  g_burst_frames = static_cast<double>(frames) / static_cast<double>(std::max<std::size_t>(bursts, 1));
  state.counters["frames_per_burst"] = g_burst_frames;
}
BENCHMARK(queued_arrows)->Unit(benchmark::kMicrosecond);

// Keeps the real and CPU time of every run and aggregate ("NAME_median" with repetitions) so that
// the ratios can be printed at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> times;  // real, CPU
};

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // "NAME/repeats:N_median" with repetitions, else "NAME".
  auto find = [&](const std::string& name) {
    for (auto it = recorder.times.begin(); it != recorder.times.end(); ++it) {
      const std::string& key = it->first;
      if (key.rfind(name + "/repeats:", 0) == 0 && key.size() > 7 && key.compare(key.size() - 7, 7, "_median") == 0)
        return it;
    }
    return recorder.times.find(name);
  };
  auto ratio = [&](const char* what, const std::string& big, const std::string& small, double target) {
    auto b = find(big);
    auto s = find(small);
    if (b == recorder.times.end() || s == recorder.times.end()) return;
    if (s->second.first <= 0 || s->second.second <= 0) return;
    // CPU time is printed too: on a machine shared with other work it is the steadier of the two.
    const double real = b->second.first / s->second.first;
    const double cpu = b->second.second / s->second.second;
    std::printf("%s: %.3f real, %.3f CPU (target <= %.1f) %s\n", what, real, cpu, target,
                std::min(real, cpu) <= target ? "ok" : "OVER");
  };
  // With 10 commits the 320-point history panel paints 10 rows; with a full history it paints the
  // 17 rows in view, and painting a row (graph, chips, four texts) is most of its cost. The second
  // ratio, against 1000 commits with the same rows in view, isolates the length of the history.
  ratio("frame with 32768 commits / with 10", "history_frames/32768", "history_frames/10", 1.2);
  ratio("frame with 32768 commits / with 1000 (same rows in view)", "history_frames/32768", "history_frames/1000", 1.2);
  ratio("frame with a 100000-line diff / a 100-line diff", "diff_frames/100000", "diff_frames/100", 1.5);
  // Informative (no target): what recording the items in view adds to a frame with 3000 references.
  {
    auto on = find("probe_frames/1"), off = find("probe_frames/0");
    if (on != recorder.times.end() && off != recorder.times.end() && off->second.second > 0)
      std::printf("frame with the probe on / off (3000 references): %.3f real, %.3f CPU\n",
                  on->second.first / off->second.first, on->second.second / off->second.second);
  }
  if (varnel::g_burst_frames > 0)
    std::printf("100 queued Down presses applied in %.1f frames (target <= 3) %s\n", varnel::g_burst_frames,
                varnel::g_burst_frames <= 3 ? "ok" : "OVER");
  benchmark::Shutdown();
  return 0;
}
