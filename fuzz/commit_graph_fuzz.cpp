// The commit-graph reader on arbitrary file contents: opening never crashes, and whatever the
// checks let through can be read everywhere (every position, every parent, every filter)
// without reading outside the file, whether or not its checksum matches.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/commit_graph.h"
#include "fuzz/scratch.h"

namespace {

const std::filesystem::path& objects_dir() {
  static const varnel::fuzz::Scratch scratch("graph", "info");
  return scratch.dir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = objects_dir() / "info" / "commit-graph";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto graph = varnel::CommitGraph::open_objects_dir(objects_dir().string());
  if (!graph) return 0;
  const varnel::CommitGraph::PathQuery query({"a/b", "c"});
  for (std::uint32_t pos = 0; pos < graph->size(); ++pos) {
    const varnel::Oid id = graph->id(pos);
    if (graph->find(id) && *graph->find(id) >= graph->size()) std::abort();
    (void)graph->tree(pos);
    (void)graph->time(pos);
    for (const varnel::Oid& p : graph->parents(pos)) (void)graph->find(p);
    (void)graph->may_change(pos, query);
  }
  (void)graph->verified();
  return 0;
}
