// What the session costs where it runs most often or loads the most:
//  - a poll when nothing changed (one HEAD resolution and one status run, never a history load),
//    against a bare `git status --porcelain=v1 -z` on the same repository;
//  - selecting a commit that changed hundreds of files, which loads only what the line budget
//    allows, against `git show` producing every one of those diffs.
// After the run the ratios are printed (ours / git's; below 1 means faster than git).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/session.h"

namespace {

namespace fs = std::filesystem;
using varnel::Selection;
using varnel::Session;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "session_bench: %s\n", message.c_str());
  std::exit(2);
}

Session open_session(const fs::path& dir) {
  auto s = Session::create(dir);
  if (!s.ok()) die("cannot open " + dir.string() + ": " + s.error().text());
  return std::move(s).value();
}

// ---------------------------------------------------------------------------------------------
// Quiet poll on the large repository

Session& large_session() {
  static Session s = open_session(varnel::bench::repository());
  return s;
}

void BM_PollUnchanged(benchmark::State& state) {
  Session& s = large_session();
  s.poll();  // settle: the first poll after opening must already be quiet
  const auto loads = s.history_loads;
  for (auto _ : state) {
    s.poll();
    benchmark::DoNotOptimize(s.raw_status.data());
  }
  if (s.history_loads != loads) state.SkipWithError("a quiet poll loaded the history");
  state.counters["status_bytes"] = static_cast<double>(s.raw_status.size());
}
BENCHMARK(BM_PollUnchanged)->Unit(benchmark::kMillisecond);

void BM_GitStatus(benchmark::State& state) {
  const fs::path repo = varnel::bench::repository();
  for (auto _ : state) {
    auto out = varnel::bench::git_output(repo, {"status", "--porcelain=v1", "-z"});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Selecting a commit that changed hundreds of files

constexpr int kWideFiles = 600;
constexpr int kWideLines = 120;

// A repository whose newest commit edits 600 files of 120 lines in three places each: about 25
// diff lines a file, 15,000 in all, far beyond the line budget.
struct WideRepo {
  fs::path dir;
  WideRepo() {
    dir = fs::temp_directory_path() / ("varnel-session-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    git({"init", "--quiet"});
    write_all(false);
    git({"add", "-A"});
    commit("Base");
    write_all(true);
    commit_all("Rename a helper everywhere");
  }
  ~WideRepo() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void git(std::vector<std::string> args) const { varnel::bench::git_output(dir, args); }
  void commit(const std::string& message) const {
    git({"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "--quiet", "-m", message});
  }
  void commit_all(const std::string& message) const {
    git({"add", "-A"});
    commit(message);
  }
  void write_all(bool edited) const {
    for (int f = 0; f < kWideFiles; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "src/m%02d/file%03d.cc", f / 50, f);
      const fs::path p = dir / name;
      fs::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      for (int l = 0; l < kWideLines; ++l) {
        const bool touched = edited && (l == 10 || l == 60 || l == 110);
        out << "  int value_" << l << " = " << (touched ? "new_helper" : "old_helper") << "(" << f << ", " << l
            << ");\n";
      }
    }
  }
};

WideRepo& wide_repo() {
  static WideRepo r;
  return r;
}

void BM_SelectWideCommit(benchmark::State& state) {
  Session s = open_session(wide_repo().dir);
  for (auto _ : state) {
    s.select(Selection::commit(0));
    benchmark::DoNotOptimize(s.diffs.data());
  }
  if (s.commit_files.size() != static_cast<std::size_t>(kWideFiles)) state.SkipWithError("unexpected file count");
  state.counters["files"] = static_cast<double>(s.commit_files.size());
  state.counters["loaded"] = static_cast<double>(s.diffs.size());
  state.counters["more_files"] = static_cast<double>(s.more_files);
}
BENCHMARK(BM_SelectWideCommit)->Unit(benchmark::kMillisecond);

void BM_GitShowWideCommit(benchmark::State& state) {
  const fs::path dir = wide_repo().dir;
  for (auto _ : state) {
    auto out = varnel::bench::git_output(dir, {"show", "--no-color", "--format=", "HEAD"});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GitShowWideCommit)->Unit(benchmark::kMillisecond);

// "ratio WHAT R (OURS / THEIRS)" from the real times of two benchmarks' iterations.
void ratio(const varnel::bench::TimeRecorder& times, const std::string& ours, const std::string& theirs,
           const char* what) {
  const auto* a = times.find(ours);
  const auto* b = times.find(theirs);
  if (!a || !b || b->real <= 0) return;
  std::printf("ratio %-48s %6.2fx  (%s / %s)\n", what, a->real / b->real, ours.c_str(), theirs.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Plain tables: the ratios at the end are read from logs as often as from a terminal.
  varnel::bench::TimeRecorder times(benchmark::ConsoleReporter::OO_Tabular);
  if (!varnel::bench::run_benchmarks(argc, argv, &times)) return 1;
  ratio(times, "BM_PollUnchanged", "BM_GitStatus", "quiet poll vs git status");
  ratio(times, "BM_SelectWideCommit", "BM_GitShowWideCommit", "select 600-file commit vs git show");
  benchmark::Shutdown();
  return 0;
}
