// varnel-log REPO [PATH...]: prints the history as the application loads it, one line per commit,
// so that the walk, the path limit and the lane layout can be compared with `git log` on any
// repository:
//
//   <id> <rewritten parent ids, space-separated> | <lane>; <incoming>; <passing>; <outgoing>; <width> | <refs> | <summary>
//
// Lane lists longer than 12 entries are cut with a count of the rest. The number of commits and
// the load time and the peak memory go to standard error. A parent that no row below is drawn to
// prints as "?": a parent beyond the end of the list. The walk stops at the application's first
// load, 32,768 commits, or at VARNEL_LOG_LIMIT commits when that is set (0: the whole history).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/git2.h"
#include "core/history.h"
#include "core/paths.h"

namespace {

// A list of lanes, "-" when empty, cut after 12 with a count of the rest.
void append_lanes(std::string& out, std::span<const std::uint32_t> lanes, std::size_t total) {
  if (total == 0) {
    out += '-';
    return;
  }
  for (std::size_t i = 0; i < lanes.size() && i < 12; ++i) {
    if (i) out += ',';
    out += std::to_string(lanes[i]);
  }
  if (total > 12) out += ",+" + std::to_string(total - 12);
}

void append_lanes(std::string& out, std::span<const std::uint32_t> lanes) { append_lanes(out, lanes, lanes.size()); }

// The passing lanes, from the row's runs: a row under a thousand open lanes lists twelve of them
// without spelling out the rest.
void append_passing(std::string& out, const varnel::Row& r) {
  std::uint32_t first[12];
  std::size_t listed = 0, total = 0;
  for (const varnel::LaneRun& run : r.passing_runs) {
    for (std::uint32_t k = 0; k < run.count && listed < 12; ++k) first[listed++] = run.first + k;
    total += run.count;
  }
  append_lanes(out, std::span<const std::uint32_t>(first, listed), total);
}

void append_hex(std::string& out, const varnel::Oid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[40];
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    hex[2 * i] = kDigits[id.bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[id.bytes[i] & 15];
  }
  out.append(hex, sizeof hex);
}

// The process's peak resident size: the high-water mark of its own memory map.
double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: varnel-log REPO [PATH...]\n");
    return 2;
  }
  auto repo = git2::discover(argv[1]);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().text().c_str());
    return 1;
  }
  std::optional<std::filesystem::path> workdir;
  if (const char* w = git_repository_workdir(repo->get())) workdir = std::filesystem::path(w);
  std::vector<std::filesystem::path> args(argv + 2, argv + argc);
  const Paths paths = Paths::create(workdir, args);

  std::size_t limit = history::kStep;
  if (const char* l = std::getenv("VARNEL_LOG_LIMIT"); l && *l) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(l, &end, 10);
    if (*end) {
      std::fprintf(stderr, "VARNEL_LOG_LIMIT is not a number: %s\n", l);
      return 2;
    }
    limit = n == 0 ? SIZE_MAX : static_cast<std::size_t>(n);
  }
  const auto start = std::chrono::steady_clock::now();
  auto commits = history::load(repo->get(), limit, paths);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!commits) {
    std::fprintf(stderr, "%s\n", commits.error().text().c_str());
    return 1;
  }

  // The rewritten parents are not kept in Commit; recover them from the rows: each outgoing lane
  // is awaited by the next row below whose node sits in that lane and that has an incoming edge.
  // Found from the bottom up, remembering per lane the nearest such row below.
  const auto& list = *commits;
  constexpr std::size_t kBeyond = SIZE_MAX;  // awaited beyond the listed commits
  // Row i's parents are parents[first[i] .. first[i + 1]).
  std::vector<std::size_t> first(list.size() + 1), parents;
  for (std::size_t i = 0; i < list.size(); ++i) first[i + 1] = first[i] + list[i].row.outgoing.size();
  parents.resize(first.back());
  std::vector<std::size_t> below;  // lane -> nearest row below that an edge enters there
  for (std::size_t i = list.size(); i-- > 0;) {
    const Row& r = list[i].row;
    for (std::size_t k = 0; k < r.outgoing.size(); ++k) {
      const std::uint32_t lane = r.outgoing[k];
      parents[first[i] + k] = lane < below.size() ? below[lane] : kBeyond;
    }
    if (r.has_incoming) {
      if (below.size() <= r.lane) below.resize(r.lane + 1, kBeyond);
      below[r.lane] = i;
    }
  }
  std::string out;
  out.reserve(std::size_t{1} << 21);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Commit& c = list[i];
    append_hex(out, c.id);
    for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
      const std::size_t p = parents[k];
      out += ' ';
      if (p == kBeyond)
        out += '?';
      else
        append_hex(out, list[p].id);
    }
    const Row& r = c.row;
    out += " | ";
    out += std::to_string(r.lane);
    out += "; ";
    append_lanes(out, r.incoming());
    out += "; ";
    append_passing(out, r);
    out += "; ";
    append_lanes(out, r.outgoing);
    out += "; ";
    out += std::to_string(r.width);
    out += " |";
    for (const std::string& ref : c.refs) {
      out += ' ';
      out += ref;
    }
    out += " | ";
    out += c.summary.view();
    out += '\n';
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fprintf(stderr, "%zu commits in %.1f ms, peak memory %.1f MB\n", list.size(), ms, peak_memory_mb());
  // Freeing the list and the repository one allocation at a time would only make the tool
  // slower than the process it is compared with: the system takes it all back at once.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(std::ferror(stdout) ? 1 : 0);
}
