// The pack reader on arbitrary pack entries: a pack is built around the input with an index that
// names up to eight objects at offsets the input chooses (some through the 64-bit table), and
// every object is read. Reading never crashes or reads outside the files, whatever the entries'
// headers, compressed data and delta chains (offset or by id, possibly looping) say. The tail of
// the input is also applied as a delta to its head, and the entries are read in sequence.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/pack.h"
#include "fuzz/scratch.h"

namespace {

const std::filesystem::path& objects_dir() {
  static const varnel::fuzz::Scratch scratch("pack", "pack");
  return scratch.dir();
}

void be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n = 1 + data[0] % 8;
  if (size < 1 + 2 * n) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1 + 2 * n), size - 1 - 2 * n);

  // The pack: header, the input's entries, a trailer of zeros (which the index repeats).
  std::string pack = "PACK";
  be32(pack, 2);
  be32(pack, static_cast<std::uint32_t>(n));
  pack += body;
  pack.append(20, '\0');

  // Object k is named k,0,0,… and lies at the offset the input gives; odd ones through the
  // 64-bit table.
  std::string idx = "\xfftOc";
  be32(idx, 2);
  for (std::uint32_t b = 0; b < 256; ++b) be32(idx, static_cast<std::uint32_t>(b == 0 ? 0 : std::min<std::size_t>(b, n)));
  for (std::size_t k = 1; k <= n; ++k) {
    idx.push_back(static_cast<char>(k));
    idx.append(19, '\0');
  }
  idx.append(4 * n, '\0');  // CRCs
  std::string large;
  std::uint32_t large_count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t off = 12 + (data[1 + 2 * k] | (std::uint32_t{data[2 + 2 * k]} << 8));
    if (k % 2) {
      be32(idx, 0x80000000u | large_count++);
      be32(large, 0);
      be32(large, off);
    } else {
      be32(idx, off);
    }
  }
  idx += large;
  idx.append(40, '\0');

  const auto base = objects_dir() / "pack" / "pack-fuzz";
  std::ofstream(base.string() + ".pack", std::ios::binary | std::ios::trunc) << pack;
  std::ofstream(base.string() + ".idx", std::ios::binary | std::ios::trunc) << idx;

  if (auto set = varnel::pack::PackSet::of(objects_dir().string())) {
    varnel::pack::PackReader reader(set);
    std::string out;
    for (std::size_t k = 1; k <= n; ++k) {
      varnel::Oid id;
      id.bytes[0] = static_cast<std::uint8_t>(k);
      varnel::pack::Kind kind{};
      if (reader.read(id, kind, out) && (static_cast<int>(kind) < 1 || static_cast<int>(kind) > 4)) std::abort();
    }
    // The entries in sequence, as the history's read-ahead reads them: each read ends after its
    // own start and inside the pack, or the sequence stops.
    for (const auto& p : *set->packs()) {
      std::uint64_t offset = 12;
      varnel::pack::PackReader::Entry entry;
      for (std::size_t k = 0; k <= n && reader.read_next(p, offset, std::size_t{1} << 20, entry, out); ++k) {
        if (entry.next <= offset || entry.next > p->size()) std::abort();
        if (!entry.delta && (static_cast<int>(entry.kind) < 1 || static_cast<int>(entry.kind) > 4)) std::abort();
        offset = entry.next;
      }
    }
  }
  const std::size_t half = body.size() / 2;
  std::string applied;
  (void)varnel::pack::apply_delta(std::string_view(body).substr(0, half), std::string_view(body).substr(half), applied);
  return 0;
}
