#pragma once
// Layout::add(): assigns each commit a lane and lists the lane segments crossing its row.
//
// `lanes_` holds, per slot, the id that the lane waits for (or nothing). It only grows; emptied
// slots are reused lowest first. An id is never held by two slots, because a parent that some
// slot already awaits is joined into that slot rather than given a new one.
//
// The passing lanes of a row need no copy of `lanes_`: during a row only the commit's own slot
// and slots that were empty at the row's top edge change, so the lanes that pass are exactly the
// slots occupied at the top edge other than the commit's lane. They are recorded as runs before
// the row touches anything.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace varnel {

namespace layout_detail {

// A cheap stand-in for an id that equal ids share, so the scans of `lanes_` compare full ids only
// when it matches: the first eight bytes of an object id, or an integral id itself.
template <class Id>
std::uint64_t quick_key(const Id& id) {
  if constexpr (requires { id.bytes.data(); } && sizeof(Id) >= sizeof(std::uint64_t)) {
    std::uint64_t k;
    std::memcpy(&k, id.bytes.data(), sizeof k);
    return k;
  } else if constexpr (std::integral<Id>) {
    return static_cast<std::uint64_t>(id);
  } else {
    return 0;
  }
}

}  // namespace layout_detail

template <class Id>
Row Layout<Id>::add(const Id& id, std::span<const Id> parents) {
  Row row;
  const std::uint32_t top_len = static_cast<std::uint32_t>(lanes_.size());

  // The slot awaiting this commit, if any (at most one; see above).
  const std::uint32_t waiting = find(id);
  row.has_incoming = waiting < top_len;
  row.lane = row.has_incoming ? waiting : lowest_empty();

  // Everything else occupied at the top edge runs straight through.
  std::uint32_t highest = row.lane;
  auto pass = [&](std::uint32_t first, std::uint32_t count) {
    if (!row.passing_runs.empty() && row.passing_runs.back().first + row.passing_runs.back().count == first)
      row.passing_runs.back().count += count;
    else
      row.passing_runs.push_back({first, count});
    highest = std::max(highest, first + count - 1);
  };
  // Eight slots at a time where they are all empty or all occupied (the common case with
  // many long-lived lanes), one at a time elsewhere.
  constexpr std::uint64_t kAllUsed = 0x0101010101010101ULL;
  for (std::uint32_t i = 0; i < top_len;) {
    if (i + 8 <= top_len) {
      std::uint64_t word;
      std::memcpy(&word, used_.data() + i, sizeof word);
      if (word == 0) {
        i += 8;
        continue;
      }
      if (word == kAllUsed && (row.lane < i || row.lane >= i + 8)) {
        pass(i, 8);
        i += 8;
        continue;
      }
    }
    if (used_[i] && i != row.lane) pass(i, 1);
    ++i;
  }

  // The commit holds its own lane while its parents are placed, so that only the first parent
  // can continue in it.
  put(row.lane, id);
  row.outgoing.reserve(parents.size());
  for (std::size_t p = 0; p < parents.size(); ++p) {
    std::uint32_t slot = find(parents[p]);
    if (slot == lanes_.size()) {
      slot = p == 0 ? row.lane : lowest_empty();
      put(slot, parents[p]);
    }
    row.outgoing.push_back(slot);
    highest = std::max(highest, slot);
  }
  // No parent, or the first parent was already awaited elsewhere: the lane ends here.
  if (used_[row.lane] && lanes_[row.lane] == id) clear(row.lane);
  row.width = highest + 1;
  return row;
}

template <class Id>
std::uint32_t Layout<Id>::find(const Id& id) const {
  const std::uint32_t n = static_cast<std::uint32_t>(lanes_.size());
  const std::uint64_t key = layout_detail::quick_key(id);
  const std::uint64_t* k = keys_.data();
  for (std::uint32_t i = 0; i < n; ++i)
    if (k[i] == key && used_[i] && lanes_[i] == id) return i;
  return n;
}

template <class Id>
std::uint32_t Layout<Id>::lowest_empty() {
  const std::uint32_t n = static_cast<std::uint32_t>(used_.size());
  std::uint32_t i = std::min(lowest_free_hint_, n);
  while (i < n && used_[i]) ++i;
  lowest_free_hint_ = i;
  if (i == n) {
    lanes_.emplace_back();
    used_.push_back(0);
    keys_.push_back(0);
  }
  return i;
}

template <class Id>
void Layout<Id>::put(std::uint32_t slot, const Id& id) {
  lanes_[slot] = id;
  used_[slot] = 1;
  keys_[slot] = layout_detail::quick_key(id);
}

template <class Id>
void Layout<Id>::clear(std::uint32_t slot) {
  used_[slot] = 0;
  if (slot < lowest_free_hint_) lowest_free_hint_ = slot;
}

template <class Id>
std::vector<Row> layout(const std::vector<std::pair<Id, std::vector<Id>>>& pairs) {
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  Layout<Id> lanes;
  for (const auto& [id, parents] : pairs) rows.push_back(lanes.add(id, parents));
  return rows;
}

}  // namespace varnel
