#include "core/oid.h"

#include <array>
#include <cstdint>

namespace varnel {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Hex digit values by byte, -1 for anything else: history loads parse two or three ids per commit
// read, and one table lookup per digit costs less than up to three range checks.
constexpr auto kNibble = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace

std::optional<Oid> Oid::parse(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  Oid o;
  // Any invalid digit makes its value negative; checked once, after the loop.
  int bad = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const int lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    o.bytes[i] = static_cast<std::uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return std::nullopt;
  return o;
}

std::string Oid::hex() const {
  std::string s(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string Oid::short_hex() const { return hex().substr(0, 8); }

}  // namespace varnel
