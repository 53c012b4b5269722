/*
 * Turns `git blame --porcelain` output into a Blame. Parser::feed splits incoming pieces into
 * lines, keeping a line cut by the end of a piece in partial_ until its newline arrives.
 * Parser::line reads each line as a record header, a key-value line for the current commit, or a
 * tab-led source line that ends the record. Each commit is stored once, found through index_, and
 * lines refer to it by position. run feeds git's output to a parser while git runs and parse feeds
 * a whole string; finish comes last.
 */
#include "core/blame.h"

#include <charconv>
#include <utility>

#include "core/git.h"
#include "core/text.h"

namespace varnel::blame {

namespace {

const Error kMalformed("unexpected output from git blame");

// Accepts only a string that is wholly a decimal number: "12x" fails because from_chars stops
// before the end.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "+hhmm" or "-hhmm" as minutes east of UTC.
std::optional<GitTime> time_of(std::int64_t seconds, std::string_view zone) {
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  for (char c : zone.substr(1))
    if (c < '0' || c > '9') return std::nullopt;
  // "+0530" gives (0*10+5)*60 + (3*10+0) = 330 minutes.
  const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
  GitTime t;
  t.seconds = seconds;
  t.offset_minutes = zone[0] == '-' ? -minutes : minutes;
  // Kept apart because "-0000" and "+0000" both give an offset of 0.
  t.negative_zero = zone[0] == '-' && minutes == 0;
  return t;
}

}  // namespace

bool Parser::line(std::string_view line) {
  if (!in_record_) {
    // "<id> <original line> <final line> [<lines in group>]"
    if (line.size() < 41 || line[40] != ' ') return false;
    const auto id = Oid::parse(line.substr(0, 40));
    if (!id) return false;
    const std::string_view rest = line.substr(41);
    const auto sp = rest.find(' ');
    const auto orig = number(rest.substr(0, sp));
    // Only the original line number is kept; a header that lacks the field after it is refused.
    if (!orig || sp == std::string_view::npos || *orig < 0) return false;
    original_ = static_cast<std::uint32_t>(*orig);
    // A commit's index is its position when first seen; later headers for it reuse that entry and
    // its details.
    auto [it, fresh] = index_.try_emplace(*id, b_.commits.size());
    if (fresh) {
      b_.commits.push_back(BlameCommit{*id, {}, 0, {}, {}, {}, false});
      have_time_ = false;
    }
    current_ = it->second;
    in_record_ = true;
    return true;
  }
  if (!line.empty() && line[0] == '\t') {
    const std::string_view bytes = line.substr(1);
    const std::size_t start = b_.text.size();
    // Source text is nearly always valid UTF-8: it goes in as it is, without a copy in between.
    if (is_valid_utf8(bytes))
      b_.text.append(bytes);
    else
      b_.text.append(decode_utf8(bytes));
    // The line takes the commit and original number of the header just read; the next line must
    // again be a header.
    b_.lines.push_back(BlameLine{current_, original_, start, b_.text.size() - start});
    in_record_ = false;
    return true;
  }
  const auto sp = line.find(' ');
  const std::string_view key = line.substr(0, sp);
  const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  BlameCommit& c = b_.commits[current_];
  if (key == "author") {
    c.author = decode_utf8(value);
  } else if (key == "author-time") {
    const auto seconds = number(value);
    have_time_ = seconds.has_value();
    c.time = seconds.value_or(0);
  } else if (key == "author-tz") {
    // A date is made only when this commit's author time was read; an unreadable zone leaves the
    // date empty.
    if (have_time_)
      if (auto t = time_of(c.time, value)) c.date = format_day(*t).value_or(std::string());
  } else if (key == "summary") {
    c.summary = decode_utf8(value);
  } else if (key == "filename") {
    c.path = decode_utf8(value);
  } else if (key == "boundary") {
    c.boundary = true;
  }
  // Other keys (mail, committer, previous) are not shown.
  return true;
}

void Parser::feed(std::string_view piece) {
  if (malformed_) return;
  std::size_t pos = 0;
  if (!partial_.empty()) {
    // The rest of the line the previous piece cut.
    const auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, nl));
    // Once malformed, feed ignores every later piece.
    malformed_ = !line(partial_);
    partial_.clear();
    pos = nl + 1;
  }
  while (!malformed_ && pos < piece.size()) {
    const auto nl = piece.find('\n', pos);
    if (nl == std::string_view::npos) {
      // With pieces "abc\nde" and "f\n", "de" waits here and the second piece completes "def".
      partial_.assign(piece.substr(pos));
      return;
    }
    malformed_ = !line(piece.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

Result<Blame> Parser::finish() && {
  // git ends every line; a last line without its newline still counts, as it always has.
  if (!malformed_ && !partial_.empty()) malformed_ = !line(std::exchange(partial_, std::string()));
  // in_record_ still set means a header arrived without its source line.
  if (malformed_ || in_record_) return kMalformed;
  return std::move(b_);
}

Result<Blame> parse(std::string_view out) {
  Parser p;
  p.feed(out);
  return std::move(p).finish();
}

Result<Blame> run(const std::filesystem::path& workdir, std::string_view path, const std::optional<Oid>& at,
                  const std::atomic<bool>* cancel) {
  std::vector<std::string> args{"blame", "--porcelain"};
  if (at) args.push_back(at->hex());
  args.insert(args.end(), {"--", std::string(path)});
  Parser parser;
  git::Options options;
  // The parser is used while git runs; the cancel and exit-code checks below come before finish,
  // so output from a cancelled or failed run is never returned as a blame.
  options.watch.on_output = [&parser](std::string_view piece) { parser.feed(piece); };
  options.watch.cancel = cancel;
  auto out = git::execute(workdir, args, options);
  if (!out.ok()) return out.error();
  if (out->cancelled) return Error("cancelled");
  if (out->exit_code != 0) return git::failure(*out);
  return std::move(parser).finish();
}

}  // namespace varnel::blame
