/*
 * Collects the ids listed in the common directory's shallow file, tolerating CRLF ends; a null
 * repository or a missing file gives an empty set.
 */
#include "core/shallow.h"

#include <git2.h>

#include <fstream>
#include <string>

namespace varnel {

OidSet shallow_commits(git_repository* repo) {
  OidSet out;
  const char* common = repo ? git_repository_commondir(repo) : nullptr;
  if (!common) return out;
  std::ifstream in(std::string(common) + "shallow", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto id = Oid::parse(line)) out.insert(*id);
  }
  return out;
}

}  // namespace varnel
