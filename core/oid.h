#pragma once
// The 20-byte SHA-1 name of a git object.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

struct Oid {
  std::array<std::uint8_t, 20> bytes{};

  static Oid from_raw(const unsigned char* raw) {
    Oid o;
    std::memcpy(o.bytes.data(), raw, o.bytes.size());
    return o;
  }
  // Parses 40 hexadecimal digits (either case); nothing for anything else.
  static std::optional<Oid> parse(std::string_view hex);

  std::string hex() const;        // 40 lower-case digits
  std::string short_hex() const;  // the first 8 digits, as lists and details show it

  friend auto operator<=>(const Oid&, const Oid&) = default;
  friend bool operator==(const Oid&, const Oid&) = default;
};

struct OidHash {
  std::size_t operator()(const Oid& o) const noexcept {
    // SHA-1 output is already uniformly distributed.
    std::size_t h;
    std::memcpy(&h, o.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace varnel
