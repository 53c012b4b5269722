#pragma once
// Lookup of an object id in a sorted table of raw ids, as pack indexes and commit-graphs store
// them under a fan-out by first byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/oid.h"

namespace varnel {

// The position of `id` among the raw ids at names[lo, hi) (ascending, `stride` bytes apart, each
// starting with the 20 id bytes), or nothing.
//
// Ids are SHA-1 output, evenly spread: the four bytes after the first place an id within its
// fan-out range, so a few interpolation steps land next to it, where halving the range would
// touch a dozen cache lines (and pages) of a large table. Bounds that stop narrowing, as only
// damaged or contrived tables make them, fall back to halving.
inline std::optional<std::uint32_t> find_sorted_id(const unsigned char* names, std::size_t stride, std::uint32_t lo,
                                                   std::uint32_t hi, const Oid& id) {
  const auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const std::uint64_t want = be32(id.bytes.data() + 1);
  std::uint64_t below = 0, above = std::uint64_t{1} << 32;  // the values just outside [lo, hi)
  for (int step = 0; lo < hi; ++step) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (step < 4 && above > below && want >= below && want < above) {
      const std::uint64_t guess = lo + (want - below) * (hi - lo) / (above - below);
      mid = static_cast<std::uint32_t>(std::min<std::uint64_t>(guess, hi - 1));
    }
    const unsigned char* name = names + std::size_t{mid} * stride;
    const int c = std::memcmp(name, id.bytes.data(), 20);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
      below = be32(name + 1);
    } else {
      hi = mid;
      above = be32(name + 1);
    }
  }
  return std::nullopt;
}

}  // namespace varnel
