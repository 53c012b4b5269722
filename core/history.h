#pragma once
// The history list: commits reachable from every reference and HEAD, newest committer time first,
// optionally limited to paths; and the display texts of one commit.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/commit_graph.h"
#include "core/layout.h"
#include "core/oid.h"
#include "core/paths.h"
#include "core/result.h"

struct git_repository;
struct git_odb;

namespace varnel {

struct Commit {
  Oid id;
  std::string summary;            // the subject paragraph on one line
  std::string author;             // the author's name
  std::string date;               // author date "%Y-%m-%d" in its own offset; empty if unreadable
  std::vector<std::string> refs;  // short names of references peeling to it, by full name
  Row row;
};

struct Details {
  std::string message;                   // the whole raw message
  std::string author;                    // "Name <mail>  Mon Jan 8 09:03:00 2024 +0100"
  std::vector<std::string> parents;      // 8-digit ids, in parent order
  std::optional<std::string> committer;  // absent when equal to `author`
  friend bool operator==(const Details&, const Details&) = default;
};

namespace history {

using Pairs = std::vector<std::pair<Oid, std::vector<Oid>>>;

Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths);
// Same, and sets `cut` when the walk stopped at `limit` with commits left unwalked.
Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths, bool& cut);
Result<Details> details(git_repository* repo, const Oid& id);

// The first paragraph of a commit message on one line (leading blank lines skipped, each line
// stripped of trailing white space, lines joined by one space, the whole trimmed), as UTF-8.
std::string summary_of(std::string_view message);
// The short name of a full reference name: refs/heads/, refs/remotes/ and refs/tags/ dropped.
std::string short_name(std::string_view full_name);

// Path limiting: tree lookups cached per (commit, path index) for one load.
class Trees {
 public:
  explicit Trees(git_repository* repo) : repo_(repo) {}
  ~Trees();
  Trees(const Trees&) = delete;
  Trees& operator=(const Trees&) = delete;
  std::optional<Oid> entry(const Oid& commit, std::size_t index, const std::string& path);
  bool touches(const Oid& commit, const std::vector<Oid>& parents, const Paths& paths);
  // Tells the cache a commit's tree id already read from its header, which spares reading the
  // commit again (the walk knows every walked commit's tree).
  void remember_tree(const Oid& commit, const Oid& tree) { trees_.emplace(commit, tree); }
  // Lets touches() skip the lookups of commits whose changed-path filters rule the paths out;
  // the paths must be the ones later passed to touches().
  void use_filters(const CommitGraph* graph, const Paths& paths);

 private:
  // The object at a path below one tree: the answer depends only on the tree id and the path, so
  // it is shared by every commit whose tree has that subtree unchanged.
  std::optional<Oid> lookup(const Oid& tree, std::size_t index, const std::string& path, std::size_t offset);

  struct Key {
    Oid commit;
    std::size_t index;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return OidHash{}(k.commit) ^ (k.index * 0x9E3779B97F4A7C15ULL); }
  };
  git_repository* repo_;
  git_odb* odb_ = nullptr;  // opened on first use, freed with the cache
  std::unordered_map<Key, std::optional<Oid>, KeyHash> cache_;
  std::unordered_map<Oid, Oid, OidHash> trees_;          // commit -> its tree
  std::unordered_map<Key, std::optional<Oid>, KeyHash> below_;  // (tree, index/offset) -> entry
  const CommitGraph* graph_ = nullptr;
  std::unique_ptr<CommitGraph::PathQuery> query_;
};

// Rewrites the parents of each touching commit to its nearest touching ancestors in the list.
std::unordered_map<Oid, std::vector<Oid>, OidHash> simplify(const Pairs& pairs,
                                                            const std::unordered_set<Oid, OidHash>& touching);

}  // namespace history
}  // namespace varnel
