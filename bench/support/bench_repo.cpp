/*
 * Builds and caches the git repositories the benchmarks read, and runs git and other programs as
 * child processes without a shell. Two writers produce git fast-import streams from fixed-seed
 * random numbers and feed them to a fast-import child. generated_once builds each repository in a
 * work directory beside its final place, writes a marker holding a version string, and renames it
 * in, so later runs reuse it while the marker matches. graph_repository copies the git directory
 * of repository() and writes a commit-graph into the copy, keyed by a signature of its references
 * and HEAD. spawn, wait_for and read_to_end serve git_quiet, git_output and drain_program, and any
 * failure ends the process with status 2 through die.
 */
#include "bench/support/bench_repo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

// Passed to posix_spawnp so that each child gets this process's environment, including PATH and
// any git settings.
extern char** environ;

namespace varnel::bench {

namespace fs = std::filesystem;

namespace {

// Bump when the generated history changes, so that cached copies are made again.
constexpr std::string_view kGeneratorVersion = "varnel-bench-repo 2";
// Changing either version string makes is_current fail for the cached copy, so generated_once
// builds it again.
constexpr std::string_view kMillionVersion = "varnel-bench-million 1";
// File name under .git whose first line must equal the version string for a cached repository to
// count as current.
constexpr const char* kMarkerName = "varnel-bench-generator";

// Status 2 matches what the benchmark mains return on their own failures.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(2);
}

// A child process with pipes on the requested streams; never through a shell.
struct Child {
  // Stays -1 until posix_spawnp fills it in.
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, or -1
  int out = -1;  // read end of the child's standard output, or -1
};

// Streams that are not piped are tied to /dev/null, and standard error goes to err_path, created
// or truncated with mode 0600. Pipes are made O_CLOEXEC so the parent's ends do not leak into this
// or later children; the dup2 onto 0 or 1 gives the child a descriptor without that flag.
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, const char* err_path = "/dev/null") {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (pipe_in && pipe2(in_pipe, O_CLOEXEC) != 0) die("pipe failed");
  if (pipe_out && pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  // posix_spawnp searches PATH for args[0] and returns an error number rather than setting errno,
  // which is why rc goes to strerror.
  const int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  if (pipe_in) {
    // The parent drops the child's ends so that the child sees end of input once the parent closes
    // c.in, and reads of c.out return 0 once the child exits.
    close(in_pipe[0]);
    c.in = in_pipe[1];
  }
  if (pipe_out) {
    close(out_pipe[1]);
    c.out = out_pipe[0];
  }
  return c;
}

// Retries waitpid on EINTR and returns the exit code, 128 plus the signal number for a killed
// child, or -1 on any other waitpid error; callers treat every nonzero result as failure.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only for error messages, with no quoting: {"git", "-C", "/r"} becomes "git -C /r".
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Takes args by value so the prefix can be inserted without touching the caller's vector; both
// outputs are discarded and a nonzero exit ends the process.
void git_quiet(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  Child c = spawn(args, false, false);
  if (wait_for(c.pid) != 0) die("failed: " + join(args));
}

// Deterministic pseudo-random numbers (splitmix64), the same on every platform.
struct Rng {
  // The seed; the same seed yields the same sequence, so the generated histories repeat from run
  // to run.
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Plain modulo, so n must not be 0.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // True with probability percent_times_10 / 1000: chance(40) is 4 percent, chance(450) is 45
  // percent.
  bool chance(std::uint32_t percent_times_10) { return below(1000) < percent_times_10; }
};

constexpr int kDirs = 20, kSubdirs = 10, kFilesPerDir = 15;
constexpr int kFiles = kDirs * kSubdirs * kFilesPerDir;  // 3000, plus README.md

// Valid indices run from 0 to kFiles; for example 1234 gives 1234 / 150 = 8, (1234 / 15) % 10 = 2
// and 1234 % 15 = 4, so "d08/s2/f04.txt".
std::string file_path(int i) {
  if (i == kFiles) return "README.md";
  char buf[64];
  std::snprintf(buf, sizeof buf, "d%02d/s%d/f%02d.txt", i / (kSubdirs * kFilesPerDir),
                (i / kFilesPerDir) % kSubdirs, i % kFilesPerDir);
  return buf;
}

// Writes the fast-import stream. Committer times strictly increase by one minute per commit, so
// the history's order by committer time is unambiguous.
class StreamWriter {
 public:
  explicit StreamWriter(FILE* out) : out_(out) {}

  // Writes 150,000 commits: an initial import of every file, then at each step either a stale
  // branch commit, a commit on main, or a commit on one of at most 8 open features, each named by
  // a slot 0 to 11, which merges into main once its count of remaining commits runs out.
  void run() {
    const int total = 150000;
    main_ = commit("refs/heads/main", 0, {}, initial_files(), "Initial import");
    main_marks_.push_back(main_);
    struct Feature {
      int slot;
      int head;
      int remaining;
      std::map<int, std::uint32_t> files;  // file index -> version last written on the branch
    };
    std::vector<Feature> features;
    std::vector<int> free_slots;
    // Pushed in descending order so that back() hands out slot 0 first.
    for (int s = 11; s >= 0; --s) free_slots.push_back(s);
    std::vector<std::pair<std::string, int>> branch_tips;  // ref name -> mark
    int stale = 0, topics = 0, tags = 0;

    while (commits_ < total) {
      // Stale branches: one commit on an old main commit, created late in the history. Their
      // lanes stay open from their tip down to their fork point, as in repositories that keep
      // many abandoned branches.
      if (commits_ > total - 24000 && rng_.chance(40)) {
        // Any commit made on main so far may serve as the fork point.
        const int base = main_marks_[rng_.below(static_cast<std::uint32_t>(main_marks_.size()))];
        char name[64];
        std::snprintf(name, sizeof name, "refs/heads/stale/%04d", stale++);
        // Written on the scratch ref and named at the end through branch_tips; the step makes no
        // other change.
        const int m = commit("refs/heads/scratch", base, {}, change_files(nullptr), "Try an idea");
        branch_tips.emplace_back(name, m);
        continue;
      }
      // A 6 percent chance per step to open a feature at main's current tip with 1 to 20 commits
      // to go.
      if (!free_slots.empty() && features.size() < 8 && rng_.chance(60)) {
        Feature f{free_slots.back(), main_, 1 + static_cast<int>(rng_.below(20)), {}};
        free_slots.pop_back();
        features.push_back(std::move(f));
      }
      // With no feature open every step goes to main; otherwise 45 percent do. Every 66th main
      // commit is tagged, up to 1000 tags.
      if (features.empty() || rng_.chance(450)) {
        main_ = commit("refs/heads/main", main_, {}, change_files(nullptr), "Work on main");
        main_marks_.push_back(main_);
        if (main_marks_.size() % 66 == 0 && tags < 1000) tag(tags++, main_);
        continue;
      }
      const std::size_t k = rng_.below(static_cast<std::uint32_t>(features.size()));
      Feature& f = features[k];
      const std::string ref = "refs/heads/wip/" + std::to_string(f.slot);
      f.head = commit(ref.c_str(), f.head, {}, change_files(&f.files), "Topic work");
      if (--f.remaining > 0) continue;
      // Merge the finished topic into main, carrying its files over.
      std::vector<std::pair<int, std::uint32_t>> carried(f.files.begin(), f.files.end());
      // fast-import starts a commit's tree from its first parent, so each file the feature touched
      // is written again at its last version to put the feature's content on main.
      main_ = commit("refs/heads/main", main_, {f.head}, carried, "Merge topic");
      main_marks_.push_back(main_);
      // Two percent of merged features keep a named topic branch, at most 150.
      if (rng_.chance(20) && topics < 150) {
        char name[64];
        std::snprintf(name, sizeof name, "refs/heads/topic/%04d", topics++);
        branch_tips.emplace_back(name, f.head);
      }
      // The slot returns to the pool, so its wip ref is reused by a later feature.
      free_slots.push_back(f.slot);
      features.erase(features.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // Named branches are written only now, each pointing at the mark recorded when it was made.
    for (const auto& [name, mark] : branch_tips) std::fprintf(out_, "reset %s\nfrom :%d\n\n", name.c_str(), mark);
    // The wip and scratch refs only carry commits while writing; they are reset here with no from
    // line.
    for (int s = 0; s < 12; ++s) std::fprintf(out_, "reset refs/heads/wip/%d\n\n", s);
    std::fprintf(out_, "reset refs/heads/scratch\n\n");
    // A tag of a blob, as some well-known repositories carry (a signing key).
    std::fprintf(out_, "blob\nmark :%d\ndata 24\n-----BEGIN KEY-----\nxyz\n\n", ++mark_);
    std::fprintf(out_, "tag signing-key\nfrom :%d\ntagger Tag Ger <tag@example.com> %lld +0000\ndata 4\nkey\n\n",
                 mark_, static_cast<long long>(time_));
    // With --done, fast-import treats a stream ending without this line as failed, so a truncated
    // stream is not accepted.
    std::fprintf(out_, "done\n");
  }

 private:
  // Indices 0 to kFiles inclusive at version 0, so the first commit holds 3001 files.
  std::vector<std::pair<int, std::uint32_t>> initial_files() {
    std::vector<std::pair<int, std::uint32_t>> files;
    for (int i = 0; i <= kFiles; ++i) files.emplace_back(i, 0);
    return files;
  }

  // Picks 1 to 3 files, 70 percent of the time in one of the first 4 folders and otherwise in any
  // of the 20. Each entry gets a fresh global version, and the same index may be drawn twice. When
  // track is given it keeps each file's latest version for the merge.
  std::vector<std::pair<int, std::uint32_t>> change_files(std::map<int, std::uint32_t>* track) {
    std::vector<std::pair<int, std::uint32_t>> files;
    const int n = 1 + static_cast<int>(rng_.below(3));
    // Folders are hot or cold, as in real trees: most changes land in a few folders.
    const int dir = rng_.chance(700) ? static_cast<int>(rng_.below(4)) : static_cast<int>(rng_.below(kDirs));
    for (int j = 0; j < n; ++j) {
      int i = dir * kSubdirs * kFilesPerDir + static_cast<int>(rng_.below(kSubdirs * kFilesPerDir));
      // Half a percent per entry.
      if (rng_.chance(5)) i = kFiles;  // the README, rarely
      const std::uint32_t v = ++version_;
      files.emplace_back(i, v);
      if (track) (*track)[i] = v;
    }
    return files;
  }

  // Twelve lines per file, where line version % 12 names the version, so two versions of a file
  // differ in at most two lines. The data length is the exact byte count, and the trailing newline
  // is the optional one fast-import allows after data.
  void blob_content(int file, std::uint32_t version) {
    char body[1024];
    int len = 0;
    for (int line = 0; line < 12; ++line) {
      if (static_cast<std::uint32_t>(line) == version % 12)
        len += std::snprintf(body + len, sizeof body - len, "line %d changed in version %u\n", line, version);
      else
        len += std::snprintf(body + len, sizeof body - len, "line %d of file %d\n", line, file);
    }
    std::fprintf(out_, "data %d\n", len);
    std::fwrite(body, 1, static_cast<std::size_t>(len), out_);
    std::fputc('\n', out_);
  }

  // Each call takes the next mark and advances committer time by 60 seconds; author time falls up
  // to a day earlier. The mail number follows the mark, not the name, and the message names the
  // first changed file, or file 0 when none. Returns the mark for later from, merge and reset
  // lines.
  int commit(const char* ref, int from, const std::vector<int>& merges,
             const std::vector<std::pair<int, std::uint32_t>>& files, const char* what) {
    static const char* const kAuthors[] = {"Ann Author", "Bo Builder", "Chen Wei", "Dana Ortiz", "Émile Faure",
                                           "Farah Khan", "Gus Grant", "Hana Sato"};
    static const char* const kZones[] = {"+0000", "-0500", "+0100", "+0530", "-0800", "+0900"};
    // Shared with the blob mark taken at the end of run.
    const int mark = ++mark_;
    ++commits_;
    time_ += 60;
    const char* name = kAuthors[rng_.below(8)];
    const char* zone = kZones[rng_.below(6)];
    const long long author_time = time_ - static_cast<long long>(rng_.below(86400));
    std::fprintf(out_, "commit %s\nmark :%d\n", ref, mark);
    std::fprintf(out_, "author %s <author%d@example.com> %lld %s\n", name, static_cast<int>(mark % 8), author_time, zone);
    std::fprintf(out_, "committer %s <author%d@example.com> %lld %s\n", name, static_cast<int>(mark % 8),
                 static_cast<long long>(time_), zone);
    char message[256];
    const int mlen = std::snprintf(message, sizeof message, "%s %d: %s\n\nChanges %zu file(s).\n", what, mark,
                                   file_path(files.empty() ? 0 : files.front().first).c_str(), files.size());
    std::fprintf(out_, "data %d\n%s", mlen, message);
    // Only the initial commit passes 0, and it is then written with no parent.
    if (from) std::fprintf(out_, "from :%d\n", from);
    for (int m : merges) std::fprintf(out_, "merge :%d\n", m);
    for (const auto& [file, version] : files) {
      std::fprintf(out_, "M 100644 inline %s\n", file_path(file).c_str());
      blob_content(file, version);
    }
    std::fputc('\n', out_);
    return mark;
  }

  // The digits come from n: 123 gives "v1.2.3", and the cap of 1000 keeps each part a single
  // digit. Even n makes an annotated tag object, odd n a plain reference.
  void tag(int n, int target) {
    char name[32];
    std::snprintf(name, sizeof name, "v%d.%d.%d", n / 100, (n / 10) % 10, n % 10);
    if (n % 2 == 0) {
      const std::string msg = std::string("Release ") + name + "\n";
      std::fprintf(out_, "tag %s\nfrom :%d\ntagger Rel Eng <rel@example.com> %lld +0000\ndata %zu\n%s\n", name, target,
                   static_cast<long long>(time_), msg.size(), msg.c_str());
    } else {
      std::fprintf(out_, "reset refs/tags/%s\nfrom :%d\n\n", name, target);
    }
  }

  FILE* out_;
  // Fixed seed; with it the whole stream is the same on every run.
  Rng rng_{20240101};
  int mark_ = 0;
  int commits_ = 0;
  int main_ = 0;
  std::uint32_t version_ = 0;
  // Committer time in seconds, the start for the first commit's 60-second steps.
  std::int64_t time_ = 1500000000;
  // Every mark written on main in order, used to pick fork points for stale branches.
  std::vector<int> main_marks_;
};

// False when the marker is missing or its first line differs; only the first line is compared.
bool is_current(const fs::path& repo, std::string_view version) {
  std::ifstream in(repo / ".git" / kMarkerName);
  std::string line;
  return in && std::getline(in, line) && line == version;
}

// HEAD is pointed at main before the import so that the repository's unborn HEAD names the branch
// fast-import writes. --active-branches=16 leaves room for main, the twelve wip refs and scratch
// at once.
void generate(const fs::path& dir) {
  fs::create_directories(dir);
  git_quiet(dir, {"init", "--quiet"});
  git_quiet(dir, {"symbolic-ref", "HEAD", "refs/heads/main"});
  Child c = spawn({"git", "-C", dir.string(), "fast-import", "--quiet", "--done", "--active-branches=16"}, true, false);
  FILE* out = fdopen(c.in, "w");
  if (!out) die("fdopen failed");
  static char buffer[1 << 20];
  // The buffer is static and only large; generate runs at most once per process through
  // generated_repository's cached value.
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  StreamWriter(out).run();
  // Closing the stream closes the pipe's write end, which gives fast-import its end of input;
  // waiting first would block.
  std::fclose(out);
  if (wait_for(c.pid) != 0) die("git fast-import failed in " + dir.string());
  // As after a clone: one pack with commits first, and packed references.
  git_quiet(dir, {"repack", "-a", "-d", "-q"});
  git_quiet(dir, {"pack-refs", "--all"});
  // fast-import writes only objects and refs, so this checks main's tree out into the work tree.
  git_quiet(dir, {"reset", "--hard", "--quiet"});
}

// The million-commit history: long, narrow and cheap to write. Most commits change nothing in the
// tree (fast-import then writes the commit alone), so the pack holds little besides commits.
class MillionWriter {
 public:
  explicit MillionWriter(FILE* out) : out_(out) {}

  // Writes 1,000,000 commits, mostly straight on main, with at most one topic open at a time, and
  // late in the run up to 300 idea branches forked from random mainline commits.
  void run() {
    constexpr int kTotal = 1000000;
    constexpr int kLongLivedTips = 300;  // branches forked from old commits, open to the end
    int main_tip = commit("refs/heads/main", 0, 0, true, "Initial import");
    std::vector<int> mainline{main_tip};
    int topic = 0, topic_left = 0, tips = 0;
    while (commits_ < kTotal) {
      // Only in the last 20,000 commits, a 2 percent chance per step.
      if (commits_ > kTotal - 20000 && tips < kLongLivedTips && rng_.chance(20)) {
        const int base = mainline[rng_.below(static_cast<std::uint32_t>(mainline.size()))];
        const int m = commit("refs/heads/scratch", base, 0, false, "Try an idea");
        std::fprintf(out_, "reset refs/heads/idea/%04d\nfrom :%d\n\n", tips++, m);
        continue;
      }
      // A 10 percent chance to open a topic when none is open; its first commit forks from main's
      // tip, and topic_left is 1 to 12.
      if (topic == 0 && rng_.chance(100)) {
        topic = commit("refs/heads/topic", main_tip, 0, rng_.chance(125), "Topic work");
        topic_left = 1 + static_cast<int>(rng_.below(12));
        continue;
      }
      // While a topic is open, half the steps go to it. A topic whose topic_left is k gets k
      // commits in all, since the step that brings the count to 0 writes the merge instead: with k
      // = 1 the next topic step merges at once.
      if (topic && rng_.chance(500)) {
        if (--topic_left > 0) {
          topic = commit("refs/heads/topic", topic, 0, rng_.chance(125), "Topic work");
          continue;
        }
        main_tip = commit("refs/heads/main", main_tip, topic, false, "Merge topic");
        topic = 0;
      } else {
        main_tip = commit("refs/heads/main", main_tip, 0, rng_.chance(125), "Work on main");
      }
      mainline.push_back(main_tip);
      // A plain tag reference at every 5,000th mainline entry, named m1, m2 and so on.
      if (mainline.size() % 5000 == 0) std::fprintf(out_, "reset refs/tags/m%zu\nfrom :%d\n\n", mainline.size() / 5000, main_tip);
    }
    std::fprintf(out_, "reset refs/heads/scratch\n\ndone\n");
  }

 private:
  // The mark equals the commit count, and time advances 30 seconds per commit. The tree changes
  // only when change is true or for the root commit, which therefore never has an empty tree.
  int commit(const char* ref, int from, int merge, bool change, const char* what) {
    static const char* const kAuthors[] = {"Ann Author", "Bo Builder", "Chen Wei", "Dana Ortiz", "Émile Faure",
                                           "Farah Khan", "Gus Grant", "Hana Sato"};
    const int mark = ++commits_;
    time_ += 30;
    const char* name = kAuthors[rng_.below(8)];
    std::fprintf(out_, "commit %s\nmark :%d\n", ref, mark);
    std::fprintf(out_, "author %s <author%d@example.com> %lld +0000\n", name, mark % 8,
                 static_cast<long long>(time_ - rng_.below(86400)));
    std::fprintf(out_, "committer %s <author%d@example.com> %lld +0000\n", name, mark % 8,
                 static_cast<long long>(time_));
    const int file = static_cast<int>(rng_.below(kFiles));
    char message[256];
    const int mlen = std::snprintf(message, sizeof message, "%s %d: %s\n\nChanges the file.\n", what, mark,
                                   file_path(file).c_str());
    std::fprintf(out_, "data %d\n%s", mlen, message);
    if (from) std::fprintf(out_, "from :%d\n", from);
    if (merge) std::fprintf(out_, "merge :%d\n", merge);
    if (change || from == 0) {
      // A few hundred files in all, so that trees stay small.
      std::fprintf(out_, "M 100644 inline %s\ndata %zu\n%d\n\n", file_path(file % 300).c_str(),
                   std::to_string(mark).size() + 1, mark);
    }
    std::fputc('\n', out_);
    return mark;
  }

  FILE* out_;
  Rng rng_{20241215};
  int commits_ = 0;
  std::int64_t time_ = 1300000000;
};

// Unlike generate, there is no repack and no checkout; only the references are packed.
void generate_million(const fs::path& dir) {
  fs::create_directories(dir);
  git_quiet(dir, {"init", "--quiet"});
  git_quiet(dir, {"symbolic-ref", "HEAD", "refs/heads/main"});
  Child c = spawn({"git", "-C", dir.string(), "fast-import", "--quiet", "--done"}, true, false);
  FILE* out = fdopen(c.in, "w");
  if (!out) die("fdopen failed");
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  MillionWriter(out).run();
  std::fclose(out);
  if (wait_for(c.pid) != 0) die("git fast-import failed in " + dir.string());
  git_quiet(dir, {"pack-refs", "--all"});
}

// Generates a repository once at /var/tmp/varnel-bench/<name> with `make`, marked with
// `version`. It is built beside its final place and renamed, so that benchmarks started at the
// same time never see a half-made repository (the loser of a race throws its copy away).
fs::path generated_once(const std::string& name, std::string_view version, const char* how_long,
                        void (*make)(const fs::path&)) {
  const fs::path root = "/var/tmp/varnel-bench";
  const fs::path repo = root / name;
  // The fast path: an existing repository whose marker matches is used as it stands.
  if (is_current(repo, version)) return repo;
  std::fprintf(stderr, "bench: generating %s (once; %s)...\n", repo.c_str(), how_long);
  // The process id keeps concurrent runs from building in the same directory.
  const fs::path work = root / (name + ".tmp-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(work, ec);
  make(work);
  // The marker is written before the rename, so the repository is already current the moment it
  // appears in place.
  std::ofstream(work / ".git" / kMarkerName) << version << "\n";
  // Another process may have placed a current copy meanwhile; then this copy is left to be removed
  // below.
  if (!is_current(repo, version)) {
    // An outdated copy is removed first, since renaming onto a nonempty directory fails.
    fs::remove_all(repo, ec);
    fs::rename(work, repo, ec);
  }
  // ec collects errors from the remove and the rename; the last check catches a race that left no
  // current copy in place.
  if (ec || !is_current(repo, version)) die("could not place the generated repository at " + repo.string());
  // After a successful rename work no longer exists and this removes nothing.
  fs::remove_all(work, ec);
  return repo;
}

}  // namespace

fs::path generated_repository() {
  // A function-local static, so the check or build happens once per process.
  static const fs::path cached = generated_once("repo", kGeneratorVersion, "about a minute", generate);
  return cached;
}

fs::path million_repository() {
  static const fs::path cached = generated_once("million", kMillionVersion, "a few minutes", generate_million);
  return cached;
}

namespace {

// What decides whether a graph copy is still current: the original's references and HEAD.
std::string refs_signature(const fs::path& repo) {
  // Any reference that moves, appears or vanishes, or any change of HEAD, yields a different
  // string.
  return git_output(repo, {"for-each-ref", "--format=%(objectname) %(refname)"}) +
         git_output(repo, {"rev-parse", "HEAD"});
}

}  // namespace

// Keeps a copy of repository()'s git directory with a commit-graph written, under a name made from
// its canonical path with each slash turned into an underscore, so /src/repo gives
// "graph_src_repo". The copy is reused while its marker equals refs_signature of the original.
fs::path graph_repository() {
  static const fs::path cached = [] {
    const fs::path original = fs::canonical(repository());
    std::string name = original.string();
    for (char& c : name)
      if (c == '/') c = '_';
    const fs::path root = "/var/tmp/varnel-bench";
    const fs::path copy = root / ("graph" + name);
    const std::string signature = refs_signature(original);
    const fs::path marker = copy / ".git" / "varnel-bench-graph";
    {
      std::ifstream in(marker);
      std::stringstream ss;
      ss << in.rdbuf();
      // A missing marker leaves the stream failed, so the copy is rebuilt; otherwise the contents
      // must match exactly.
      if (in && ss.str() == signature) return copy;
    }
    std::fprintf(stderr, "bench: writing a commit-graph into a copy of %s...\n", original.c_str());
    const fs::path work = root / ("graph.tmp-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(root);
    // The git directory only (a bare-like copy of .git under a work tree with nothing checked
    // out would look like deleted files to status; the history does not care). Objects are hard
    // links: git never rewrites an object or pack file in place.
    const fs::path git_dir = fs::exists(original / ".git") ? original / ".git" : original;
    fs::create_directories(work);
    fs::copy(git_dir, work / ".git", fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) die("cannot copy " + git_dir.string() + ": " + ec.message());
    // Written unconditionally, so a copy of a bare repository is also treated as having a work
    // tree.
    git_quiet(work, {"config", "core.bare", "false"});
    // Copies, not links, of what the graph write may touch.
    for (const char* f : {"objects/info/commit-graph", "config"}) {
      const fs::path p = work / ".git" / f;
      if (fs::exists(p)) {
        const fs::path tmp = p.string() + ".copy";
        fs::copy_file(p, tmp, ec);
        fs::rename(tmp, p, ec);
      }
    }
    // Removes any split commit-graph chain so the write starts from nothing.
    fs::remove_all(work / ".git" / "objects" / "info" / "commit-graphs", ec);
    // --reachable covers commits reachable from every reference, and --changed-paths adds the
    // changed-path Bloom filters git uses for path-limited history.
    git_quiet(work, {"commit-graph", "write", "--reachable", "--changed-paths"});
    std::ofstream(work / ".git" / "varnel-bench-graph") << signature;
    // The old copy goes first, since renaming onto a nonempty directory fails.
    fs::remove_all(copy, ec);
    fs::rename(work, copy, ec);
    if (ec) die("could not place the graph copy at " + copy.string());
    return copy;
  }();
  return cached;
}

// A nonempty VARNEL_BENCH_REPO wins and is read on every call; otherwise the generated repository,
// made once per process.
fs::path repository() {
  const char* env = std::getenv("VARNEL_BENCH_REPO");
  if (env && *env) return fs::path(env);
  return generated_repository();
}

// Paths in the generated layout: one file (index 352), one top folder and the README.
std::vector<std::string> sample_paths() { return {"d02/s3/f07.txt", "d11", "README.md"}; }

namespace {

// Reads the child's standard output to its end, handing each piece to `take`, and waits for the
// child; a failed child ends the benchmark.
template <class F>
void read_to_end(Child& c, const std::vector<std::string>& argv, F&& take) {
  // Reads in 64 KiB pieces.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n > 0) {
      take(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(c.out);
  if (wait_for(c.pid) != 0) die("failed: " + join(argv));
}

}  // namespace

// Standard error goes to /dev/null and the whole standard output is kept in memory.
std::string git_output(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = spawn(argv, false, true);
  std::string out;
  read_to_end(c, argv, [&](const char* data, std::size_t n) { out.append(data, n); });
  return out;
}

// Counts the output's bytes without keeping them and returns the count. When err is given,
// standard error goes to a mkstemp file that spawn reopens by path, and it is read back only after
// read_to_end has waited for the child; the descriptor is kept only to be closed.
std::size_t drain_program(const std::vector<std::string>& argv, std::string* err) {
  char err_path[] = "/tmp/varnel-bench-err-XXXXXX";
  const int err_fd = err ? mkstemp(err_path) : -1;
  if (err && err_fd < 0) die("cannot make a temporary file");
  Child c = spawn(argv, false, true, err ? err_path : "/dev/null");
  std::size_t total = 0;
  read_to_end(c, argv, [&](const char*, std::size_t n) { total += n; });
  if (err) {
    std::ifstream in(err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    *err = ss.str();
    close(err_fd);
    unlink(err_path);
  }
  return total;
}

// ru_maxrss is the process's high-water mark and never falls, so callers subtract an earlier
// reading to get what a step added.
double peak_memory_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports kilobytes
}

}  // namespace varnel::bench
