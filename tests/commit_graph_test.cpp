// The commit-graph reader and its changed-path filters, checked against what git wrote and what
// git says about the same commits; and the history, which must not change by a byte whether a
// graph (whole, stale, damaged or foreign) is there or not.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/commit_graph.h"
#include "core/git2.h"
#include "core/history.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::lines;
using testing::TestRepo;
using Ids = std::vector<std::string>;

// A history made with fast-import: a main line whose commits touch files in nested folders
// (one with non-ASCII names, which version 1 filters hash differently), a topic merged back,
// an octopus merge (its third parent sits in the graph's extra-edge list), and a commit that
// changes nothing.
void build_history(TestRepo& r, int commits) {
  const char* files[] = {"a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "c/four.txt", "top.txt",
                         "\xc3\xa9t\xc3\xa9/\xc3\xbc.txt", "c/d/five.txt", "zed"};
  std::string s;
  int mark = 0, time = 1700000000;
  auto commit = [&](const std::string& ref, int from, std::vector<int> merges, const std::string& body) {
    ++mark;
    time += 60;
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    s += "author Ann <a@example.com> " + std::to_string(time - 30) + " +0100\n";
    s += "committer Ann <a@example.com> " + std::to_string(time) + " +0100\n";
    const std::string msg = "change " + std::to_string(mark) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (from) s += "from :" + std::to_string(from) + "\n";
    for (int m : merges) s += "merge :" + std::to_string(m) + "\n";
    s += body + "\n";
    return mark;
  };
  auto modify = [&](int file, int version) {
    const std::string content = std::string(files[file]) + " v" + std::to_string(version) + "\n";
    return "M 100644 inline " + std::string(files[file]) + "\ndata " + std::to_string(content.size()) + "\n" +
           content + "\n";
  };
  std::string all;
  for (int f = 0; f < 8; ++f) all += modify(f, 0);
  int main_tip = commit("refs/heads/main", 0, {}, all);
  int side_tip = 0, other_tip = 0;
  for (int i = 1; i < commits; ++i) {
    const int f = (i * 5) % 8, g = (i * 3 + 1) % 8;
    if (i % 9 == 4) {
      side_tip = commit("refs/heads/side", main_tip, {}, modify(f, i));
      other_tip = commit("refs/heads/other", main_tip, {}, modify(g, i));
    } else if (i % 9 == 6 && side_tip) {
      main_tip = commit("refs/heads/main", main_tip, {side_tip, other_tip}, modify(g, i));
      side_tip = other_tip = 0;
    } else if (i % 11 == 7) {
      main_tip = commit("refs/heads/main", main_tip, {}, "");  // no change at all
    } else {
      main_tip = commit("refs/heads/main", main_tip, {}, modify(f, i) + (i % 2 ? modify(g, i) : ""));
    }
  }
  s += "done\n";
  r.git({"fast-import", "--quiet", "--done"}, s);
  r.git({"tag", "-a", "-m", "t", "v1", "main~3"});
}

git2::RepositoryPtr open(const TestRepo& r) {
  auto repo = git2::discover(r.dir());
  EXPECT_TRUE(repo.ok());
  return repo.ok() ? std::move(*repo) : nullptr;
}

fs::path objects(const TestRepo& r) { return r.dir() / ".git" / "objects"; }

// The whole history as loaded, every field of every row, one line per commit.
Ids rendered(const TestRepo& r, const Paths& paths = {}) {
  auto repo = open(r);
  auto commits = history::load(repo.get(), 32768, paths);
  EXPECT_TRUE(commits.ok()) << (commits.ok() ? "" : commits.error().text());
  Ids out;
  if (!commits) return out;
  for (const Commit& c : *commits) {
    std::string line = c.id.hex() + "|" + c.summary + "|" + c.author + "|" + c.date + "|";
    for (const auto& ref : c.refs) line += ref + ",";
    line += "|" + std::to_string(c.row.lane) + ";" + std::to_string(c.row.width) + ";";
    for (auto l : c.row.outgoing) line += std::to_string(l) + ",";
    for (auto l : c.row.passing()) line += std::to_string(l) + ",";
    out.push_back(line);
  }
  return out;
}

void remove_graphs(const TestRepo& r) {
  std::error_code ec;
  fs::remove(objects(r) / "info" / "commit-graph", ec);
  fs::remove_all(objects(r) / "info" / "commit-graphs", ec);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Rewrites the trailing checksum, so that a change inside the file is caught by the checks that
// look at its content, not by the checksum.
std::string with_checksum(std::string bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size() - 20, md, &len, EVP_sha1(), nullptr);
  bytes.replace(bytes.size() - 20, 20, reinterpret_cast<const char*>(md), 20);
  return bytes;
}

TEST(CommitGraph, ReadsWhatGitWrote) {
  TestRepo r;
  build_history(r, 40);
  r.git({"commit-graph", "write", "--reachable"});
  auto graph = CommitGraph::open_objects_dir(objects(r).string());
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->verified());
  const Ids expected = lines(r.git({"log", "--all", "--format=%H|%P|%T|%ct"}));
  EXPECT_EQ(graph->size(), expected.size());
  for (const std::string& line : expected) {
    const Oid id = *Oid::parse(line.substr(0, 40));
    auto pos = graph->find(id);
    ASSERT_TRUE(pos) << line;
    EXPECT_EQ(graph->id(*pos), id);
    std::string parents;
    for (const Oid& p : graph->parents(*pos)) parents += (parents.empty() ? "" : " ") + p.hex();
    EXPECT_EQ(id.hex() + "|" + parents + "|" + graph->tree(*pos).hex() + "|" + std::to_string(graph->time(*pos)), line);
  }
  EXPECT_FALSE(graph->find(*Oid::parse(r.git({"rev-parse", "main^{tree}"}).substr(0, 40))));
}

TEST(CommitGraph, SplitChainOfLayers) {
  TestRepo r;
  build_history(r, 20);
  r.git({"commit-graph", "write", "--reachable", "--split=no-merge"});
  r.commit_files("later one", {{"later.txt", "1\n"}});
  r.git({"merge", "--quiet", "--no-ff", "-m", "merge side", "side"});
  r.git({"commit-graph", "write", "--reachable", "--split=no-merge"});
  auto graph = CommitGraph::open_objects_dir(objects(r).string());
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->layers(), 2u);
  for (const std::string& line : lines(r.git({"log", "--all", "--format=%H|%P"}))) {
    auto pos = graph->find(*Oid::parse(line.substr(0, 40)));
    ASSERT_TRUE(pos) << line;
    std::string parents;
    for (const Oid& p : graph->parents(*pos)) parents += (parents.empty() ? "" : " ") + p.hex();
    EXPECT_EQ(line.substr(41), parents);
  }
  const Ids with = rendered(r);
  remove_graphs(r);
  EXPECT_EQ(with, rendered(r));
}

// A walk through the graph long enough for its texts to be decoded on two threads: every row,
// texts included, equals the walk from the objects and git's own list.
TEST(CommitGraph, LongWalkGivesTheSameRowsAsTheObjects) {
  TestRepo r;
  build_history(r, 3000);
  r.git({"commit-graph", "write", "--reachable"});
  // Without a path limit, a pack this large is read ahead in its own order instead of walking
  // the graph; with one, the walk takes every commit's parents from the graph.
  const Paths limit = Paths::from_list({"a/b"});
  const Ids with = rendered(r), limited_with = rendered(r, limit);
  Ids texts;
  for (const auto& l : with) texts.push_back(l.substr(0, l.find("|", l.find("|", l.find("|") + 1) + 1)));
  EXPECT_EQ(texts, lines(r.git({"log", "--all", "--format=%H|%s|%an"})));
  EXPECT_GT(limited_with.size(), 100u);
  EXPECT_LT(limited_with.size(), with.size());
  remove_graphs(r);
  EXPECT_EQ(with, rendered(r));
  EXPECT_EQ(limited_with, rendered(r, limit));
}

// Every way a graph can be wrong: the history must equal git's and the one without a graph.
TEST(CommitGraph, DoubtfulGraphsNeverChangeTheHistory) {
  TestRepo other;
  build_history(other, 12);
  other.git({"commit-graph", "write", "--reachable"});

  struct Case {
    const char* name;
    bool rejected;  // whether the reader must refuse the file outright
    std::function<void(TestRepo&, const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"stale: commits made after it was written", false,
       [](TestRepo& r, const fs::path&) {
         r.commit_files("after the graph", {{"a/one.txt", "new\n"}});
         r.git({"switch", "--quiet", "side"});
         r.commit_files("side after the graph", {{"c/four.txt", "new\n"}});
       }},
      {"truncated", true, [](TestRepo&, const fs::path& f) { write_bytes(f, read_bytes(f).substr(0, 900)); }},
      {"a byte changed", true,
       [](TestRepo&, const fs::path& f) {
         std::string b = read_bytes(f);
         b[b.size() / 2] ^= 0x10;
         write_bytes(f, b);
       }},
      {"another object format", true,
       [](TestRepo&, const fs::path& f) {
         std::string b = read_bytes(f);
         b[5] = 2;
         write_bytes(f, with_checksum(b));
       }},
      {"a parent beyond the graph", true,
       [](TestRepo& r, const fs::path& f) {
         // The first commit data entry's first parent, pointed past the last commit.
         std::string b = read_bytes(f);
         const std::size_t chunks = static_cast<unsigned char>(b[6]);
         for (std::size_t i = 0; i < chunks; ++i) {
           const std::size_t e = 8 + i * 12;
           if (b.compare(e, 4, "CDAT") != 0) continue;
           std::size_t off = 0;
           for (int k = 0; k < 8; ++k) off = off << 8 | static_cast<unsigned char>(b[e + 4 + k]);
           const std::size_t count = lines(r.git({"-c", "core.commitGraph=false", "rev-list", "--all"})).size();
           // Find an entry with a parent and redirect it.
           for (std::size_t c = 0; c < count; ++c) {
             const std::size_t p = off + c * 36 + 20;
             if (static_cast<unsigned char>(b[p]) == 0x70) continue;
             b[p] = 0;
             b[p + 1] = 0;
             b[p + 2] = 0x7f;
             b[p + 3] = 0x00;
             break;
           }
         }
         write_bytes(f, with_checksum(b));
       }},
      {"a commit time changed, checksum left as it was", true,
       [](TestRepo&, const fs::path& f) {
         // Only the checksum can tell: every position and id is still in order.
         std::string b = read_bytes(f);
         const std::size_t chunks = static_cast<unsigned char>(b[6]);
         for (std::size_t i = 0; i < chunks; ++i) {
           const std::size_t e = 8 + i * 12;
           if (b.compare(e, 4, "CDAT") != 0) continue;
           std::size_t off = 0;
           for (int k = 0; k < 8; ++k) off = off << 8 | static_cast<unsigned char>(b[e + 4 + k]);
           for (std::size_t c = 0; c < 5; ++c) b[off + c * 36 + 33] ^= 0x7f;  // moves them by days
         }
         write_bytes(f, b);
       }},
      {"from another repository", false,
       [&other](TestRepo&, const fs::path& f) { write_bytes(f, read_bytes(objects(other) / "info" / "commit-graph")); }},
      {"the fan-out disagrees with the ids", true,
       [](TestRepo&, const fs::path& f) {
         std::string b = read_bytes(f);
         // OIDF follows the chunk table; bump the count of ids starting with 0x00.
         const std::size_t table = 8 + (static_cast<unsigned char>(b[6]) + 1) * 12;
         b[table + 3] = static_cast<char>(b[table + 3] + 1);
         write_bytes(f, with_checksum(b));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo r;
    build_history(r, 30);
    r.git({"commit-graph", "write", "--reachable"});
    const fs::path file = objects(r) / "info" / "commit-graph";
    c.spoil(r, file);
    auto graph = CommitGraph::open_objects_dir(objects(r).string());
    EXPECT_EQ(!graph || !graph->verified(), c.rejected);
    graph.reset();
    const Ids with = rendered(r);
    EXPECT_EQ(with.size(), lines(r.git({"-c", "core.commitGraph=false", "rev-list", "--all"})).size());
    Ids ids;
    for (const auto& l : with) ids.push_back(l.substr(0, 40));
    // git refuses some of these graphs outright; without one it answers for all of them.
    EXPECT_EQ(ids, lines(r.git({"-c", "core.commitGraph=false", "log", "--all", "--date-order", "--format=%H"})));
    fs::remove(file);
    EXPECT_EQ(with, rendered(r));
  }
}

TEST(CommitGraph, NotUsedWhereGitIgnoresIt) {
  const std::vector<std::pair<const char*, std::function<void(TestRepo&)>>> cases = {
      {"grafts", [](TestRepo& r) { r.write(".git/info/grafts", r.git({"rev-parse", "main"})); }},
      {"replace references",
       [](TestRepo& r) { r.git({"replace", "--graft", "main~1"}); }},
      {"core.commitGraph off", [](TestRepo& r) { r.git({"config", "core.commitGraph", "false"}); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    TestRepo r;
    build_history(r, 6);
    r.git({"commit-graph", "write", "--reachable"});
    ASSERT_TRUE(CommitGraph::open(open(r).get()));
    setup(r);
    EXPECT_FALSE(CommitGraph::open(open(r).get()));
  }
  // A shallow clone, whose graph would name parents the clone does not have.
  TestRepo source;
  build_history(source, 6);
  TestRepo clone;
  clone.git({"fetch", "--quiet", "--depth=2", "file://" + source.dir().string(), "main:refs/heads/copy"});
  clone.git({"commit-graph", "write", "--reachable"});
  EXPECT_FALSE(CommitGraph::open(open(clone).get()));
}

TEST(CommitGraph, Murmur3) {
  // Published murmur3 32-bit values, and the sign-extension of version 1 on high bytes.
  EXPECT_EQ(CommitGraph::murmur3(0, "", 2), 0u);
  EXPECT_EQ(CommitGraph::murmur3(1, "", 2), 0x514E28B7u);
  EXPECT_EQ(CommitGraph::murmur3(0x9747b28c, "Hello, world!", 2), 0x24884CBAu);
  EXPECT_EQ(CommitGraph::murmur3(0x9747b28c, "The quick brown fox jumps over the lazy dog", 2), 0x2FA826CDu);
  EXPECT_EQ(CommitGraph::murmur3(0x9747b28c, "Hello, world!", 1), CommitGraph::murmur3(0x9747b28c, "Hello, world!", 2));
  EXPECT_NE(CommitGraph::murmur3(0, "\xc3\xa9", 1), CommitGraph::murmur3(0, "\xc3\xa9", 2));
}

TEST(CommitGraph, FiltersAgreeWithGitsChangedPaths) {
  TestRepo r;
  build_history(r, 60);
  r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
  auto graph = CommitGraph::open_objects_dir(objects(r).string());
  ASSERT_TRUE(graph);
  ASSERT_TRUE(graph->has_filters());

  // What each commit changed against its first parent (a root: everything), from git.
  std::map<std::string, std::set<std::string>> changed;
  std::string current;
  for (const std::string& line : lines(r.git({"-c", "core.quotepath=false", "log", "--all", "--diff-merges=first-parent",
                                             "--no-renames", "--format=>%H", "--name-only"}))) {
    if (line[0] == '>') {
      current = line.substr(1, 40);
      changed[current];
    } else {
      changed[current].insert(line);
    }
  }
  ASSERT_GT(changed.size(), 30u);
  const Ids limits = {"a", "a/b", "a/b/c/three.txt", "c/four.txt", "\xc3\xa9t\xc3\xa9", "zed", "missing/file", "to"};
  for (const std::string& limit : limits) {
    SCOPED_TRACE(limit);
    const CommitGraph::PathQuery query({limit});
    std::size_t ruled_out = 0;
    for (const auto& [id, paths] : changed) {
      bool touched = false;
      for (const auto& p : paths) touched |= p == limit || p.starts_with(limit + "/");
      const bool may = graph->may_change(*graph->find(*Oid::parse(id)), query);
      if (touched) {
        EXPECT_TRUE(may) << id;  // a filter never hides a change
      }
      ruled_out += !may;
    }
    // With 10 bits per path a filter rarely lets an untouched path through.
    EXPECT_GT(ruled_out, changed.size() / 2);
  }
}

TEST(CommitGraph, PathLimitsEqualWithAndWithoutFilters) {
  TestRepo r;
  build_history(r, 60);
  const std::vector<Ids> limits = {{"a"}, {"a/b/c/three.txt"}, {"c/four.txt", "zed", "top.txt"},
                                   {"\xc3\xa9t\xc3\xa9/\xc3\xbc.txt"}, {"missing"}};
  std::vector<Ids> without;
  for (const Ids& l : limits) without.push_back(rendered(r, Paths::from_list(l)));
  r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
  ASSERT_TRUE(CommitGraph::open(open(r).get())->has_filters());
  for (std::size_t i = 0; i < limits.size(); ++i) {
    SCOPED_TRACE(limits[i].front());
    EXPECT_EQ(rendered(r, Paths::from_list(limits[i])), without[i]);
    if (limits[i].front() != "missing") {
      EXPECT_FALSE(without[i].empty());
    }
  }
}

}  // namespace
}  // namespace varnel
