// Blame against `git blame` on the same file and commit, measured in the same run: each round runs
// ours (`git blame --porcelain` parsed as it arrives, what the blame view gets) and the user's own
// `git blame` with its output read to the end, one after the other in alternating order, so both
// see the same machine load; the figures are the medians of the rounds, in wall time and in CPU
// time (this process and git's).
//
//   blame_bench                      the generated repository (its most changed file), and a
//                                    file of thousands of lines changed by thousands of commits
//   VARNEL_BENCH_REPO=/path VARNEL_BENCH_BLAME=path/in/repo blame_bench
//   VARNEL_BENCH_ROUNDS=N            rounds per file (default 15)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/blame.h"
#include "core/process.h"

namespace {

using namespace varnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

process::Command command(std::vector<std::string> argv) {
  process::Command c;
  c.argv = std::move(argv);
  return c;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "blame_bench: %s\n", message.c_str());
  std::exit(2);
}

// Bump when the generated history changes, so that a cached copy is made again.
constexpr const char* kLongVersion = "long-file 1";
constexpr int kLongLines = 3000;
constexpr int kLongCommits = 3000;

// A repository whose one file, long.txt, is changed by every commit: a few lines rewritten, now
// and then lines inserted or dropped, by a handful of authors over years. Written with git
// fast-import once under /var/tmp/varnel-bench/ (made in a scratch directory and renamed into
// place, so two benchmarks starting at once never see half of it).
fs::path long_file_repository() {
  const fs::path root = "/var/tmp/varnel-bench";
  const fs::path dir = root / "blame-long";
  const fs::path marker = dir / ".git" / "varnel-blame-generator";
  auto read_marker = [&] {
    std::FILE* f = std::fopen(marker.c_str(), "r");
    if (!f) return std::string();
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  };
  if (read_marker() == kLongVersion) return dir;

  fs::create_directories(root);
  const fs::path scratch = root / ("blame-long.tmp." + std::to_string(getpid()));
  fs::remove_all(scratch);
  if (!process::run(command({"git", "init", "--quiet", "-b", "main", scratch.string()})).ok()) die("git init failed");

  std::vector<std::string> lines;
  for (int i = 0; i < kLongLines; ++i) lines.push_back("line " + std::to_string(i) + " of the original text");
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const char* authors[] = {"Ada Lovelace <ada@example.com>", "Grace Hopper <grace@example.com>",
                           "Linus Pauling <linus@example.com>", "Edsger Dijkstra <edsger@example.com>"};
  std::string stream;
  for (int c = 0; c < kLongCommits; ++c) {
    if (c > 0) {
      const int edits = 1 + static_cast<int>(next(4));
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = next(lines.size());
        const std::uint64_t kind = next(10);
        const std::string text = "changed by commit " + std::to_string(c) + " at " + std::to_string(at);
        if (kind == 0 && lines.size() > kLongLines / 2)
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        else if (kind == 1)
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), text);
        else
          lines[at] = text;
      }
    }
    std::string content;
    for (const std::string& l : lines) content += l + "\n";
    const std::string message = "change " + std::to_string(c) + "\n";
    const long when = 1500000000L + 3600L * c;
    const char* who = authors[next(4)];
    stream += "commit refs/heads/main\n";
    stream += "author " + std::string(who) + " " + std::to_string(when) + " +0100\n";
    stream += "committer " + std::string(who) + " " + std::to_string(when) + " +0100\n";
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    stream += "M 100644 inline long.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  process::Command import = command({"git", "-C", scratch.string(), "fast-import", "--quiet"});
  import.input = stream;
  auto imported = process::run(import);
  if (!imported.ok() || imported->code != 0) die("git fast-import failed");
  // Packed and with a commit-graph, as a repository that git maintains is.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"repack", "-adq"}, std::vector<std::string>{"commit-graph", "write", "--reachable"},
        std::vector<std::string>{"checkout", "--quiet", "main"}}) {
    std::vector<std::string> argv{"git", "-C", scratch.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = process::run(command(argv));
    if (!r.ok() || r->code != 0) die("git " + args.front() + " failed");
  }
  std::FILE* f = std::fopen((scratch / ".git" / "varnel-blame-generator").c_str(), "w");
  if (!f) die("cannot write the marker");
  std::fputs(kLongVersion, f);
  std::fclose(f);
  fs::remove_all(dir);  // an older version
  std::error_code ec;
  fs::rename(scratch, dir, ec);
  if (ec) fs::remove_all(scratch);  // another benchmark put its copy there first
  return dir;
}

struct Target {
  std::string name;
  fs::path repo;
  std::string path;
};

std::vector<Target> targets() {
  std::vector<Target> out;
  if (const char* r = std::getenv("VARNEL_BENCH_REPO"); r && *r) {
    const char* p = std::getenv("VARNEL_BENCH_BLAME");
    if (!p || !*p) die("VARNEL_BENCH_REPO needs VARNEL_BENCH_BLAME, a long-lived file of it");
    out.push_back({"blame (repo)", r, p});
  } else {
    // README.md is the file the most commits of the generated history change.
    out.push_back({"blame (generated)", bench::generated_repository(), "README.md"});
  }
  out.push_back({"blame (long file)", long_file_repository(), "long.txt"});
  return out;
}

int rounds() {
  if (const char* r = std::getenv("VARNEL_BENCH_ROUNDS"); r && *r) return std::max(1, std::atoi(r));
  return 15;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds (user and system) spent so far by this process and by its children that have ended:
// on a shared machine this leaves out the time spent waiting for a core, which wall time does not.
double cpu_seconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

void BM_BlameAgainstGit(benchmark::State& state, const Target& t) {
  auto head = process::run(command({"git", "-C", t.repo.string(), "rev-parse", "--verify", "HEAD"}));
  if (!head.ok() || head->code != 0) die("no HEAD in " + t.repo.string());
  const std::string at = head->out.substr(0, 40);
  const auto id = Oid::parse(at);
  // The view's blame runs with a cancel flag (a newer blame or a closed view interrupts git).
  const std::atomic<bool> never{false};
  std::size_t lines = 0;
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", t.repo.string(), "blame"};
    argv.insert(argv.end(), args.begin(), args.end());
    return [c = command(std::move(argv))] {
      auto g = process::run(c);
      if (!g.ok() || g->code != 0) die("git blame failed");
      benchmark::DoNotOptimize(g->out.data());
    };
  };
  struct Runner {
    std::string key;
    std::function<void()> run;
    std::vector<double> wall, cpu;
  };
  std::vector<Runner> runners = {
      {t.name,
       [&] {
         auto b = blame::run(t.repo, t.path, id, &never);
         if (!b.ok()) die(b.error().text());
         lines = b->lines.size();
       },
       {},
       {}},
      {t.name + " git", git({at, "--", t.path}), {}, {}},
      // Not a target: git's own porcelain output read whole, to tell our parsing from git's work.
      {t.name + " porcelain", git({"--porcelain", at, "--", t.path}), {}, {}},
  };
  for (auto _ : state) {
    for (Runner& r : runners) r.run();  // warm-up
    for (int round = 0; round < rounds(); ++round) {
      // Alternating, and in turn reversed, so that neither side always runs right after the other.
      for (std::size_t k = 0; k < runners.size(); ++k) {
        Runner& r = runners[round % 2 ? runners.size() - 1 - k : k];
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        r.run();
        r.wall.push_back(seconds_since(t0));
        r.cpu.push_back(cpu_seconds() - c0);
      }
    }
  }
  for (Runner& r : runners) {
    bench::timings()[r.key] = median(r.wall);
    bench::timings()[r.key + " cpu"] = median(r.cpu);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["rounds"] = static_cast<double>(rounds());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Target> all = targets();
  for (const Target& t : all) {
    std::fprintf(stderr, "%s: %s in %s\n", t.name.c_str(), t.path.c_str(), t.repo.c_str());
    benchmark::RegisterBenchmark(t.name.c_str(), BM_BlameAgainstGit, t)->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  if (!bench::run_benchmarks(argc, argv)) return 1;
  benchmark::Shutdown();
  std::printf("medians of %d alternating rounds (wall time, then CPU time of this process and git); git is the\n"
              "plain `git blame COMMIT -- PATH`\n",
              rounds());
  for (const Target& t : all) {
    auto& times = bench::timings();
    if (!times.count(t.name)) continue;
    bench::print_ratio_to_git(t.name.c_str(), times[t.name], times[t.name + " git"]);
    bench::print_ratio_to_git((t.name + " cpu").c_str(), times[t.name + " cpu"], times[t.name + " git cpu"]);
    std::printf("  (git blame --porcelain alone: %.1f ms, CPU %.1f ms)\n", times[t.name + " porcelain"] * 1e3,
                times[t.name + " porcelain cpu"] * 1e3);
  }
  return 0;
}
