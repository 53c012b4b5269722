/*
 * Reads a raw commit object's header into views that point into the given bytes, so the caller
 * must keep those bytes alive while the result is used. parse_commit splits the header line by
 * line up to the first blank line and keeps the author and committer values unparsed.
 * parse_signature splits such a value into name, email and time, and parse_time reads the time's
 * seconds and zone.
 */
#include "core/raw_commit.h"

#include <algorithm>
#include <cstdint>

namespace varnel::history {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes an optional '-', then digits, then an optional "+hhmm" or "-hhmm" zone: "1700000000 +0100"
// gives seconds 1700000000 and offset 60.
std::optional<GitTime> parse_time(std::string_view s) {
  s = trim_ascii(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t digits_start = i;
  std::int64_t seconds = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Stops before a 19th digit, so at most 18 digits are read and the value fits in int64.
    if (i - digits_start >= 18) return std::nullopt;  // would overflow
    seconds = seconds * 10 + (s[i] - '0');
    ++i;
  }
  if (i == digits_start) return std::nullopt;
  GitTime t;
  t.seconds = negative ? -seconds : seconds;
  std::string_view zone = trim_ascii(s.substr(i));
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
      std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // "+0130" gives (0*10+1)*60 + 3*10+0 = 90 minutes.
    const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
    t.offset_minutes = zone[0] == '-' ? -minutes : minutes;
    // Keeps "-0000" apart from "+0000", since both give an offset of 0.
    t.negative_zero = zone[0] == '-' && minutes == 0;
  } else if (!zone.empty()) {
    return std::nullopt;  // a zone that is not "+hhmm" makes the time unreadable
  }
  return t;
}

}  // namespace

std::optional<Signature> parse_signature(std::string_view line) {
  const std::size_t lt = line.find('<');
  if (lt == std::string_view::npos) return std::nullopt;
  const std::size_t gt = line.find('>', lt + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  Signature sig;
  sig.name = trim_ascii(line.substr(0, lt));
  sig.email = line.substr(lt + 1, gt - lt - 1);
  // The time follows the last '>'; a time that does not parse leaves time empty but still returns
  // the signature.
  sig.time = parse_time(line.substr(line.rfind('>') + 1));
  return sig;
}

std::optional<RawCommit> parse_commit(std::string_view data) {
  RawCommit c;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    // The first blank line ends the header, and everything after it is the message.
    if (line.empty()) {
      c.message = pos <= data.size() ? data.substr(pos) : std::string_view();
      return c;
    }
    if (line.starts_with("tree ")) {
      // Only the first tree line counts; later ones are skipped unchecked.
      if (c.tree) continue;
      c.tree = Oid::parse(line.substr(5));
      if (!c.tree) return std::nullopt;
    } else if (line.starts_with("parent ")) {
      auto id = Oid::parse(line.substr(7));
      if (!id) return std::nullopt;
      c.parents.push_back(*id);
    } else if (line.starts_with("author ")) {
      if (!c.author) c.author = line.substr(7);
    } else if (line.starts_with("committer ")) {
      if (!c.committer) c.committer = line.substr(10);
    }
  }
  return c;  // a commit without a message
}


}  // namespace varnel::history
