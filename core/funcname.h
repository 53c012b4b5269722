#pragma once
// The function line git writes after a hunk header ("@@ -163,6 +163,10 @@ static int f(void)"):
// the nearest line above the hunk that the file's rule takes for a function line. The rule is
// git's default (a line that starts with a letter, '_' or '$') or, for a file whose `diff`
// attribute names a driver, that driver's diff.<driver>.xfuncname (extended) or .funcname (basic)
// patterns, one per line, a leading '!' making a pattern a refusal.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_diff.h"

namespace varnel::funcname {

class Patterns {
 public:
  // Nothing when one of the patterns does not compile (git then refuses to diff at all; the
  // default rule is the better fallback for a viewer).
  static std::shared_ptr<const Patterns> compile(std::string_view text, bool extended);
  ~Patterns();
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;
  // The function text of one record (a line with its line end), or nothing.
  std::optional<std::string> match(std::string_view record) const;

 private:
  Patterns() = default;
  struct Compiled;
  std::vector<std::unique_ptr<Compiled>> list_;
};

// git's default rule on one record.
std::optional<std::string> default_rule(std::string_view record);

// The function text of each hunk (empty for none), searched in the old side's records as git
// searches them: from the line above the hunk upwards, no further than the line above the previous
// hunk, keeping the previous hunk's text when nothing is found in between. `patterns` null: git's
// default rule. The text is at most 80 bytes, its trailing white space removed.
std::vector<std::string> of_hunks(const std::vector<std::string_view>& old_lines,
                                  const std::vector<line_diff::RawHunk>& hunks, const Patterns* patterns);

}  // namespace varnel::funcname
