// Function lines for hunk headers, found the way git's diff finds them.

#include "core/funcname.h"

#include <regex.h>

#include <cctype>

namespace varnel::funcname {

namespace {

// git keeps this many bytes of a function line.
constexpr std::size_t kFuncBytes = 80;

// Truncates to 80 bytes before trimming, so trailing white space inside the first 80 bytes is also
// dropped: a 90-byte line whose bytes 78 to 80 are spaces comes back as 77 bytes.
std::string cut(std::string_view text) {
  if (text.size() > kFuncBytes) text = text.substr(0, kFuncBytes);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Owns one compiled pattern, freed with regfree when the Patterns holding it goes away; negate
// marks a pattern written with a leading '!'.
struct Patterns::Compiled {
  regex_t re{};
  bool negate = false;
  ~Compiled() { regfree(&re); }
};

Patterns::~Patterns() = default;

std::shared_ptr<const Patterns> Patterns::compile(std::string_view text, bool extended) {
  std::shared_ptr<Patterns> out(new Patterns());
  // Each newline ends one pattern, so "a\nb" gives two patterns, and a trailing newline as in
  // "a\n" adds an empty final pattern.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pattern = text.substr(pos, end - pos);
    pos = end + 1;
    auto c = std::make_unique<Compiled>();
    if (!pattern.empty() && pattern[0] == '!') {
      c->negate = true;
      pattern.remove_prefix(1);
    }
    const std::string owned(pattern);
    // One pattern that fails to compile discards the whole set, so the caller falls back to the
    // default rule.
    if (regcomp(&c->re, owned.c_str(), extended ? REG_EXTENDED : 0) != 0) return nullptr;
    out->list_.push_back(std::move(c));
    if (end == text.size()) break;
  }
  if (out->list_.empty()) return nullptr;
  return out;
}

std::optional<std::string> Patterns::match(std::string_view record) const {
  // The line end is not matched.
  if (!record.empty() && record.back() == '\n') {
    record.remove_suffix(1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
  }
  const std::string line(record);
  regmatch_t m[2];
  // Patterns are tried in order and the first that matches decides: a refusal then ends the search
  // for this record without trying later patterns.
  for (const auto& c : list_) {
    if (regexec(&c->re, line.c_str(), 2, m, 0) != 0) continue;
    if (c->negate) return std::nullopt;
    // rm_so is -1 when the pattern has no first group or it took no part in the match; the text is
    // then the whole match, otherwise only that group.
    const int i = m[1].rm_so >= 0 ? 1 : 0;
    return cut(std::string_view(line).substr(static_cast<std::size_t>(m[i].rm_so),
                                             static_cast<std::size_t>(m[i].rm_eo - m[i].rm_so)));
  }
  return std::nullopt;
}

std::optional<std::string> default_rule(std::string_view record) {
  if (record.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(record[0]);
  // isalpha in the C locale, as git's check is.
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter && first != '_' && first != '$') return std::nullopt;
  return cut(record);
}

std::vector<std::string> of_hunks(const std::vector<std::string_view>& old_lines,
                                  const std::vector<line_diff::RawHunk>& hunks, const Patterns* patterns) {
  std::vector<std::string> out;
  out.reserve(hunks.size());
  std::string current;
  long limit = -1;  // the line above the previous hunk: the search stops short of it
  for (const auto& h : hunks) {
    const long start = static_cast<long>(h.old_start) - 1;
    // Walks from index old_start - 1 toward 0, stopping above the previous hunk's start: hunks at
    // old_start 10 and 20 search indices 9..0, then 19..10.
    for (long l = start; l > limit && l >= 0 && l < static_cast<long>(old_lines.size()); --l) {
      const std::string_view record = old_lines[static_cast<std::size_t>(l)];
      auto found = patterns ? patterns->match(record) : default_rule(record);
      if (found) {
        current = std::move(*found);
        break;
      }
    }
    // current is left as it was when nothing matched, so such a hunk repeats the previous hunk's
    // text.
    limit = start;
    out.push_back(current);
  }
  return out;
}

}  // namespace varnel::funcname
