#pragma once
// Text made from repository bytes or from git's output: lossy UTF-8 decoding, Unicode white-space
// trimming, and git dates formatted in the offset that the signature itself records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// Decodes bytes as UTF-8. Every maximal subpart of an ill-formed sequence becomes one U+FFFD
// (the Unicode standard's recommended practice, the same as WHATWG and Python's "replace").
// Never fails; valid input comes back unchanged.
std::string decode_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space at either end, on valid UTF-8 (decode first).
bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// git's output as text to show: decoded, without terminal control sequences (ANSI/CSI such as
// "\x1b[K", OSC, and other escapes), and each line that a bare carriage return rewrote reduced to
// what a terminal would have left visible last (the text after the last CR). A CRLF line end is a
// line end.
std::string shown(std::string_view bytes);

// "1 file", "2 files": the number as written (`number`, e.g. "12,300") and the noun, singular for
// exactly one.
std::string counted(std::size_t n, std::string_view one, std::string_view many);
std::string counted(std::size_t n, std::string_view number, std::string_view one, std::string_view many);
// The first line of a program's output, without its line end (a CRLF counts as one line end).
std::string first_line(std::string_view out);

// A git signature time: seconds since the epoch and the offset east of UTC in minutes that the
// signature recorded. `negative_zero` keeps git's "-0000" (an offset written with a minus sign).
struct GitTime {
  std::int64_t seconds = 0;
  int offset_minutes = 0;
  bool negative_zero = false;
};

// "%Y-%m-%d" in the recorded offset. Nothing when the date cannot be written with a four-digit year.
std::optional<std::string> format_day(GitTime t);
// "%a %b %-d %H:%M:%S %Y %z" with English names, in the recorded offset. Nothing as above.
std::optional<std::string> format_timestamp(GitTime t);

}  // namespace varnel
