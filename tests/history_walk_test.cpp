// The history walked in steps: any steps give the rows of one walk of everything (git log
// --date-order is the oracle for the order, the kept commits and the rewritten parents every row
// is laid out from), a stopped walk gives what load() with that limit gives, and cancelling loses
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/git2.h"
#include "core/history.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::chomp;
using testing::lines;
using testing::TestRepo;
using Ids = std::vector<std::string>;

// A branchy history made with fast-import: a main line, topic branches that live for a while
// and are merged back (some never), tips forked from old commits, commits whose committer time is
// older than their parent's (clock skew), commits that change nothing, and tags. Files change
// in two folders and at the top, so path limits keep some commits and rewrite parents across
// the others. Deterministic for a given size.
void build_history(TestRepo& r, int commits) {
  const char* files[] = {"src/a.txt", "src/deep/b.txt", "doc/readme", "top.txt"};
  std::uint64_t rng = 12345;
  auto roll = [&](std::uint64_t n) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rng >> 33) % n;
  };
  std::string s;
  int mark = 0;
  // Older than the test repositories' own commits, which some tests add on top.
  long long time = 1600000000;
  auto commit = [&](const std::string& ref, int from, int merge, bool change) {
    ++mark;
    time += 60;
    const long long when = roll(25) == 0 ? time - 5000 : time;  // now and then, skew
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    s += "author Ann <a@example.com> " + std::to_string(when - 30) + " +0100\n";
    s += "committer Ann <a@example.com> " + std::to_string(when) + " +0100\n";
    const std::string msg = "change " + std::to_string(mark) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (from) s += "from :" + std::to_string(from) + "\n";
    if (merge) s += "merge :" + std::to_string(merge) + "\n";
    if (change) {
      const char* f = files[roll(4)];
      const std::string content = std::string(f) + " " + std::to_string(mark) + "\n";
      s += "M 100644 inline " + std::string(f) + "\ndata " + std::to_string(content.size()) + "\n" + content;
    }
    s += "\n";
    return mark;
  };
  std::vector<int> mainline{commit("refs/heads/main", 0, 0, true)};
  std::vector<std::pair<std::string, int>> topics;  // open branches: ref, tip
  int branches = 0;
  for (int i = 1; mark < commits; ++i) {
    const auto pick = roll(100);
    if (pick < 8 && topics.size() < 6) {
      // A new topic, sometimes forked from an old commit (its lane stays open a long way down).
      const int base = roll(3) == 0 ? mainline[roll(mainline.size())] : mainline.back();
      const std::string ref = "refs/heads/topic" + std::to_string(branches++);
      topics.emplace_back(ref, commit(ref, base, 0, true));
    } else if (pick < 14 && !topics.empty()) {
      const std::size_t k = roll(topics.size());
      if (roll(4) != 0) mainline.push_back(commit("refs/heads/main", mainline.back(), topics[k].second, roll(3) == 0));
      topics.erase(topics.begin() + static_cast<std::ptrdiff_t>(k));  // merged, or left behind as a branch
    } else if (pick < 50 && !topics.empty()) {
      auto& [ref, tip] = topics[roll(topics.size())];
      tip = commit(ref, tip, 0, roll(5) != 0);
    } else {
      mainline.push_back(commit("refs/heads/main", mainline.back(), 0, roll(5) != 0));
    }
    if (i % 97 == 0) s += "reset refs/tags/t" + std::to_string(i) + "\nfrom :" + std::to_string(mark) + "\n\n";
  }
  s += "done\n";
  r.git({"fast-import", "--quiet", "--done"}, s);
}

git2::RepositoryPtr open(const TestRepo& r) {
  auto repo = git2::discover(r.dir());
  EXPECT_TRUE(repo.ok());
  return repo.ok() ? std::move(*repo) : nullptr;
}

std::string render(const Commit& c) {
  std::string s = c.id.hex() + "|" + c.summary + "|" + c.author + "|" + c.date + "|";
  for (const auto& r : c.refs) s += r + ",";
  s += "|" + std::to_string(c.row.lane) + (c.row.has_incoming ? "i" : "") + ";";
  for (const LaneRun& run : c.row.passing_runs) s += std::to_string(run.first) + "+" + std::to_string(run.count) + ",";
  s += ";";
  for (auto l : c.row.outgoing) s += std::to_string(l) + ",";
  return s + ";" + std::to_string(c.row.width);
}

Ids render(const std::vector<Commit>& commits) {
  Ids out;
  for (const Commit& c : commits) out.push_back(render(c));
  return out;
}

Ids ids_of(const std::vector<Commit>& commits) {
  Ids out;
  for (const Commit& c : commits) out.push_back(c.id.hex());
  return out;
}

std::vector<Commit> load_all(git_repository* repo, std::size_t limit, const Paths& paths, bool* cut = nullptr) {
  bool was_cut = false;
  auto loaded = history::load(repo, limit, paths, was_cut);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().text());
  if (cut) *cut = was_cut;
  return loaded.ok() ? std::move(*loaded) : std::vector<Commit>{};
}

std::unique_ptr<history::Walk> start(git_repository* repo, const Paths& paths,
                                     const std::atomic<bool>* cancel = nullptr) {
  auto walk = history::Walk::start(repo, paths, cancel);
  EXPECT_TRUE(walk.ok()) << (walk.ok() ? "" : walk.error().text());
  return walk.ok() ? std::move(*walk) : nullptr;
}

// Walks everything in steps of `rows` rows and gives the concatenated rows.
std::vector<Commit> walk_in_steps(git_repository* repo, const Paths& paths, std::size_t rows) {
  auto walk = start(repo, paths);
  std::vector<Commit> all;
  if (!walk) return all;
  for (int guard = 0; !walk->done() && guard < 100000; ++guard) {
    const std::size_t before = all.size();
    auto st = walk->next(all, rows);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    if (!st) break;
    EXPECT_LE(all.size() - before, rows);
    // A step that is not the last gives exactly what was asked for.
    if (!walk->done()) {
      EXPECT_EQ(all.size() - before, rows);
    }
  }
  EXPECT_TRUE(walk->done());
  EXPECT_EQ(walk->given(), all.size());
  auto tail = walk->tail();
  EXPECT_TRUE(tail.ok() && tail->empty());
  return all;
}

// git log --all --date-order's commits and (rewritten, with paths) parents.
history::Pairs git_pairs(TestRepo& r, const Paths& paths = {}) {
  std::vector<std::string> args{"log", "--all", "--date-order", "--parents", "--format=%H %P", "--"};
  args.insert(args.end(), paths.list().begin(), paths.list().end());
  history::Pairs pairs;
  for (const std::string& line : lines(r.git(args))) {
    std::istringstream in(line);
    std::string id, p;
    in >> id;
    std::vector<Oid> parents;
    while (in >> p) parents.push_back(*Oid::parse(p));
    pairs.emplace_back(*Oid::parse(id), parents);
  }
  return pairs;
}

// What git lays out: the rows of git's order and parents.
std::vector<Row> git_rows(TestRepo& r, const Paths& paths = {}) { return layout(git_pairs(r, paths)); }

Ids ids_of(const history::Pairs& pairs) {
  Ids out;
  for (const auto& [id, parents] : pairs) out.push_back(id.hex());
  return out;
}

// The list and its rows equal git's: ids, order, and every row (which is drawn from the parents).
void expect_gits(TestRepo& r, const Paths& paths, const std::vector<Commit>& list, const std::string& what) {
  const history::Pairs pairs = git_pairs(r, paths);
  ASSERT_EQ(ids_of(list), ids_of(pairs)) << what;
  const std::vector<Row> rows = layout(pairs);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(list[i].row, rows[i]) << what << ", row " << i;
}

// Each row's parents as the rows draw them (what varnel-log prints): the row below whose node
// an outgoing edge enters, "?" when none does.
std::vector<Ids> drawn_parents(const std::vector<Commit>& list) {
  std::vector<Ids> out(list.size());
  std::vector<std::size_t> below;  // lane -> nearest row below that an edge enters there
  for (std::size_t i = list.size(); i-- > 0;) {
    const Row& r = list[i].row;
    for (const std::uint32_t lane : r.outgoing)
      out[i].push_back(lane < below.size() && below[lane] != SIZE_MAX ? list[below[lane]].id.hex() : "?");
    if (r.has_incoming) {
      if (below.size() <= r.lane) below.resize(r.lane + 1, SIZE_MAX);
      below[r.lane] = i;
    }
  }
  return out;
}

TEST(HistoryWalk, StepsOfAnySizeGiveTheWholeHistory) {
  TestRepo r;
  build_history(r, 600);
  const Paths limits[] = {Paths(), Paths::from_list({"src"}), Paths::from_list({"doc/readme", "top.txt"})};
  for (bool graph : {false, true}) {
    if (graph) r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    auto repo = open(r);
    for (const Paths& paths : limits) {
      const std::string what = (graph ? "graph, " : "objects, ") + (paths.empty() ? "no limit" : paths.list().front());
      const std::vector<Commit> whole = load_all(repo.get(), SIZE_MAX, paths);
      expect_gits(r, paths, whole, what);
      if (!paths.empty()) {
        EXPECT_GT(whole.size(), 20u) << what;
        EXPECT_LT(whole.size(), 600u) << what;
      }
      for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100}, SIZE_MAX})
        EXPECT_EQ(render(walk_in_steps(repo.get(), paths, step)), render(whole)) << what << ", steps of " << step;
    }
  }
}

TEST(HistoryWalk, AStoppedWalkGivesTheLoadOfItsLimitAndGoesOnAsOneLongerWalk) {
  TestRepo r;
  build_history(r, 400);
  auto repo = open(r);
  for (const Paths& paths : {Paths(), Paths::from_list({"src/deep"}), Paths::from_list({"top.txt", "src"})}) {
    const std::string what = paths.empty() ? "no limit" : paths.list().front();
    const Ids everything = render(load_all(repo.get(), SIZE_MAX, paths));
    auto walk = start(repo.get(), paths);
    ASSERT_TRUE(walk);
    std::vector<Commit> given;
    for (std::size_t until : {std::size_t{1}, std::size_t{90}, std::size_t{91}, std::size_t{250}, std::size_t{400}}) {
      ASSERT_TRUE(walk->next(given, SIZE_MAX, until).ok()) << what;
      EXPECT_EQ(walk->walked(), until) << what;
      // What is given is final: the start of the whole history's rows, never changed later.
      ASSERT_LE(given.size(), everything.size()) << what;
      EXPECT_EQ(render(given), Ids(everything.begin(), everything.begin() + given.size())) << what << ", " << until;
      // With the tail, the list that load() gives for this limit.
      auto tail = walk->tail();
      ASSERT_TRUE(tail.ok()) << what;
      std::vector<Commit> shown = given;
      shown.insert(shown.end(), tail->begin(), tail->end());
      bool cut = false;
      EXPECT_EQ(render(shown), render(load_all(repo.get(), until, paths, &cut))) << what << ", " << until;
      EXPECT_EQ(walk->done(), !cut) << what << ", " << until;
    }
    EXPECT_TRUE(walk->done()) << what;
    EXPECT_EQ(render(given), everything) << what;
  }
}

TEST(HistoryWalk, CancellingStopsTheWalkAndLosesNothing) {
  TestRepo r;
  build_history(r, 3000);
  auto repo = open(r);
  const Ids everything = render(load_all(repo.get(), SIZE_MAX, {}));
  std::atomic<bool> cancel{false};
  auto walk = start(repo.get(), {}, &cancel);
  ASSERT_TRUE(walk);
  std::vector<Commit> given;
  ASSERT_TRUE(walk->next(given, 10).ok());
  ASSERT_EQ(given.size(), 10u);

  // Set before a step: the step does nothing at all.
  cancel = true;
  EXPECT_TRUE(walk->cancelled());
  const std::size_t walked = walk->walked();
  ASSERT_TRUE(walk->next(given, 100).ok());
  EXPECT_EQ(given.size(), 10u);
  EXPECT_EQ(walk->walked(), walked);
  auto tail = walk->tail();
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->empty());

  // Set from another thread during a long step: whatever the step gave is final.
  cancel = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  const auto st = walk->next(given, SIZE_MAX);
  canceller.join();
  ASSERT_TRUE(st.ok());
  ASSERT_LE(given.size(), everything.size());
  EXPECT_EQ(render(given), Ids(everything.begin(), everything.begin() + given.size()));

  // Going on afterwards completes the same history.
  cancel = false;
  while (!walk->done()) ASSERT_TRUE(walk->next(given, 1000).ok());
  EXPECT_EQ(render(given), everything);
}

// Commits stored as deltas in the repository's packs (git verify-pack's view).
int commit_deltas(TestRepo& r) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(r.dir() / ".git/objects/pack")) {
    if (e.path().extension() != ".idx") continue;
    for (const std::string& line : lines(r.git({"verify-pack", "-v", e.path().string()}))) {
      // "<id> commit <size> <size-in-pack> <offset> <depth> <base-id>" for a delta.
      if (line.find(" commit ") == std::string::npos) continue;
      int fields = 0;
      for (std::size_t p = 0; p != std::string::npos; p = line.find(' ', p + 1)) ++fields;
      n += fields == 7;
    }
  }
  return n;
}

// The commits of a large pack are read ahead on a second thread in the order the pack stores
// them. Whatever that order and whatever else the repository holds, the walk gives git's history:
// fast-import's order (the oldest first); git's own order after a repack, with commits stored as
// deltas and tags of a blob and a tree among the tagged tips that git writes before the other
// commits; newer commits in a second pack and loose.
TEST(HistoryWalk, CommitsReadAheadFromAPackGiveGitsHistory) {
  TestRepo r;
  build_history(r, 5000);
  r.git({"tag", "blob-tag", "main:top.txt"});
  r.git({"tag", "-a", "-m", "a tree", "tree-tag", "main^{tree}"});
  auto check = [&](const std::string& what, bool limited) {
    auto repo = open(r);
    const std::vector<Commit> whole = load_all(repo.get(), SIZE_MAX, {});
    expect_gits(r, {}, whole, what);
    // In steps, the scan rests between them and goes on where it stopped.
    EXPECT_EQ(render(walk_in_steps(repo.get(), {}, 700)), render(whole)) << what;
    if (limited) {
      const Paths paths = Paths::from_list({"src/deep"});
      expect_gits(r, paths, load_all(repo.get(), SIZE_MAX, paths), what + ", src/deep");
    }
  };
  check("fast-import's order", false);

  // Commits with long messages that differ a little: repacking stores some as deltas.
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "A long message that repeats itself, line " + std::to_string(i) + ".\n";
  r.git({"reset", "--hard", "--quiet"});
  for (int i = 0; i < 30; ++i) r.commit_files("notes " + std::to_string(i) + "\n\n" + long_text, {{"notes.txt", std::to_string(i)}});
  r.git({"repack", "-adf", "--window=250", "--depth=50"});
  ASSERT_GT(commit_deltas(r), 0);
  check("git's order", true);

  // Newer commits packed on their own, and newer still loose.
  for (int i = 0; i < 20; ++i) r.commit_files("packed " + std::to_string(i), {{"top.txt", std::to_string(i)}});
  r.git({"repack", "-d"});
  for (int i = 0; i < 5; ++i) r.commit_files("loose " + std::to_string(i), {{"top.txt", "l" + std::to_string(i)}});
  check("several packs", false);
}

TEST(HistoryWalk, SeventyThousandCommitsInThreeSteps) {
  // Beyond one load's 32,768: three steps of a longer history lay out as one layout does.
  TestRepo r;
  build_history(r, 70000);
  auto repo = open(r);
  const std::vector<Row> rows = git_rows(r);
  ASSERT_EQ(rows.size(), 70000u);
  auto walk = start(repo.get(), {});
  ASSERT_TRUE(walk);
  std::vector<Commit> given;
  for (std::size_t until : {history::kStep, 2 * history::kStep, std::size_t{70000}}) {
    ASSERT_TRUE(walk->next(given, SIZE_MAX, until).ok());
    // Rows wait until no child of theirs can be found any more: a step gives nearly all it walked.
    EXPECT_LE(given.size(), until);
    EXPECT_GE(given.size(), until - 2048);
  }
  EXPECT_TRUE(walk->done());
  EXPECT_EQ(given.size(), 70000u);
  const Ids git_ids = ids_of(git_pairs(r));
  ASSERT_EQ(given.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(given[i].id.hex(), git_ids[i]) << i;
    ASSERT_EQ(given[i].row, rows[i]) << i;
  }
}

// One commit of a hand-made history: its branch, committer time, parents (earlier entries, by
// position) and the files it writes (a merge starts from its first parent's files).
struct Made {
  std::string branch;
  long long time;
  std::vector<int> parents;
  std::vector<std::pair<std::string, std::string>> files;
};

// Imports the commits in order with fast-import; commit i gets mark i + 1.
void import(TestRepo& r, const std::vector<Made>& commits) {
  std::string s;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const Made& c = commits[i];
    s += "commit refs/heads/" + c.branch + "\nmark :" + std::to_string(i + 1) + "\n";
    s += "author Ann <a@example.com> " + std::to_string(c.time) + " +0000\n";
    s += "committer Ann <a@example.com> " + std::to_string(c.time) + " +0000\n";
    const std::string msg = "c" + std::to_string(i) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    for (std::size_t k = 0; k < c.parents.size(); ++k)
      s += (k == 0 ? "from :" : "merge :") + std::to_string(c.parents[k] + 1) + "\n";
    if (c.parents.empty() && i > 0) s += "deleteall\n";
    for (const auto& [path, content] : c.files)
      s += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    s += "\n";
  }
  r.git({"fast-import", "--quiet"}, s);
}

constexpr long long kT = 1700000000;
constexpr long long kYear = 365LL * 24 * 3600;

// The shapes real histories have where committer time alone lists a parent above its child.
struct Shape {
  const char* name;
  std::vector<Made> commits;
};

std::vector<Shape> shapes() {
  using F = std::vector<std::pair<std::string, std::string>>;
  return {
      {"a merge and both parents in one second",
       {{"main", kT, {}, F{{"f1", "0"}, {"f2", "0"}}},
        {"side", kT + 1, {0}, F{{"f1", "side"}}},
        {"main", kT + 1, {0}, F{{"f2", "main"}}},
        {"main", kT + 1, {2, 1}, F{}},
        {"main", kT + 1, {3}, F{{"f1", "after"}}},
        {"other", kT + 1, {1}, F{{"f2", "other"}}}}},
      {"octopus merges",
       {{"main", kT, {}, F{{"f1", "0"}}},
        {"a", kT + 5, {0}, F{{"f1", "a"}}},
        {"b", kT + 5, {0}, F{{"f2", "b"}}},
        {"c", kT + 3, {0}, F{{"f3", "c"}}},
        {"main", kT + 5, {0, 1, 2, 3}, F{{"f1", "a"}, {"f2", "b"}, {"f3", "c"}}},
        {"d", kT + 7, {1}, F{{"f1", "d"}}},
        {"e", kT + 2, {2}, F{{"f2", "e"}}},
        {"main", kT + 6, {4, 5, 6}, F{{"f1", "oct"}}}}},
      {"several branch tips at one time",
       {{"main", kT, {}, F{{"f1", "0"}}},
        {"main", kT + 10, {0}, F{{"f1", "1"}}},
        {"t1", kT + 20, {1}, F{{"f2", "t1"}}},
        {"t2", kT + 20, {0}, F{{"f1", "t2"}}},
        {"t3", kT + 20, {1}, F{{"f3", "t3"}}},
        {"main", kT + 20, {1}, F{{"f1", "2"}}},
        {"t4", kT + 20, {5}, F{{"f2", "t4"}}}}},
      {"a child minutes older than its parent",
       {{"main", kT, {}, F{{"f1", "0"}}},
        {"main", kT + 600, {0}, F{{"f1", "1"}}},
        {"main", kT + 300, {1}, F{{"f2", "skewed"}}},
        {"main", kT + 900, {2}, F{{"f1", "3"}}},
        {"side", kT + 400, {0}, F{{"f2", "side"}}},
        {"side", kT + 500, {4}, F{{"f1", "side"}}},
        {"main", kT + 1000, {3, 5}, F{{"f1", "merged"}}}}},
      {"a child a year older than its parent",
       {{"main", kT, {}, F{{"f1", "0"}}},
        {"main", kT + 100, {0}, F{{"f1", "1"}}},
        {"main", kT - kYear, {1}, F{{"f2", "a year back"}}},
        {"main", kT + 200, {2}, F{{"f1", "3"}}},
        {"side", kT + 50, {0}, F{{"f2", "side"}}},
        {"side", kT + 150, {4}, F{{"f1", "side"}}},
        {"old", kT - kYear - 5, {4}, F{{"f3", "old"}}}}},
      {"equal times and clock skew together",
       {{"main", kT, {}, F{{"f1", "0"}, {"f2", "0"}}},
        {"a", kT + 50, {0}, F{{"f1", "a"}}},
        {"b", kT + 50, {0}, F{{"f2", "b"}}},
        {"main", kT + 50, {0, 1, 2}, F{{"f1", "a"}, {"f2", "b"}}},
        {"main", kT - kYear, {3}, F{{"f3", "skew"}}},
        {"c", kT + 50, {3}, F{{"f1", "c"}}},
        {"main", kT + 40, {4, 5}, F{{"f1", "c"}}},
        {"d", kT + 40, {4}, F{{"f2", "d"}}},
        {"main", kT + 40, {6, 7}, F{{"f2", "new"}}}}},
  };
}

// Walks in steps of `step` rows (SIZE_MAX: at once) and checks the rows against git.
void expect_steps_give_gits(TestRepo& r, const Paths& paths, const std::string& what) {
  auto repo = open(r);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, SIZE_MAX})
    expect_gits(r, paths, walk_in_steps(repo.get(), paths, step), what + ", steps of " + std::to_string(step));
}

TEST(HistoryOrder, ChildrenBeforeParentsAsGitsDateOrder) {
  for (const Shape& shape : shapes()) {
    TestRepo r;
    import(r, shape.commits);
    for (bool graph : {false, true}) {
      if (graph) r.git({"commit-graph", "write", "--reachable"});
      for (const Paths& paths : {Paths(), Paths::from_list({"f1"}), Paths::from_list({"f2", "f3"})}) {
        const std::string what = std::string(shape.name) + (graph ? ", graph, " : ", objects, ") +
                                 (paths.empty() ? "all" : paths.list().front());
        expect_steps_give_gits(r, paths, what);
      }
    }
  }
}

// Many merges of two to four branches, most commits sharing their second with others, now and
// then a child minutes or a year older than its parent; merges that take one parent's files for
// a path, and merges that differ from every parent.
void build_tangle(TestRepo& r, int count, std::uint64_t seed) {
  std::uint64_t rng = seed;
  auto roll = [&](std::uint64_t n) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rng >> 33) % n;
  };
  const char* files[] = {"a/x", "a/y", "b/z", "top"};
  std::vector<Made> made;
  std::vector<std::map<std::string, std::string>> contents;
  std::vector<int> tips;
  long long time = kT;
  for (int i = 0; i < count; ++i) {
    if (roll(3) == 0) time += 1;
    long long when = time;
    if (roll(30) == 0) when -= roll(2) ? 600 : kYear;
    Made m{"b" + std::to_string(roll(6)), when, {}, {}};
    std::map<std::string, std::string> files_now;
    if (!made.empty()) {
      const int width = roll(5) == 0 ? 2 + static_cast<int>(roll(3)) : 1;
      for (int k = 0; k < width; ++k) {
        const int p = roll(2) && !tips.empty() ? tips[roll(tips.size())] : static_cast<int>(roll(made.size()));
        if (std::find(m.parents.begin(), m.parents.end(), p) == m.parents.end()) m.parents.push_back(p);
      }
      files_now = contents[m.parents[0]];
      if (m.parents.size() > 1) {
        // Each path of a merge: the first parent's, a later parent's, or new.
        for (const char* f : files) {
          const auto kind = roll(3);
          if (kind == 1) {
            const auto& other = contents[m.parents[1 + roll(m.parents.size() - 1)]];
            if (auto it = other.find(f); it != other.end() && files_now[f] != it->second) {
              files_now[f] = it->second;
              m.files.emplace_back(f, it->second);
            }
          } else if (kind == 2 && roll(3) == 0) {
            files_now[f] = "merge " + std::to_string(i);
            m.files.emplace_back(f, files_now[f]);
          }
        }
      }
    }
    if (made.empty() || m.parents.size() == 1 || roll(4) == 0) {
      const char* f = files[roll(4)];
      files_now[f] = "change " + std::to_string(i);
      m.files.emplace_back(f, files_now[f]);
    }
    contents.push_back(files_now);
    for (int p : m.parents) std::erase(tips, p);
    tips.push_back(i);
    made.push_back(std::move(m));
  }
  import(r, made);
}

TEST(HistoryOrder, TangledHistoriesAsGitsDateOrderForEveryPath) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    TestRepo r;
    build_tangle(r, 300, seed);
    for (bool graph : {false, true}) {
      if (graph) r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
      auto repo = open(r);
      const std::string what = "seed " + std::to_string(seed) + (graph ? ", graph" : ", objects");
      expect_gits(r, {}, load_all(repo.get(), SIZE_MAX, {}), what);
      for (const char* path : {"a/x", "a/y", "b/z", "top", "a", "b"}) {
        const Paths paths = Paths::from_list({path});
        expect_gits(r, paths, load_all(repo.get(), SIZE_MAX, paths), what + ", " + path);
      }
      expect_steps_give_gits(r, Paths::from_list({"a"}), what + ", a");
      expect_steps_give_gits(r, {}, what);
    }
  }
}

// A file's history as git simplifies it: a merge that equals one parent for the path is left out
// and its other parents are not followed for the path; one that differs from every parent is
// listed with its rewritten parents.
TEST(HistoryOrder, AFilesHistoryLeavesOutMergesEqualToAParent) {
  TestRepo r;
  using F = std::vector<std::pair<std::string, std::string>>;
  import(r, {{"main", kT, {}, F{{"f", "0"}, {"g", "0"}}},
             {"side", kT + 10, {0}, F{{"f", "side"}}},            // 1: changes f on a side branch
             {"main", kT + 20, {0}, F{{"g", "main"}}},            // 2
             {"main", kT + 30, {2, 1}, F{}},                      // 3: keeps main's f: equal to 2
             {"side2", kT + 40, {3}, F{{"f", "side2"}}},          // 4
             {"main", kT + 50, {3}, F{{"f", "main"}}},            // 5
             {"main", kT + 60, {5, 4}, F{{"f", "both"}}},         // 6: differs from both parents
             {"side3", kT + 70, {6}, F{{"g", "side3"}}},          // 7
             {"main", kT + 80, {6, 7}, F{{"g", "side3"}}},        // 8: equal to 7 for g, to 6 for f
             {"main", kT + 90, {8}, F{{"f", "last"}}}});
  // The side branches are reached through their merges only.
  r.git({"branch", "-D", "side", "side2", "side3"});
  const history::Pairs f = git_pairs(r, Paths::from_list({"f"}));
  // git itself leaves out the side branch's change (behind a merge equal to its first parent)
  // and the merge equal to its first parent, and lists the merge that differs from both.
  const Ids listed = ids_of(f);
  ASSERT_EQ(listed.size(), 5u);
  const std::string side_change = chomp(r.git({"rev-parse", "main~4^2"}));
  const std::string equal = chomp(r.git({"rev-parse", "main~1"})), differs = chomp(r.git({"rev-parse", "main~2"}));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), side_change), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), equal), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), differs), 1);
  for (bool graph : {false, true}) {
    if (graph) r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    auto repo = open(r);
    for (const char* path : {"f", "g"}) {
      const Paths paths = Paths::from_list({path});
      expect_gits(r, paths, load_all(repo.get(), SIZE_MAX, paths), std::string(path) + (graph ? ", graph" : ""));
    }
    expect_gits(r, Paths::from_list({"f", "g"}), load_all(repo.get(), SIZE_MAX, Paths::from_list({"f", "g"})), "f, g");
  }
}

// Without a commit-graph, a row waits while a child of its commit can still be found within the
// walk's reach; a child older than its parent found further on comes below its parent's row, and
// is drawn without the edge to it: never an edge that leads nowhere. With a commit-graph the
// levels tell, and the order is git's.
TEST(HistoryOrder, AChildAYearOlderFoundBeyondTheWalksReach) {
  TestRepo r;
  using F = std::vector<std::pair<std::string, std::string>>;
  // A long line, then a parent newer than all of it with two children: the branch tip, and one a
  // year older whose only other descendant is the tip of its own branch. The walk takes that
  // branch last, thousands of commits after the parent.
  std::vector<Made> made{{"main", kT, {}, F{{"f", "0"}}}};
  for (int i = 1; i < 3000; ++i) made.push_back({"main", kT + i, {i - 1}, F{{"f", std::to_string(i)}}});
  const int parent = static_cast<int>(made.size());
  made.push_back({"main", kT + 5000, {parent - 1}, F{{"f", "parent"}}});
  made.push_back({"late", kT - kYear, {parent}, F{{"g", "a year back"}}});
  made.push_back({"late", kT - kYear + 1, {parent + 1}, F{{"g", "late tip"}}});
  made.push_back({"main", kT + 6000, {parent}, F{{"f", "tip"}}});
  import(r, made);
  auto repo = open(r);
  const history::Pairs pairs = git_pairs(r);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    const std::vector<Commit> list = walk_in_steps(repo.get(), {}, step);
    const std::string what = "steps of " + std::to_string(step);
    ASSERT_EQ(list.size(), pairs.size()) << what;
    std::map<std::string, std::vector<Oid>> parents_of;
    for (const auto& [id, parents] : pairs) parents_of[id.hex()] = parents;
    const std::vector<Ids> drawn = drawn_parents(list);
    std::size_t edges = 0, git_edges = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& real = parents_of.at(list[i].id.hex());
      git_edges += real.size();
      for (const std::string& p : drawn[i]) {
        ASSERT_NE(p, "?") << what << ", row " << i;  // no edge leads nowhere
        EXPECT_NE(std::find_if(real.begin(), real.end(), [&](const Oid& o) { return o.hex() == p; }), real.end())
            << what << ", row " << i;
        ++edges;
      }
    }
    // At most the one edge from the late child to its parent, listed above it, is left out.
    EXPECT_GE(edges + 1, git_edges) << what;
  }
  r.git({"commit-graph", "write", "--reachable"});
  expect_steps_give_gits(r, {}, "graph");
}

}  // namespace
}  // namespace varnel
