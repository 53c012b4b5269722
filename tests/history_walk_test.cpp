// The history walked in steps: any steps give the rows of one walk of everything (git log is the
// oracle for the order, the kept commits and, without a path limit, the parents every row is laid
// out from), a stopped walk gives what load() with that limit gives, and cancelling loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/git2.h"
#include "core/history.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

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
  long long time = 1700000000;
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

// What git lays out: the rows of git log --all's order and parents.
std::vector<Row> git_rows(TestRepo& r) {
  history::Pairs pairs;
  for (const std::string& line : lines(r.git({"log", "--all", "--format=%H %P"}))) {
    std::istringstream in(line);
    std::string id, p;
    in >> id;
    std::vector<Oid> parents;
    while (in >> p) parents.push_back(*Oid::parse(p));
    pairs.emplace_back(*Oid::parse(id), parents);
  }
  return layout(pairs);
}

// The commits that change one of the paths against every parent (a root: that has one of them)
// are those git log lists with --full-history and no parent rewriting, in walk order, except
// that git also lists a merge that differs from only some of its parents: git diff decides those.
Ids git_kept(TestRepo& r, const Paths& paths) {
  std::vector<std::string> args{"log", "--all", "--full-history", "--format=%H %P", "--"};
  args.insert(args.end(), paths.list().begin(), paths.list().end());
  Ids kept;
  for (const std::string& line : lines(r.git(args))) {
    std::istringstream in(line);
    std::string id, parent;
    in >> id;
    bool differs_from_all = true;
    for (int n = 0; in >> parent; ++n) {
      if (n == 0 && in.eof()) break;  // one parent: git's answer stands
      std::vector<std::string> diff{"diff", "--quiet", parent, id, "--"};
      diff.insert(diff.end(), paths.list().begin(), paths.list().end());
      if (r.try_git(diff).exit_code == 0) differs_from_all = false;
    }
    if (differs_from_all) kept.push_back(id);
  }
  return kept;
}

TEST(HistoryWalk, StepsOfAnySizeGiveTheWholeHistory) {
  TestRepo r;
  build_history(r, 600);
  const std::vector<Row> rows = git_rows(r);
  const Paths limits[] = {Paths(), Paths::from_list({"src"}), Paths::from_list({"doc/readme", "top.txt"})};
  for (bool graph : {false, true}) {
    if (graph) r.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    auto repo = open(r);
    for (const Paths& paths : limits) {
      const std::string what = (graph ? "graph, " : "objects, ") + (paths.empty() ? "no limit" : paths.list().front());
      const std::vector<Commit> whole = load_all(repo.get(), SIZE_MAX, paths);
      if (paths.empty()) {
        EXPECT_EQ(ids_of(whole), lines(r.git({"log", "--all", "--format=%H"}))) << what;
        ASSERT_EQ(whole.size(), rows.size()) << what;
        for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(whole[i].row, rows[i]) << what << ", row " << i;
      } else {
        EXPECT_EQ(ids_of(whole), git_kept(r, paths)) << what;
        EXPECT_GT(whole.size(), 20u) << what;
        EXPECT_LT(whole.size(), rows.size()) << what;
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
      if (paths.empty()) {
        EXPECT_TRUE(tail->empty()) << what;
      }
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
    ASSERT_EQ(ids_of(whole), lines(r.git({"log", "--all", "--format=%H"}))) << what;
    const std::vector<Row> rows = git_rows(r);
    ASSERT_EQ(whole.size(), rows.size()) << what;
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(whole[i].row, rows[i]) << what << ", row " << i;
    // In steps, the scan rests between them and goes on where it stopped.
    EXPECT_EQ(render(walk_in_steps(repo.get(), {}, 700)), render(whole)) << what;
    if (limited) {
      const Paths paths = Paths::from_list({"src/deep"});
      EXPECT_EQ(ids_of(load_all(repo.get(), SIZE_MAX, paths)), git_kept(r, paths)) << what;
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
    EXPECT_EQ(given.size(), until);
  }
  EXPECT_TRUE(walk->done());
  const Ids git_ids = lines(r.git({"log", "--all", "--format=%H"}));
  ASSERT_EQ(given.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(given[i].id.hex(), git_ids[i]) << i;
    ASSERT_EQ(given[i].row, rows[i]) << i;
  }
}

}  // namespace
}  // namespace varnel
