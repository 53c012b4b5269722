#pragma once
// Lane layout of the history graph: one Row per commit, drawn from that Row alone.

#include <cstddef>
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

// The lane layout as it goes: rows are added newest first, one commit at a time, and each row is
// final when it is returned, because a row depends only on the rows above it. Laying out a list in
// several steps therefore gives exactly the rows of one layout of the whole list. A copy carries
// the state on independently (to lay out rows that may be replaced later). Id: equality-comparable,
// copyable. Costs a few linear scans of the open lanes per row; one thread at a time.
template <class Id>
class Layout {
 public:
  Row add(const Id& id, std::span<const Id> parents);
  Row add(const Id& id, const std::vector<Id>& parents) { return add(id, std::span<const Id>(parents)); }
  // How many lane slots exist (the most lanes open at once so far).
  std::size_t slots() const { return lanes_.size(); }

 private:
  std::uint32_t find(const Id& id) const;  // the slot awaiting id, or slots() when none
  std::uint32_t lowest_empty();
  void put(std::uint32_t slot, const Id& id);
  void clear(std::uint32_t slot);

  std::vector<Id> lanes_;              // the awaited id, meaningful where `used_` is set
  std::vector<unsigned char> used_;    // 1 where the slot holds an id
  std::vector<std::uint64_t> keys_;    // quick_key of the held id, meaningful where `used_` is set
  std::uint32_t lowest_free_hint_ = 0;  // no empty slot lies below this index
};

// Assigns lanes to (id, parent ids) pairs given newest first: one Layout over the whole list.
template <class Id>
std::vector<Row> layout(const std::vector<std::pair<Id, std::vector<Id>>>& pairs);

}  // namespace varnel

#include "core/layout_impl.h"
