// Finding things in history: the search over 32,768 loaded commits, keystroke by keystroke as a
// user types (alone, and with the walk over the older commits asked for on each keystroke, as the
// window does), reading their whole messages for the message search, and the worker's walk of
// the whole history for one query against git log's own filter (blame: blame_bench).
//
//   find_bench                       the generated repository (see bench/support/bench_repo.h)
//   VARNEL_BENCH_REPO=/path find_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/git2.h"
#include "core/history.h"
#include "core/search.h"
#include "core/session.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

const std::vector<Commit>& commits() {
  static std::vector<Commit> loaded = [] {
    auto repo = git2::discover(bench::repository());
    if (!repo) std::exit(2);
    auto c = history::load(repo->get(), 32768, {});
    if (!c) std::exit(2);
    return std::move(*c);
  }();
  return loaded;
}

// Per mode (summaries and authors, whole messages): the worst keystroke in wall and thread CPU time
// (the machine is shared: thread CPU time leaves out preemption).
double worst_keystroke[2] = {};
double worst_keystroke_cpu[2] = {};

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The queries a user types, one character at a time: words of summaries, an author, an id prefix.
std::vector<std::string> typed_queries() {
  const auto& c = commits();
  return {c[c.size() / 2].summary.substr(0, 18), c[c.size() / 3].author, c[c.size() / 4].id.hex().substr(0, 10),
          "zzzz no match here", "e"};
}

void BM_SearchIndex(benchmark::State& state) {
  search::Search s;
  for (auto _ : state) {
    s.index(commits());
    benchmark::DoNotOptimize(s);
  }
  state.counters["commits"] = static_cast<double>(commits().size());
}

// The whole messages of the listed commits as the worker hands them over.
std::shared_ptr<const search::Corpus> folded_messages() {
  static std::shared_ptr<const search::Corpus> folded = [] {
    auto repo = git2::discover(bench::repository());
    std::vector<Oid> ids;
    for (const Commit& c : commits()) ids.push_back(c.id);
    auto m = search::folded_messages(repo->get(), ids, nullptr);
    if (!m || !*m) std::exit(2);
    return std::make_shared<const search::Corpus>(std::move(**m));
  }();
  return folded;
}

// Each keystroke's search on the window's thread; with `in_messages`, over whole messages.
void BM_SearchKeystroke(benchmark::State& state, bool in_messages) {
  search::Search s;
  s.index(commits());
  if (in_messages) s.set_messages(folded_messages());
  std::size_t keystrokes = 0;
  double total = 0.0;
  for (auto _ : state) {
    for (const std::string& q : typed_queries()) {
      for (std::size_t n = 1; n <= q.size(); ++n) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu();
        s.update(q.substr(0, n), in_messages);
        worst_keystroke_cpu[in_messages] = std::max(worst_keystroke_cpu[in_messages], thread_cpu() - c0);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        worst_keystroke[in_messages] = std::max(worst_keystroke[in_messages], dt);
        total += dt;
        ++keystrokes;
      }
      s.update("", in_messages);
    }
  }
  bench::timings()[in_messages ? "keystroke messages" : "keystroke"] = total / static_cast<double>(keystrokes);
  state.counters["keystrokes"] = static_cast<double>(keystrokes);
}

// The worker's read for the message search: every listed commit's message, folded into one corpus.
void BM_SearchMessagesLoad(benchmark::State& state) {
  auto repo = git2::discover(bench::repository());
  std::vector<Oid> ids;
  for (const Commit& c : commits()) ids.push_back(c.id);
  for (auto _ : state) {
    auto m = search::folded_messages(repo->get(), ids, nullptr);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
}

// A keystroke as the window handles it: the listed rows searched at once, and the walk over the
// older commits asked for (replacing the previous keystroke's) on a session working in the
// background. Only the window's thread is timed; what the worker found is applied between
// keystrokes, as frames do. The first keystroke after a load also copies the listed ids.
double worst_window_keystroke = 0.0;
double worst_window_keystroke_cpu = 0.0;
void BM_SearchKeystrokeWithWalk(benchmark::State& state) {
  auto opened = Session::create(bench::repository(), Session::Mode::Background);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  Session session = std::move(opened).value();
  session.settle();
  search::Search s;
  s.index(session.commits);
  std::size_t keystrokes = 0;
  double total = 0.0;
  for (auto _ : state) {
    for (const std::string& q : typed_queries()) {
      for (std::size_t n = 1; n <= q.size(); ++n) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu();
        s.update(q.substr(0, n), false);
        session.search_beyond(q.substr(0, n), false);
        worst_window_keystroke_cpu = std::max(worst_window_keystroke_cpu, thread_cpu() - c0);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        worst_window_keystroke = std::max(worst_window_keystroke, dt);
        total += dt;
        ++keystrokes;
        session.pump();
      }
    }
  }
  session.stop_search_beyond();
  session.settle();
  bench::timings()["keystroke with walk"] = total / static_cast<double>(keystrokes);
  state.counters["keystrokes"] = static_cast<double>(keystrokes);
}

// The worker's side: one query over the whole history's messages, the first 32,768 commits being
// listed, against git log --all with the equivalent filter (-i -F --grep), alternating; the counts
// must agree.
void BM_SearchWholeHistory(benchmark::State& state) {
  auto repo = git2::discover(bench::repository());
  // VARNEL_BENCH_LISTED lists fewer rows, so that a shorter history too has commits beyond them.
  const std::size_t rows = std::min<std::size_t>(
      commits().size(), std::getenv("VARNEL_BENCH_LISTED") ? std::stoul(std::getenv("VARNEL_BENCH_LISTED")) : SIZE_MAX);
  std::vector<Oid> listed;
  for (std::size_t i = 0; i < rows; ++i) listed.push_back(commits()[i].id);
  // A word of summaries spread over the whole generated history ("Work on main 9952: ...").
  const std::string word = std::getenv("VARNEL_BENCH_WORD") ? std::getenv("VARNEL_BENCH_WORD") : "main 99";
  // Whole messages: what git log --grep searches too.
  const search::Query query(word, true);
  std::size_t listed_hits = 0;
  {
    const std::vector<Commit> first(commits().begin(), commits().begin() + static_cast<std::ptrdiff_t>(rows));
    auto m = search::messages(repo->get(), first);
    if (!m) std::exit(2);
    for (std::size_t i = 0; i < rows; ++i)
      listed_hits += query.matches_id(first[i].id) || search::fold((*m)[i]).find(query.folded()) != std::string::npos;
  }
  double ours = 0.0, git = 0.0;
  std::size_t found = 0, runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t beyond = 0;
    Status st = search::find_beyond(repo->get(), {}, query, listed, nullptr,
                                    [&](std::vector<Oid> ids, std::size_t) { beyond += ids.size(); });
    if (!st.ok()) state.SkipWithError(st.error().text().c_str());
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    found = beyond;
    t0 = Clock::now();
    const std::size_t bytes = bench::drain_program(
        {"git", "-C", bench::repository().string(), "log", "--all", "-i", "-F", "--grep=" + word, "--format=%H"});
    git += std::chrono::duration<double>(Clock::now() - t0).count();
    // The same answer as git's: listed matches and those beyond.
    if (listed_hits + beyond != bytes / 41) state.SkipWithError("the count differs from git log's");
    ++runs;
  }
  state.counters["beyond"] = static_cast<double>(found);
  bench::timings()["whole history"] = ours / static_cast<double>(runs);
  bench::timings()["whole history git"] = git / static_cast<double>(runs);
}

BENCHMARK(BM_SearchIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SearchKeystroke, summaries, false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SearchKeystroke, messages, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchMessagesLoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SearchKeystrokeWithWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchWholeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "repository: %s\n", bench::repository().c_str());
  if (!bench::run_benchmarks(argc, argv)) return 1;
  benchmark::Shutdown();
  auto& t = bench::timings();
  for (const bool in_messages : {false, true})
    std::printf("search over %zu commits (%s): mean %.3f ms, worst %.3f ms (thread CPU %.3f ms) per keystroke\n",
                commits().size(), in_messages ? "whole messages" : "summaries and authors",
                t[in_messages ? "keystroke messages" : "keystroke"] * 1e3, worst_keystroke[in_messages] * 1e3,
                worst_keystroke_cpu[in_messages] * 1e3);
  std::printf("keystroke on the window's thread with the walk of older commits asked for: mean %.3f ms, worst %.3f ms "
              "(thread CPU %.3f ms)\n",
              t["keystroke with walk"] * 1e3, worst_window_keystroke * 1e3, worst_window_keystroke_cpu * 1e3);
  bench::print_ratio_to_git("search whole history (walk)", t["whole history"], t["whole history git"]);
  return 0;
}
