#pragma once
// Reading git's -z output: `git status --porcelain=v1 -z` into the three status lists, and the
// NUL-separated fields that `git ls-files -z` and the status share. Pure text, no git run here.

#include <cstddef>
#include <string_view>

#include "core/change.h"

namespace varnel::worktree {

// Cuts NUL-terminated text into fields, skipping empty ones.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}
  bool next(std::string_view& field);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a status record with these two letters is followed by a field with the old path (a
// rename or copy on either side).
bool has_old_path(char x, char y);

// One pass over porcelain v1 -z text; never fails.
Changes parse(std::string_view text);

}  // namespace varnel::worktree
