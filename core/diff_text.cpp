// git's diff text of one file cut into hunks, each carrying the patch that stages it alone.

#include "core/diff_text.h"

#include <string>

#include "core/text.h"

namespace varnel {

Line line_of(LineKind kind, std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') {
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  }
  std::string decoded = decode_utf8(bytes);
  const std::size_t kept = trim_end(decoded).size();
  Line line{kind, {}, decoded.substr(kept)};
  decoded.resize(kept);
  line.text = std::move(decoded);
  return line;
}

}  // namespace varnel

namespace varnel::worktree {

std::vector<Hunk> split_hunks(std::string_view text) {
  // `text` may be git's raw bytes: patch_text keeps them exactly, so that a file whose content or
  // name is not UTF-8 still gets a patch that applies; the header and line texts are decoded.
  //
  // One path can give two file sections: a type change (a file replaced by a symbolic link) is a
  // deletion followed by a creation. A body line always starts with " ", "+", "-" or "\\", so a
  // "diff " line after a hunk opens the next section, and its header lines serve the hunks that
  // follow it; otherwise the second section would ride inside the first one's last hunk, and its
  // own hunks would carry the wrong header.
  std::vector<Hunk> hunks;
  std::size_t header_start = 0;
  std::string_view file_header;  // the current section's lines before its first "@@" line
  bool in_header = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t line_start = pos;
    pos = end;
    if (line.size() >= 2 && line.substr(0, 2) == "@@") {
      in_header = false;
      Hunk hunk;
      hunk.header = std::string(trim_end(decode_utf8(line)));
      hunk.patch_text.emplace();
      hunk.patch_text->reserve(file_header.size() + line.size());
      hunk.patch_text->append(file_header).append(line);
      hunks.push_back(std::move(hunk));
      continue;
    }
    if (!in_header && line.starts_with("diff ")) {
      in_header = true;
      header_start = line_start;
    }
    if (in_header) {
      file_header = text.substr(header_start, pos - header_start);
      continue;
    }
    Hunk& hunk = hunks.back();
    hunk.patch_text->append(line);
    LineKind kind = LineKind::Context;
    switch (line[0]) {
      case '\\':
        kind = LineKind::NoNewline;
        break;
      case '-':
        kind = LineKind::Removed;
        break;
      case '+':
        kind = LineKind::Added;
        break;
      default:
        break;
    }
    hunk.lines.push_back(line_of(kind, line.substr(1)));
  }
  return hunks;
}

bool is_binary_notice(std::string_view diff) {
  for (std::size_t pos = 0; pos < diff.size();) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string_view::npos) end = diff.size();
    if (diff.substr(pos, end - pos).starts_with("Binary files ")) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace varnel::worktree
