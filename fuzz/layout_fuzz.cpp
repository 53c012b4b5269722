// Lane layout on random parent graphs: an id waits in at most one lane, `incoming` is empty or
// just `lane`, every lane list is ascending where it must be, and `width` is one more than the
// highest lane any list names.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Each commit takes a byte for its parent count (0..3) and a byte per parent; parent ids may
  // point anywhere, including above the commit or outside the list.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pairs;
  std::size_t i = 0;
  std::uint32_t id = 0;
  while (i < size && pairs.size() < 400) {
    const unsigned n = data[i++] % 4;
    std::vector<std::uint32_t> parents;
    for (unsigned k = 0; k < n && i < size; ++k) parents.push_back(data[i++]);
    pairs.push_back({id++, parents});
  }
  const auto rows = varnel::layout(pairs);
  if (rows.size() != pairs.size()) std::abort();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::uint32_t top = row.lane;
    if (r == 0 && (row.has_incoming || row.lane != 0)) std::abort();
    for (auto l : row.incoming()) {
      if (l != row.lane) std::abort();
      top = std::max(top, l);
    }
    const auto passing = row.passing();
    for (std::size_t k = 0; k < passing.size(); ++k) {
      if (k > 0 && passing[k - 1] >= passing[k]) std::abort();
      if (passing[k] == row.lane) std::abort();
      top = std::max(top, passing[k]);
    }
    if (row.outgoing.size() != pairs[r].second.size()) std::abort();
    for (auto l : row.outgoing) top = std::max(top, l);
    if (row.width != top + 1) std::abort();
  }
  return 0;
}
