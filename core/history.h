#pragma once
// The history list: commits reachable from every reference and HEAD, each below all of its children
// and otherwise newest committer time first (git log --all --date-order), optionally limited to
// paths as git simplifies a path's history; and the display texts of one commit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/commit_graph.h"
#include "core/compact_text.h"
#include "core/interned.h"
#include "core/layout.h"
#include "core/oid.h"
#include "core/paths.h"
#include "core/result.h"

struct git_repository;
struct git_odb;

namespace varnel::pack {
class PackSet;
}
namespace varnel::history {
class RawReader;
}

namespace varnel {

struct Commit {
  Oid id;
  CompactText summary;            // the subject paragraph on one line
  Interned author;                // the author's name
  Interned date;                  // author date "%Y-%m-%d" in its own offset; empty if unreadable
  std::vector<std::string> refs;  // short names of references peeling to it, by full name
  Row row;
};

struct Details {
  Oid id;                                // the commit's own id
  std::vector<Oid> parent_ids;           // in parent order, as `parents`
  std::string message;                   // the whole raw message
  std::string author;                    // "Name <mail>  Mon Jan 8 09:03:00 2024 +0100"
  std::vector<std::string> parents;      // 8-digit ids, in parent order
  std::optional<std::string> committer;  // absent when equal to `author`
  friend bool operator==(const Details&, const Details&) = default;
};

namespace history {

using Pairs = std::vector<std::pair<Oid, std::vector<Oid>>>;

// The commits one load walks: enough for a history list that a user scrolls through, small
// enough that walking them takes well under a second on a large repository.
inline constexpr std::size_t kStep = 32768;

// The history walked in steps. start() reads the references, their labels and the walk's tips
// once; each next() walks further and appends rows that are final: the rows of all steps together
// are exactly those of one walk of everything, lanes included, and a row once given never
// changes. `tail()` gives the rows a walk ending here would add.
//
// Order. The walk reads commits newest committer time first, which lists a parent above its child
// whenever the child's time is not newer (a merge made in the second of its branches, a clock
// behind). So a walked commit is placed only when each of its walked children is placed and no
// other child of it can still be found; among the commits that may be placed, the newest committer
// time first and, among equal times, the one whose last child was placed first (the tips before
// all, in reference-name order and then HEAD): git's --date-order, to the row and the tie.
// When no child can still be found:
// - With a valid commit-graph holding topological levels (a child's level is above each of its
//   parents'), exactly: once no commit waiting in the walk's queue has a level above the
//   commit's, since every commit not walked yet descends from one of them. Commits newer than the
//   graph have no level and wait until the queue holds none of them.
// - Without one (git itself then walks the whole history before listing anything; this walk does
//   not): once the walk's queue holds nothing as new as the commit's time less the widest clock
//   skew met so far between a child and its parent (at most a day), and at least a thousand more
//   commits have been walked. That is exact for every child whose time is not older than its
//   parent's and for the skewed ones found within that reach. The limit: a child older than its
//   parent by more than that and found further on (a branch tip committed with a clock years
//   behind) comes below its parent's row, and is drawn without the edge to that parent: never an
//   edge that leads nowhere nor a lane left open, but that one edge missing. git would instead hold
//   back the parent and everything below it until the child.
//
// Path limits follow git's default history simplification: a commit whose tree equals one of its
// parents' at every path (the first such parent) is not listed and is walked on to that parent
// alone, so the branches a merge took nothing from for the paths are not followed through it; a
// merge that differs from every parent is listed; a root is listed when it has one of the paths.
// Each listed commit's parents are rewritten to the nearest listed commits the walk reaches.
//
// With a path limit, a kept commit's row waits until its rewritten parents are known, that is
// until every ancestor reachable from it through commits that are not kept has been walked;
// rows are given strictly in walk order, so a commit waiting holds back the kept commits below
// it. When the history is complete nothing waits. tail() lays out the waiting commits as if
// nothing beyond the commits walked so far existed (what load() with that limit gives), without
// changing the walk: continuing replaces that tail with final rows.
//
// Threads: a Walk and the repository handle given to start() are used by one thread at a time
// (any thread, one after another); nothing else may use that handle meanwhile, so a walk run
// off the window's thread needs a repository handle of its own. The walk may run a thread of its
// own to read commits ahead; it ends with the walk. Cancelling: while the flag given to start()
// is set, next() and tail() return early having changed nothing that a later call would need
// again (`cancelled()` says so); rows they gave are final all the same.
//
// Errors: the repository library's error for an unreadable reference store or a walked commit
// that cannot be read or parsed; after an error the walk only gives that error again.
class Walk {
 public:
  static Result<std::unique_ptr<Walk>> start(git_repository* repo, const Paths& paths,
                                             const std::atomic<bool>* cancel = nullptr);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks on until `rows` more rows are appended to `out`, the walk has visited `until`
  // commits in all, or the history is complete, whichever comes first; then appends what is
  // final. Costs about the time of `git log` over the commits walked. Rows wait for the order
  // (above): a step gives fewer rows than the commits it walked, and tail() the rest.
  Status next(std::vector<Commit>& out, std::size_t rows, std::size_t until = SIZE_MAX);
  // The rows of walked commits not given yet, in the order and laid out as if the history ended
  // where the walk stands. Empty when done().
  Result<std::vector<Commit>> tail();

  bool done() const;               // every commit walked and every row given
  bool cancelled() const;          // the cancel flag is set
  std::size_t walked() const;      // commits visited so far, kept or not
  std::size_t given() const;       // rows appended by next() so far

 private:
  struct State;
  explicit Walk(std::unique_ptr<State> state);
  Result<bool> confirm_graph();
  std::unique_ptr<State> s_;
};

// The newest `limit` commits walked, laid out (a Walk stopped at `limit`, with its tail).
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
  // `packs` as RawReader takes them.
  Trees(git_repository* repo, std::shared_ptr<pack::PackSet> packs);
  ~Trees();
  Trees(const Trees&) = delete;
  Trees& operator=(const Trees&) = delete;
  std::optional<Oid> entry(const Oid& commit, std::size_t index, const std::string& path);
  // git's default history simplification of one commit for the paths. A commit equal for every
  // path to one of its parents (the first such, in parent order: `same_as`) is not shown, and the
  // walk goes on from it to that parent alone, so that a side branch merged without changing the
  // paths is not walked through it; one that differs from every parent is shown (`kept`) and
  // walked on to all of them; a root is shown when any of the paths is in its tree.
  struct Sameness {
    bool kept = false;
    std::optional<std::size_t> same_as;
  };
  Sameness sameness(const Oid& commit, const std::vector<Oid>& parents, const Paths& paths);
  // Tells the cache a commit's tree id already read from its header, which spares reading the
  // commit again (the walk knows every walked commit's tree).
  void remember_tree(const Oid& commit, const Oid& tree) { trees_.emplace(commit, tree); }
  // Lets sameness() skip the lookups of commits whose changed-path filters rule the paths out;
  // the paths must be the ones later passed to sameness().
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
  std::shared_ptr<pack::PackSet> packs_;
  std::unique_ptr<RawReader> reader_;  // reading through odb_, made with it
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
