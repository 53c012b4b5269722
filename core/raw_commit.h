#pragma once
// The fields of a raw commit object that the history needs, read straight from its bytes: the
// walk parses tens of thousands of commits, and libgit2's parsed commits would cost an object
// and several allocations each.

#include <optional>
#include <string_view>
#include <vector>

#include "core/oid.h"
#include "core/text.h"

namespace varnel::history {

// The error of a commit whose header the history cannot read (libgit2's wording for the same).
inline constexpr std::string_view kParseFailed = "object parsing failed";

// One signature header ("Name <mail> 1700000000 +0100"), as raw bytes.
struct Signature {
  std::string_view name;
  std::string_view email;
  std::optional<GitTime> time;  // nothing when the time does not parse
};

// The signature of a header's value; nothing without a "<mail>" part.
std::optional<Signature> parse_signature(std::string_view line);

struct RawCommit {
  std::optional<Oid> tree;
  std::vector<Oid> parents;
  std::optional<std::string_view> author;     // the header's value, without "author "
  std::optional<std::string_view> committer;  // the same for "committer "
  std::string_view message;
};

// Parses the header of a raw commit. Continuation lines (a signature's, a merge tag's) and
// unknown headers are skipped; only the first author and committer count, as in git. Nothing
// when a tree or parent line does not hold an id.
std::optional<RawCommit> parse_commit(std::string_view data);

}  // namespace varnel::history
