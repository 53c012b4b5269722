// One-hunk patches with only the chosen lines. The patch is rebuilt from git's own bytes (so CRLF
// and names or content that are not UTF-8 pass through untouched); only the "@@" counts and, where
// the result needs it, the file header and the "no newline" markers are rewritten.

#include "core/line_patch.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace varnel::worktree {

namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

struct Range {
  long start = 0;
  long count = 1;
};

// "-12,3" or "+7" after its sign.
bool parse_range(std::string_view text, Range& r) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto [after_start, ec] = std::from_chars(p, end, r.start);
  if (ec != std::errc()) return false;
  r.count = 1;
  if (after_start == end) return true;
  if (*after_start != ',') return false;
  auto [after_count, ec2] = std::from_chars(after_start + 1, end, r.count);
  return ec2 == std::errc() && after_count == end;
}

struct Header {
  Range old_range, new_range;
  std::string_view rest;  // after the closing "@@", line end included
};

std::optional<Header> parse_header(std::string_view line) {
  // "@@ -a,b +c,d @@ function context\n"
  if (!line.starts_with("@@ -")) return std::nullopt;
  const auto space = line.find(' ', 4);
  if (space == std::string_view::npos || space + 1 >= line.size() || line[space + 1] != '+') return std::nullopt;
  const auto close = line.find(" @@", space + 1);
  if (close == std::string_view::npos) return std::nullopt;
  Header h;
  if (!parse_range(line.substr(4, space - 4), h.old_range)) return std::nullopt;
  if (!parse_range(line.substr(space + 2, close - space - 2), h.new_range)) return std::nullopt;
  h.rest = line.substr(close + 3);
  return h;
}

struct Op {
  char sign;               // ' ', '-' or '+'
  std::string_view text;   // without the sign and without the line end
  bool no_newline;         // the line ends its side of the file without a line end
};

// The file header with "new file" / "deleted file" taken out, for a patch whose result side still
// has content: "--- /dev/null" or "+++ /dev/null" then names the file like the other line does.
std::string as_modification(std::string_view header) {
  std::string out;
  std::string_view old_name, new_name;
  for (std::size_t pos = 0; pos < header.size();) {
    std::size_t end = header.find('\n', pos);
    end = end == std::string_view::npos ? header.size() : end + 1;
    const std::string_view line = header.substr(pos, end - pos);
    if (line.starts_with("--- ")) old_name = line.substr(4);
    if (line.starts_with("+++ ")) new_name = line.substr(4);
    pos = end;
  }
  // "a/x" <-> "b/x", also in git's quoted form "\"a/x\"".
  auto swap_prefix = [](std::string_view name, char from, char to) {
    std::string s(name);
    const std::size_t at = !s.empty() && s[0] == '"' ? 1 : 0;
    if (s.size() > at + 1 && s[at] == from && s[at + 1] == '/') s[at] = to;
    return s;
  };
  for (std::size_t pos = 0; pos < header.size();) {
    std::size_t end = header.find('\n', pos);
    end = end == std::string_view::npos ? header.size() : end + 1;
    const std::string_view line = header.substr(pos, end - pos);
    pos = end;
    if (line.starts_with("new file mode ") || line.starts_with("deleted file mode ")) continue;
    if (line.starts_with("--- /dev/null") && new_name.ends_with('\n')) {
      out += "--- " + swap_prefix(new_name, 'b', 'a');
      continue;
    }
    if (line.starts_with("+++ /dev/null") && old_name.ends_with('\n')) {
      out += "+++ " + swap_prefix(old_name, 'a', 'b');
      continue;
    }
    out.append(line);
  }
  return out;
}

}  // namespace

Result<std::string> line_patch(const Hunk& hunk, const std::vector<std::size_t>& chosen, Toward toward) {
  if (!hunk.patch_text) return Error("these lines cannot be staged on their own");
  const std::string_view text = *hunk.patch_text;

  // The file header, the "@@" line, then exactly one body line per entry of hunk.lines.
  std::size_t at = 0;
  std::string_view header_line;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (text.substr(at, 2) == "@@") {
      header_line = text.substr(at, end - at);
      break;
    }
    at = end;
  }
  const std::string_view file_header = text.substr(0, at);
  // A mode change has no lines to choose from: its patch is only git's "old mode" / "new mode"
  // header, and it moves as a whole.
  if (header_line.empty() && hunk.lines.empty() && file_header.find("\nnew mode ") != std::string_view::npos)
    return std::string(text);
  const auto header = parse_header(header_line);
  if (!header) return Error("the hunk header cannot be read: " + std::string(header_line));

  auto is_chosen = [&](std::size_t i) { return std::find(chosen.begin(), chosen.end(), i) != chosen.end(); };
  std::vector<Op> ops;
  bool any = false;
  bool all = true;
  bool dropped = false;  // the last line read was left out, and so is its "no newline" marker
  // Which sides of the hunk as git printed it have ended (their line without a line end was read):
  // no line of that side may follow.
  bool old_ended = false, new_ended = false;
  char previous = 0;
  std::size_t i = 0;
  for (std::size_t pos = at + header_line.size(); pos < text.size(); ++i) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (line.empty()) continue;
    const char sign = line[0];
    if (sign == '\\') {
      if (!ops.empty() && !dropped) ops.back().no_newline = true;
      if (previous != 0 && previous != '+') old_ended = true;
      if (previous != 0 && previous != '-') new_ended = true;
      continue;
    }
    if ((sign != '+' && old_ended) || (sign != '-' && new_ended))
      return Error("the hunk cannot be read: a line follows the end of its file");
    previous = sign == '+' || sign == '-' ? sign : ' ';
    dropped = false;
    std::string_view body = line.substr(1);
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (sign != '+' && sign != '-') {
      ops.push_back({' ', body, false});
      continue;
    }
    const bool take = is_chosen(i);
    any = any || take;
    all = all && take;
    // The side the patch is applied to keeps every line it has: what is not moved becomes context
    // when the target has it, and is left out when only the other side has it.
    const char target_only = toward == Toward::Forward ? '-' : '+';
    if (take)
      ops.push_back({sign, body, false});
    else if (sign == target_only)
      ops.push_back({' ', body, false});
    else
      dropped = true;
  }
  if (!any) return Error("no changed line is selected");
  if (all) return std::string(text);  // the whole hunk: git's own patch, header and all

  // Only the result side can gain lines after its last one: a line that ended the file without a
  // line end and now has a line after it on that side gets one there.
  const char result_only = toward == Toward::Forward ? '+' : '-';
  auto on_result = [&](const Op& op) { return op.sign == ' ' || op.sign == result_only; };
  std::string body;
  long old_count = 0, new_count = 0;
  auto emit = [&](char sign, std::string_view line, bool no_newline) {
    body += sign;
    body.append(line);
    body += '\n';
    if (no_newline) body.append(kNoNewline);
    if (sign != '+') ++old_count;
    if (sign != '-') ++new_count;
  };
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Op& op = ops[k];
    bool followed = false;
    if (op.no_newline && on_result(op)) {
      followed = std::any_of(ops.begin() + static_cast<std::ptrdiff_t>(k) + 1, ops.end(), on_result);
    }
    if (!followed) {
      emit(op.sign, op.text, op.no_newline);
    } else if (op.sign == ' ') {
      // The target keeps its unterminated line; the result has the same text with a line end.
      const char target = toward == Toward::Forward ? '-' : '+';
      emit(target, op.text, true);
      emit(result_only, op.text, false);
    } else {
      emit(op.sign, op.text, false);
    }
  }

  // Keep the target side's start (git finds the place by it); the result side's start moves by
  // one where its count turns zero or stops being zero (a zero count names the line before).
  Range old_range = header->old_range, new_range = header->new_range;
  Range& result = toward == Toward::Forward ? new_range : old_range;
  const long result_count = toward == Toward::Forward ? new_count : old_count;
  if (result.count > 0 && result_count == 0) --result.start;
  if (result.count == 0 && result_count > 0) ++result.start;
  old_range.count = old_count;
  new_range.count = new_count;

  // A deletion staged in part, or a creation unstaged in part, leaves the file with lines on the
  // side that the patch now ends on: git must read it as a modification of the file the target
  // has. (The other way round the target has no file, and the creation or deletion stands.)
  const long result_lines = toward == Toward::Forward ? new_count : old_count;
  const bool creation = file_header.find("\nnew file mode ") != std::string_view::npos;
  const bool deletion = file_header.find("\ndeleted file mode ") != std::string_view::npos;
  const bool modification =
      result_lines > 0 && ((creation && toward == Toward::Reverse) || (deletion && toward == Toward::Forward));
  std::string out = modification ? as_modification(file_header) : std::string(file_header);
  out += "@@ -" + std::to_string(old_range.start) + "," + std::to_string(old_range.count) + " +" +
         std::to_string(new_range.start) + "," + std::to_string(new_range.count) + " @@";
  out.append(header->rest);
  if (!out.ends_with('\n')) out += '\n';
  out += body;
  return out;
}

}  // namespace varnel::worktree
