/*
 * Repairs and checks UTF-8, trims white space, formats git times and cleans command output for
 * display. sequence_length is the single validator behind decode_utf8, is_valid_utf8 and both
 * trims, and decode_at decodes only sequences it has accepted. civil turns a GitTime into calendar
 * fields for format_day and format_timestamp. shown decodes the bytes, drops terminal escape
 * sequences, and then keeps on each line only what a carriage return would leave visible.
 */
#include "core/text.h"

#include <chrono>
#include <cstdio>

namespace varnel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed. On failure
// `consumed` is the length of the maximal subpart that one U+FFFD replaces (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, and continuation bytes or 0xF5 and
  // above never lead a sequence, so all of them fall to the else branch with consumed 1.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // A lead of 0xE0 followed by a byte below 0xA0, or 0xF0 followed by a byte below 0x90, would
    // encode a value overlong for its length.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of the text, such as E2 82 as the last two bytes, gives
    // consumed 2 and takes one replacement.
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool good = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!good) {
      // The offending byte is not swallowed: for E2 41, consumed is 1, so 0x41 is read next as its
      // own character.
      consumed = k;
      return 0;
    }
  }
  return need;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Masks keep the lead byte's payload bits, and each continuation byte adds six more: C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::size_t i = 0;
  // Fast path: most text is valid; copy it in one piece.
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, i, consumed);
    // The scan stops with i at the start of the first bad sequence, and everything before it is
    // copied unchanged below.
    if (len == 0) break;
    i += len;
  }
  if (i == bytes.size()) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, i, consumed);
    if (len == 0) {
      out.append(kReplacement);
      i += consumed;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  // Zero-width characters such as 0x200B are not in this set, so the trims leave them in place.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(text, i, consumed);
    // An ill-formed byte stops the trim, so invalid bytes are never removed.
    if (len == 0 || !is_unicode_space(decode_at(text, i, len))) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(text, start, consumed);
    if (len != end - start || !is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

struct Civil {
  int year;
  unsigned month, day, weekday;  // weekday: 0 = Sunday
  long long hour, minute, second;
};

std::optional<Civil> civil(GitTime t) {
  using namespace std::chrono;
  // Keep far-off times out of the chrono arithmetic; they cannot have a four-digit year anyway.
  constexpr std::int64_t kLimit = 400'000'000'000LL;
  if (t.seconds < -kLimit || t.seconds > kLimit || t.offset_minutes < -100000 || t.offset_minutes > 100000)
    return std::nullopt;
  const sys_seconds local{seconds{t.seconds + std::int64_t{t.offset_minutes} * 60}};
  // floor rounds toward the past, so one second before the epoch lands on the previous day at
  // 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  const hh_mm_ss<seconds> hms{local - day};
  return Civil{y,
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               weekday{day}.c_encoding(),
               hms.hours().count(),
               hms.minutes().count(),
               hms.seconds().count()};
}

}  // namespace

std::optional<std::string> format_day(GitTime t) {
  const auto c = civil(t);
  if (!c) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c->year, c->month, c->day);
  return std::string(buf);
}

std::optional<std::string> format_timestamp(GitTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto c = civil(t);
  if (!c) return std::nullopt;
  // A zero offset marked negative prints as -0000, apart from +0000. An offset of -330 minutes
  // gives off 330 and prints -0530.
  const bool negative = t.offset_minutes < 0 || (t.offset_minutes == 0 && t.negative_zero);
  const int off = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %u %02lld:%02lld:%02lld %04d %c%02d%02d", kDays[c->weekday],
                kMonths[c->month - 1], c->day, c->hour, c->minute, c->second, c->year, negative ? '-' : '+',
                off / 60, off % 60);
  return std::string(buf);
}

std::string first_line(std::string_view out) {
  const auto nl = out.find('\n');
  // Without a newline, the text comes back whole, trailing carriage return included.
  if (nl == std::string_view::npos) return std::string(out);
  std::string_view line = out.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// counted(1, "file", "files") gives "1 file", while 0 and 2 take the plural.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return counted(n, std::to_string(n), one, many);
}

std::string counted(std::size_t n, std::string_view number, std::string_view one, std::string_view many) {
  std::string out(number);
  out += ' ';
  out.append(n == 1 ? one : many);
  return out;
}

std::string shown(std::string_view bytes) {
  const std::string text = decode_utf8(bytes);
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '\x1b') {
      plain.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    i += 2;
    if (kind == '[') {  // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    }
    else {  // any other escape: intermediate bytes (0x20-0x2F), then its final byte
      // Steps back to the byte after ESC so that it is checked as an intermediate or final byte:
      // ESC ( B skips '(' (0x28) and consumes B.
      i -= 1;
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
      if (i < text.size()) ++i;
    }
  }
  std::string out;
  out.reserve(plain.size());
  for (std::size_t pos = 0; pos <= plain.size();) {
    std::size_t end = plain.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = plain.size();
    std::string_view line = std::string_view(plain).substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Keeps what follows the last carriage return, as a terminal shows it, so "50%\r100%" becomes
    // "100%".
    if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    out.append(line);
    if (last) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

}  // namespace varnel
