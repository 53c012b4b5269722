// varnel-log REPO [PATH...]: prints the history as the application loads it, one line per commit,
// so that the walk, the path limit and the lane layout can be compared with `git log` on any
// repository:
//
//   <id> <rewritten parent ids, space-separated> | <lane>; <incoming>; <passing>; <outgoing>; <width> | <refs> | <summary>
//
// Lane lists longer than 12 entries are cut with a count of the rest. The number of commits and
// the load time go to standard error.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/git2.h"
#include "core/history.h"
#include "core/paths.h"

namespace {

std::string lanes_text(std::span<const std::uint32_t> lanes) {
  if (lanes.empty()) return "-";
  std::string s;
  for (std::size_t i = 0; i < lanes.size() && i < 12; ++i) s += (i ? "," : "") + std::to_string(lanes[i]);
  if (lanes.size() > 12) s += ",+" + std::to_string(lanes.size() - 12);
  return s;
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

  const auto start = std::chrono::steady_clock::now();
  auto commits = history::load(repo->get(), 32768, paths);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!commits) {
    std::fprintf(stderr, "%s\n", commits.error().text().c_str());
    return 1;
  }

  // The rewritten parents are not kept in Commit; recover them from the rows: each outgoing lane
  // is awaited by the next row below whose node sits in that lane and that has an incoming edge.
  const auto& list = *commits;
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Commit& c = list[i];
    out += c.id.hex();
    for (std::uint32_t lane : c.row.outgoing) {
      std::string parent = "?";  // awaited beyond the listed commits
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (list[j].row.lane == lane && list[j].row.has_incoming) {
          parent = list[j].id.hex();
          break;
        }
      }
      out += ' ' + parent;
    }
    const Row& r = c.row;
    std::vector<std::uint32_t> incoming(r.incoming().begin(), r.incoming().end());
    out += " | " + std::to_string(r.lane) + "; " + lanes_text(incoming) + "; " + lanes_text(r.passing()) + "; " +
           lanes_text(r.outgoing) + "; " + std::to_string(r.width) + " |";
    for (const std::string& ref : c.refs) out += ' ' + ref;
    out += " | " + c.summary + '\n';
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fprintf(stderr, "%zu commits in %.1f ms\n", list.size(), ms);
  return 0;
}
