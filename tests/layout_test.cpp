// Lane layout: the documented graph shapes as a table, plus the invariants on larger random graphs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/layout.h"

namespace varnel {
namespace {

using Lanes = std::vector<std::uint32_t>;
using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Each expected row stands for one listed commit, in input order. It gives the commit's lane, the
// lanes arriving at it from above, the lanes crossing it untouched, one outgoing lane per parent
// in parent order (so a parent named twice gives {0, 0}), and the number of lanes the row spans.
struct Expected {
  std::uint32_t lane;
  Lanes incoming;
  Lanes passing;
  Lanes outgoing;
  std::uint32_t width;
};

// A named graph given as (commit, parents) pairs in display order, top row first, with its
// expected rows; the name tags each failure.
struct Case {
  const char* name;
  Pairs pairs;
  std::vector<Expected> rows;
};

// A size mismatch returns from this helper only, so the remaining cases still run.
void expect_rows(const Case& c) {
  const auto rows = layout(c.pairs);
  ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Expected& e = c.rows[i];
    // Failures name the case and the commit id of the row.
    const std::string where = std::string(c.name) + ", row " + c.pairs[i].first;
    EXPECT_EQ(r.lane, e.lane) << where;
    EXPECT_EQ(Lanes(r.incoming().begin(), r.incoming().end()), e.incoming) << where;
    EXPECT_EQ(r.has_incoming, !e.incoming.empty()) << where;
    EXPECT_EQ(r.passing(), e.passing) << where;
    EXPECT_EQ(r.outgoing, e.outgoing) << where;
    EXPECT_EQ(r.width, e.width) << where;
  }
}

TEST(Layout, DocumentedShapes) {
  // Trace of "two tips on one parent": X opens lane 0 for A; Y finds A already awaited there, so
  // it takes new lane 1 with outgoing {0} while lane 0 passes, width 2; A then arrives in lane 0
  // alone, width 1.
  const Case cases[] = {
      {"linear",
       {{"C", {"B"}}, {"B", {"A"}}, {"A", {}}},
       {{0, {}, {}, {0}, 1}, {0, {0}, {}, {0}, 1}, {0, {0}, {}, {}, 1}}},
      {"merge",
       {{"M", {"C", "B"}}, {"C", {"A"}}, {"B", {"A"}}, {"A", {}}},
       {{0, {}, {}, {0, 1}, 2}, {0, {0}, {1}, {0}, 2}, {1, {1}, {0}, {0}, 2}, {0, {0}, {}, {}, 1}}},
      {"two tips on one parent",
       {{"X", {"A"}}, {"Y", {"A"}}, {"A", {}}},
       {{0, {}, {}, {0}, 1}, {1, {}, {0}, {0}, 2}, {0, {0}, {}, {}, 1}}},
      {"merge whose first parent is awaited",
       {{"T", {"P"}}, {"M", {"P", "Q"}}, {"P", {"R"}}, {"Q", {"R"}}, {"R", {}}},
       {{0, {}, {}, {0}, 1},
        {1, {}, {0}, {0, 2}, 3},
        {0, {0}, {2}, {0}, 3},
        {2, {2}, {0}, {0}, 3},
        {0, {0}, {}, {}, 1}}},
      {"lane reuse",
       {{"A1", {"A0"}}, {"B1", {"B0"}}, {"A0", {}}, {"C1", {"C0"}}, {"B0", {}}, {"C0", {}}},
       {{0, {}, {}, {0}, 1},
        {1, {}, {0}, {1}, 2},
        {0, {0}, {1}, {}, 2},
        {0, {}, {1}, {0}, 2},
        {1, {1}, {0}, {}, 2},
        {0, {0}, {}, {}, 1}}},
      {"parent shown above a child",
       {{"C1", {"P"}}, {"P", {"R"}}, {"C2", {"P"}}, {"R", {}}},
       {{0, {}, {}, {0}, 1}, {0, {0}, {}, {0}, 1}, {1, {}, {0}, {1}, 2}, {0, {0}, {1}, {}, 2}}},
      {"parent never listed",
       {{"A", {"X"}}, {"B", {"C"}}, {"C", {}}},
       {{0, {}, {}, {0}, 1}, {1, {}, {0}, {1}, 2}, {1, {1}, {0}, {}, 2}}},
      {"parent named twice",
       {{"M", {"A", "A"}}, {"A", {}}},
       {{0, {}, {}, {0, 0}, 1}, {0, {0}, {}, {}, 1}}},
      {"later parent in a free lane left of the commit",
       // Y frees lane 0 before M (in lane 1) places its second parent there.
       {{"X", {"Y"}}, {"C", {"M"}}, {"Y", {}}, {"M", {"P", "Q"}}, {"P", {}}, {"Q", {}}},
       {{0, {}, {}, {0}, 1},
        {1, {}, {0}, {1}, 2},
        {0, {0}, {1}, {}, 2},
        {1, {1}, {}, {1, 0}, 2},
        {1, {1}, {0}, {}, 2},
        {0, {0}, {}, {}, 1}}},
      {"merge opening a lane at the right end",
       {{"K", {"M"}}, {"M", {"P", "Q"}}, {"P", {}}, {"Q", {}}},
       {{0, {}, {}, {0}, 1}, {0, {0}, {}, {0, 1}, 2}, {0, {0}, {1}, {}, 2}, {1, {1}, {}, {}, 2}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) expect_rows(c);
}

// Checks every row against a straightforward transcription of the rules, which copies `lanes`
// at each row's top edge and compares slot by slot.
std::vector<Row> reference_layout(const std::vector<std::pair<int, std::vector<int>>>& pairs) {
  // Each slot holds the id of the commit that lane waits for; an empty slot is free for reuse.
  std::vector<std::optional<int>> lanes;
  std::vector<Row> out;
  for (const auto& [id, parents] : pairs) {
    // The state above the row, kept to find passing lanes once the row is done.
    const auto top = lanes;
    Row r;
    std::vector<std::uint32_t> incoming;
    for (std::uint32_t i = 0; i < lanes.size(); ++i)
      if (lanes[i] == id) incoming.push_back(i);
    // Lowest free slot, growing lanes by one when all are taken.
    auto lowest_empty = [&] {
      for (std::uint32_t i = 0; i < lanes.size(); ++i)
        if (!lanes[i]) return i;
      lanes.emplace_back();
      return static_cast<std::uint32_t>(lanes.size() - 1);
    };
    // Of several lanes awaiting the commit it sits in the leftmost; the others close, since every
    // slot awaiting id is cleared next.
    r.lane = incoming.empty() ? lowest_empty() : incoming.front();
    r.has_incoming = !incoming.empty();
    for (auto& s : lanes)
      if (s == id) s.reset();
    // Holding the commit's own lane keeps lowest_empty from giving it to a later parent: in "merge
    // whose first parent is awaited", M in lane 1 sends P to lane 0 and Q to new lane 2, not lane
    // 1.
    lanes[r.lane] = id;
    // A parent already awaited shares that lane; otherwise the first parent goes straight down the
    // commit's lane and later parents take the lowest free slot, possibly left of the commit.
    for (std::size_t p = 0; p < parents.size(); ++p) {
      std::optional<std::uint32_t> slot;
      for (std::uint32_t i = 0; i < lanes.size() && !slot; ++i)
        if (lanes[i] == parents[p]) slot = i;
      if (!slot) {
        slot = p == 0 ? r.lane : lowest_empty();
        lanes[*slot] = parents[p];
      }
      r.outgoing.push_back(*slot);
    }
    // Freed when no parent took the lane, as for a root or an awaited first parent.
    if (lanes[r.lane] == id) lanes[r.lane].reset();
    std::uint32_t width = r.lane;
    // A lane passes when it held the same id above and below the row; adjacent passing lanes merge
    // into (first, count) runs, so lanes 0..4 become {0, 5}.
    for (std::uint32_t i = 0; i < top.size(); ++i) {
      if (top[i] && lanes[i] == top[i]) {
        if (!r.passing_runs.empty() && r.passing_runs.back().first + r.passing_runs.back().count == i)
          ++r.passing_runs.back().count;
        else
          r.passing_runs.push_back({i, 1});
        width = std::max(width, i);
      }
    }
    // Lanes 0 and 2 in use give width 3.
    for (auto l : r.outgoing) width = std::max(width, l);
    r.width = width + 1;
    out.push_back(r);
  }
  return out;
}

TEST(Layout, MatchesTheRulesOnRandomGraphs) {
  // The fixed seed draws the same 200 graphs every run.
  std::mt19937 rng(7);
  std::uint32_t widest = 0;
  for (int round = 0; round < 200; ++round) {
    // 1 to 120 commits, each with 0 to 3 parents.
    const int n = 1 + static_cast<int>(rng() % 120);
    std::vector<std::pair<int, std::vector<int>>> pairs;
    for (int i = 0; i < n; ++i) {
      std::vector<int> parents;
      const int count = static_cast<int>(rng() % 4);
      for (int k = 0; k < count; ++k) {
        // Mostly older commits, sometimes one above (clock skew) or one never listed.
        // Odd rounds keep dozens of lanes open, so wide rows with long runs occur.
        const int r = static_cast<int>(rng() % 10);
        const int unlisted = round % 2 ? 60 : 5;
        // r == 0 picks any listed id, the commit itself included. r == 1, or r from 1 to 3 in odd
        // rounds, picks an id from 1000 up that is never listed. Otherwise it picks one of the
        // next six ids, which past n - 1 is never listed either.
        parents.push_back(r == 0                        ? static_cast<int>(rng() % n)
                          : r == 1 || (r < 4 && round % 2) ? 1000 + static_cast<int>(rng() % unlisted)
                                                         : i + 1 + static_cast<int>(rng() % 6));
      }
      pairs.push_back({i, parents});
    }
    const auto expected = reference_layout(pairs);
    const auto actual = layout(pairs);
    ASSERT_EQ(actual.size(), expected.size());
    // Whole rows are compared; the first mismatch stops the test with its round and row.
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "round " << round << " row " << i;
    for (const Row& row : actual) widest = std::max(widest, row.width);
  }
  EXPECT_GT(widest, 24u);  // the wide rounds did reach several words of lanes
}

TEST(Layout, UnlistedParentsPassThroughEveryLaterRowAsRuns) {
  // Ten tips whose parents never come, then a linear history: lanes 0..9 stay open, and the
  // linear commits run in lane 10 beside them.
  std::vector<std::pair<int, std::vector<int>>> pairs;
  // No parent 100+i is listed, so lanes 0..9 stay claimed to the end.
  for (int i = 0; i < 10; ++i) pairs.push_back({i, {100 + i}});
  // Commit 10 finds no free lane and opens lane 10; each next commit arrives there as its child's
  // first parent.
  for (int i = 10; i < 20; ++i) pairs.push_back({i, {i + 1}});
  const auto rows = layout(pairs);
  const Row& last = rows.back();
  EXPECT_EQ(last.lane, 10u);
  EXPECT_EQ(last.passing_runs, (std::vector<LaneRun>{{0, 10}}));
  EXPECT_EQ(last.width, 11u);
  // Tip 5 opens lane 5, empty above, so only lanes 0..4 pass that row.
  EXPECT_EQ(rows[5].passing(), (Lanes{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace varnel
