// What commit diffs cost, each measured against git on the same data in the same run:
//  - the line diff of two 200,000-line files with 2,000 scattered edits, from bytes in memory to
//    hunks, against `git diff --no-index --histogram` on the same two files;
//  - the changed files of a commit that renames 1,000 files (exactly, and with an edit in each),
//    against `git diff --name-status -M` on the same commit;
//  - every file diff of the newest 200 commits of the benchmark repository (generated, or
//    $VARNEL_BENCH_REPO), against `git log -p --histogram` on the same commits, also on the copy
//    with a commit-graph (which git's walk uses).
// After the run the ratios of the median runs are printed (ours / git's; below 1 means faster
// than git).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_repo.h"
#include "bench/support/run.h"
#include "core/diff.h"
#include "core/git2.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace varnel;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "diff_bench: %s\n", message.c_str());
  std::exit(1);
}

// Runs a program without a shell, reads its whole standard output and returns it with the exit
// status (git's diff exits with 1 when the inputs differ).
std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& cwd = {},
                                const std::string& input = {}) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  std::string result;
  char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, result};
}

// Temporary directories made for the data, removed after the run.
std::vector<fs::path>& scratch_dirs() {
  static std::vector<fs::path> dirs;
  return dirs;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  // The median run: the first one reads the repository cold, and a shared machine now and then
  // stalls one; the mean carried both into the ratio.
  std::vector<double> runs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  bench::timings()[name] = runs.empty() ? 0 : runs[runs.size() / 2];
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Code-like text: mostly distinct statements, with the braces, blank lines and returns that
// repeat in real sources.
std::string code_line(Rng& rng, std::size_t i) {
  switch (rng.below(10)) {
    case 0: return "";
    case 1: return "}";
    case 2: return "\treturn 0;";
    case 3: return "static int f" + std::to_string(i) + "(int x)\n{";
    default:
      return "\tvalue_" + std::to_string(rng.below(5000)) + " = compute(" + std::to_string(i) + ", x);";
  }
}

struct BlobPair {
  fs::path dir;
  std::string a, b;
};

const BlobPair& blob_pair() {
  static BlobPair pair = [] {
    BlobPair p;
    Rng rng{2026};
    std::vector<std::string> lines;
    for (std::size_t i = 0; lines.size() < 200000; ++i) lines.push_back(code_line(rng, i));
    for (const auto& l : lines) p.a += l + "\n";
    // 2,000 edits spread over the file: replaced, inserted and deleted lines.
    for (int e = 0; e < 2000; ++e) {
      const std::size_t at = rng.below(lines.size());
      switch (rng.below(3)) {
        case 0: lines[at] = "\tedited_" + std::to_string(e) + "();"; break;
        case 1: lines.insert(lines.begin() + static_cast<long>(at), "\tinserted_" + std::to_string(e) + "();"); break;
        default: lines.erase(lines.begin() + static_cast<long>(at)); break;
      }
    }
    for (const auto& l : lines) p.b += l + "\n";
    char tmpl[] = "/tmp/varnel-diff-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    p.dir = tmpl;
    scratch_dirs().push_back(p.dir);
    std::ofstream(p.dir / "a", std::ios::binary) << p.a;
    std::ofstream(p.dir / "b", std::ios::binary) << p.b;
    return p;
  }();
  return pair;
}

void BM_BlobDiff200k(benchmark::State& state) {
  const auto& p = blob_pair();
  std::size_t hunks = 0;
  timed(state, "blob diff", [&] {
    auto h = diff::blobs(p.a, p.b);
    hunks = h.size();
    benchmark::DoNotOptimize(h);
  });
  state.counters["hunks"] = static_cast<double>(hunks);
}

void BM_GitBlobDiff200k(benchmark::State& state) {
  const auto& p = blob_pair();
  timed(state, "git blob diff", [&] {
    auto r = run({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--histogram", "-U3", "--", "a", "b"},
                 p.dir);
    if (r.first != 1) die("git diff --no-index failed");
    benchmark::DoNotOptimize(r);
  });
}

// A repository whose second commit moves 1,000 files to another folder, and whose third moves
// them again with one line of each changed.
struct RenameRepo {
  fs::path dir;
  std::string exact, edited;
};

const RenameRepo& rename_repo() {
  static RenameRepo repo = [] {
    RenameRepo r;
    char tmpl[] = "/tmp/varnel-rename-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    r.dir = tmpl;
    scratch_dirs().push_back(r.dir);
    if (run({"git", "init", "-q", r.dir.string()}).first != 0) die("git init failed");
    Rng rng{7};
    std::vector<std::string> contents;
    for (int f = 0; f < 1000; ++f) {
      std::string c;
      for (int l = 0; l < 40; ++l) c += code_line(rng, static_cast<std::size_t>(f * 100 + l)) + "\n";
      contents.push_back(c);
    }
    std::string s;
    auto commit = [&](int mark, int parent, const std::string& body) {
      s += "commit refs/heads/main\nmark :" + std::to_string(mark) + "\n";
      s += "committer B <b@example.com> " + std::to_string(1700000000 + mark) + " +0000\ndata 2\nc\n";
      if (parent) s += "from :" + std::to_string(parent) + "\n";
      s += body + "\n";
    };
    std::string b1, b2, b3;
    for (int f = 0; f < 1000; ++f) {
      const std::string name = "f" + std::to_string(f) + ".c";
      b1 += "M 100644 inline old/" + name + "\ndata " + std::to_string(contents[f].size()) + "\n" + contents[f] + "\n";
      b2 += "D old/" + name + "\nM 100644 inline new/" + name + "\ndata " + std::to_string(contents[f].size()) + "\n" +
            contents[f] + "\n";
      const std::string edited = contents[f] + "\tappended();\n";
      b3 += "D new/" + name + "\nM 100644 inline moved/" + name + "\ndata " + std::to_string(edited.size()) + "\n" +
            edited + "\n";
    }
    commit(1, 0, b1);
    commit(2, 1, b2);
    commit(3, 2, b3);
    if (run({"git", "-C", r.dir.string(), "fast-import", "--quiet"}, {}, s).first != 0) die("fast-import failed");
    r.exact = run({"git", "-C", r.dir.string(), "rev-parse", "main~1"}).second.substr(0, 40);
    r.edited = run({"git", "-C", r.dir.string(), "rev-parse", "main"}).second.substr(0, 40);
    return r;
  }();
  return repo;
}

void run_changes(benchmark::State& state, const std::string& name, bool edited) {
  const auto& r = rename_repo();
  auto opened = git2::discover(r.dir);
  if (!opened) die(opened.error().text());
  const Oid id = *Oid::parse(edited ? r.edited : r.exact);
  std::size_t renamed = 0;
  timed(state, name, [&] {
    auto list = diff::changes(opened->get(), id, Paths());
    if (!list) die(list.error().text());
    renamed = 0;
    for (const auto& fc : *list) renamed += fc.kind == ChangeKind::Renamed;
    benchmark::DoNotOptimize(list);
  });
  state.counters["renamed"] = static_cast<double>(renamed);
}

void run_git_changes(benchmark::State& state, const std::string& name, bool edited) {
  const auto& r = rename_repo();
  const std::string c = edited ? r.edited : r.exact;
  timed(state, name, [&] {
    auto out = run({"git", "-C", r.dir.string(), "diff", "--name-status", "-M", c + "^", c});
    if (out.first != 0) die("git diff --name-status failed");
    benchmark::DoNotOptimize(out);
  });
}

void BM_ChangesRename1000(benchmark::State& s) { run_changes(s, "renames", false); }
void BM_GitRename1000(benchmark::State& s) { run_git_changes(s, "git renames", false); }
void BM_ChangesRenameEdited1000(benchmark::State& s) { run_changes(s, "edited renames", true); }
void BM_GitRenameEdited1000(benchmark::State& s) { run_git_changes(s, "git edited renames", true); }

// The newest commits of the benchmark repository along the first-parent line.
std::vector<std::string> recent_commits() {
  static std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    const std::string text = bench::git_output(bench::repository(), {"rev-list", "--first-parent", "-n", "200", "HEAD"});
    for (std::size_t pos = 0; pos + 40 <= text.size(); pos += 41) out.push_back(text.substr(pos, 40));
    return out;
  }();
  return ids;
}

void run_show(benchmark::State& state, const std::string& name, const fs::path& repo) {
  auto opened = git2::discover(repo);
  if (!opened) die(opened.error().text());
  const auto ids = recent_commits();
  std::size_t lines = 0;
  timed(state, name, [&] {
    lines = 0;
    for (const auto& hex : ids) {
      auto list = diff::changes(opened->get(), *Oid::parse(hex), Paths());
      if (!list) die(list.error().text());
      for (const auto& fc : *list) {
        auto hunks = diff::patch(opened->get(), fc);
        for (const auto& h : *hunks) lines += h.lines.size();
      }
    }
  });
  state.counters["lines"] = static_cast<double>(lines);
}

void run_git_show(benchmark::State& state, const std::string& name, const fs::path& repo) {
  timed(state, name, [&] {
    auto out = bench::git_output(repo, {"log", "--first-parent", "--diff-merges=first-parent", "-p", "-M",
                                        "--histogram", "-U3", "--no-color", "--no-ext-diff", "-n", "200",
                                        "--format=%H", "HEAD"});
    benchmark::DoNotOptimize(out);
  });
}

void BM_ShowRecent200(benchmark::State& s) { run_show(s, "200 commits", bench::repository()); }
void BM_GitShowRecent200(benchmark::State& s) { run_git_show(s, "git 200 commits", bench::repository()); }
void BM_GraphShowRecent200(benchmark::State& s) { run_show(s, "graph 200 commits", bench::graph_repository()); }
void BM_GraphGitShowRecent200(benchmark::State& s) {
  run_git_show(s, "graph git 200 commits", bench::graph_repository());
}

BENCHMARK(BM_BlobDiff200k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GitBlobDiff200k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChangesRename1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitRename1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChangesRenameEdited1000)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GitRenameEdited1000)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ShowRecent200)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GitShowRecent200)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GraphShowRecent200)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GraphGitShowRecent200)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  git2::init();
  if (!bench::run_benchmarks(argc, argv)) return 1;
  benchmark::Shutdown();
  auto& t = bench::timings();
  auto ratio = [&](const char* ours, const char* git) {
    if (t.count(ours) && t.count(git) && t[git] > 0) bench::print_ratio_to_git(ours, t[ours], t[git]);
  };
  ratio("blob diff", "git blob diff");
  ratio("renames", "git renames");
  ratio("edited renames", "git edited renames");
  ratio("200 commits", "git 200 commits");
  ratio("graph 200 commits", "graph git 200 commits");
  std::error_code ec;
  for (const auto& dir : scratch_dirs()) fs::remove_all(dir, ec);
  return 0;
}
