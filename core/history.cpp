// The texts of the history list that do not need the repository.
#include "core/history.h"

#include "core/text.h"

namespace varnel::history {

std::string summary_of(std::string_view message) {
  std::string out;
  bool started = false;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    const std::string line = decode_utf8(message.substr(pos, end - pos));
    pos = end + 1;
    const std::string_view kept = trim_end(line);
    if (trim_start(kept).empty()) {
      if (started) break;  // the first paragraph ends at a blank line
      continue;            // blank lines before it are skipped
    }
    if (started) out += ' ';
    out += kept;
    started = true;
  }
  return std::string(trim(out));
}

std::string short_name(std::string_view full) {
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/"})
    if (full.size() > prefix.size() && full.starts_with(prefix)) return decode_utf8(full.substr(prefix.size()));
  return decode_utf8(full);
}


}  // namespace varnel::history
