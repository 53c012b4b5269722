// Decoded status paths mapped back to the bytes git printed.

#include "core/path_bytes.h"

#include <algorithm>
#include <vector>

#include "core/git.h"
#include "core/porcelain.h"
#include "core/text.h"

namespace varnel::worktree {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Such a path is mapped back by decoding every path of a fresh raw status. A name that matches
// more than one file is refused rather than guessed; a name that matches none is passed on as it
// is, so git reports it. Paths without U+FFFD are the bytes git printed and are used as they are.
Result<std::string> real_path(const std::filesystem::path& workdir, std::string_view path) {
  if (path.find(kReplacement) == std::string_view::npos) return std::string(path);
  git::Options options;
  options.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");  // a look-up: it must not write the index
  // -uall, as the listing that gave the decoded path: a file in a new folder is listed by itself.
  auto status = git::execute(workdir, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, options);
  if (!status) return status.error();
  if (status->exit_code != 0) return git::failure(*status);
  std::vector<std::string_view> matches;
  Fields fields(status->out);
  std::string_view field;
  while (fields.next(field)) {
    if (field.size() < 3) continue;
    const bool two_paths = has_old_path(field[0], field[1]);
    std::string_view candidates[2] = {field.substr(3), {}};
    if (two_paths) fields.next(candidates[1]);  // a rename's old path is a candidate too
    for (std::string_view raw : candidates) {
      if (raw.empty() || decode_utf8(raw) != path) continue;
      if (std::find(matches.begin(), matches.end(), raw) == matches.end()) matches.push_back(raw);
    }
  }
  if (matches.size() > 1) {
    return Error(std::string(path) + ": more than one file has this name once its bytes that are not UTF-8 are "
                                     "replaced; use git to choose one");
  }
  return std::string(matches.empty() ? path : matches.front());
}

}  // namespace varnel::worktree
