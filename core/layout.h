#pragma once
// Lane layout of the history graph: one Row per commit, drawn from that Row alone.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace varnel {

// Ascending lanes first, first + 1, ..., first + count - 1.
struct LaneRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LaneRun&, const LaneRun&) = default;
};

// The graph of one history row.
//
// With around a thousand branch tips open at once, `passing` holds up to a thousand lanes in each
// of 32768 rows, so it is stored as runs of consecutive lanes rather than one entry per lane.
// `incoming` is always empty or exactly {lane} (an id waits in at most one lane), so it is a flag.
struct Row {
  std::uint32_t lane = 0;             // the lane of the commit's node
  std::uint32_t width = 0;            // one more than the highest lane named by this row
  bool has_incoming = false;          // an edge arrives at the node from the row above
  std::vector<std::uint32_t> outgoing;  // per parent, in parent order: the lane it is awaited in
  std::vector<LaneRun> passing_runs;    // lanes running straight through, as ascending runs

  std::span<const std::uint32_t> incoming() const {
    return has_incoming ? std::span<const std::uint32_t>(&lane, 1) : std::span<const std::uint32_t>();
  }
  template <class F>
  void for_each_passing(F&& f) const {
    for (const LaneRun& r : passing_runs)
      for (std::uint32_t l = r.first; l < r.first + r.count; ++l) f(l);
  }
  std::vector<std::uint32_t> passing() const {
    std::vector<std::uint32_t> out;
    for_each_passing([&](std::uint32_t l) { out.push_back(l); });
    return out;
  }
  friend bool operator==(const Row&, const Row&) = default;
};

// Assigns lanes to (id, parent ids) pairs given newest first. Id: equality-comparable, copyable.
template <class Id>
std::vector<Row> layout(const std::vector<std::pair<Id, std::vector<Id>>>& pairs);

}  // namespace varnel

#include "core/layout_impl.h"
