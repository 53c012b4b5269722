#include "core/blame.h"

#include <charconv>
#include <unordered_map>

#include "core/git.h"
#include "core/text.h"

namespace varnel::blame {

namespace {

const Error kMalformed("unexpected output from git blame");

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
  const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
  GitTime t;
  t.seconds = seconds;
  t.offset_minutes = zone[0] == '-' ? -minutes : minutes;
  t.negative_zero = zone[0] == '-' && minutes == 0;
  return t;
}

}  // namespace

Result<Blame> parse(std::string_view out) {
  Blame b;
  std::unordered_map<Oid, std::size_t, OidHash> index;
  // Author time and zone arrive on separate lines; the date is made once both are known.
  bool have_time = false;
  std::size_t current = 0;
  bool in_record = false;
  std::uint32_t original = 0;

  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? out.size() : nl;
    const std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;

    if (!in_record) {
      // "<id> <original line> <final line> [<lines in group>]"
      if (line.size() < 41 || line[40] != ' ') return kMalformed;
      const auto id = Oid::parse(line.substr(0, 40));
      if (!id) return kMalformed;
      const std::string_view rest = line.substr(41);
      const auto sp = rest.find(' ');
      const auto orig = number(rest.substr(0, sp));
      if (!orig || sp == std::string_view::npos || *orig < 0) return kMalformed;
      original = static_cast<std::uint32_t>(*orig);
      auto [it, fresh] = index.try_emplace(*id, b.commits.size());
      if (fresh) {
        b.commits.push_back(BlameCommit{*id, {}, 0, {}, {}, {}, false});
        have_time = false;
      }
      current = it->second;
      in_record = true;
      continue;
    }
    if (!line.empty() && line[0] == '\t') {
      b.lines.push_back(BlameLine{current, original, decode_utf8(line.substr(1))});
      in_record = false;
      continue;
    }
    const auto sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    BlameCommit& c = b.commits[current];
    if (key == "author") {
      c.author = decode_utf8(value);
    } else if (key == "author-time") {
      const auto seconds = number(value);
      have_time = seconds.has_value();
      c.time = seconds.value_or(0);
    } else if (key == "author-tz") {
      if (have_time)
        if (auto t = time_of(c.time, value)) c.date = format_day(*t).value_or(std::string());
    } else if (key == "summary") {
      c.summary = decode_utf8(value);
    } else if (key == "filename") {
      c.path = decode_utf8(value);
    } else if (key == "boundary") {
      c.boundary = true;
    }
    // Other keys (mail, committer, previous) are not shown.
  }
  if (in_record) return kMalformed;
  return b;
}

Result<Blame> run(const std::filesystem::path& workdir, std::string_view path, const std::optional<Oid>& at) {
  std::vector<std::string> args{"blame", "--porcelain"};
  if (at) args.push_back(at->hex());
  args.insert(args.end(), {"--", std::string(path)});
  auto out = git::execute(workdir, args);
  if (!out.ok()) return out.error();
  if (out->exit_code != 0) return git::failure(*out);
  return parse(out->out);
}

}  // namespace varnel::blame
