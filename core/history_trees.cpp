// Path limiting: which commits change the limited paths (tree lookups cached for one walk), and
// the parents of the kept commits rewritten to their nearest kept ancestors.
#include <algorithm>

#include "core/git2.h"
#include "core/history.h"
#include "core/raw_reader.h"

namespace varnel::history {

namespace {

// The longest limited path looked up. Longer ones name nothing in a tree that git itself can
// check out (its PATH_MAX), and the bound lets one key hold a path index and an offset into it.
constexpr std::size_t kLongestPath = 4096;
// Answers below the root kept at most: the subtrees of a few thousand commits' worth of changes.
constexpr std::size_t kBelowEntries = 1 << 16;

// The entry called `name` in a raw tree ("<mode> <name>\0<20-byte id>" repeated): its id and
// whether it is a subtree.
std::optional<std::pair<Oid, bool>> find_entry(std::string_view tree, std::string_view name) {
  std::size_t pos = 0;
  while (pos < tree.size()) {
    const std::size_t space = tree.find(' ', pos);
    if (space == std::string_view::npos) return std::nullopt;
    const std::size_t nul = tree.find('\0', space + 1);
    if (nul == std::string_view::npos || nul + 21 > tree.size()) return std::nullopt;
    if (tree.substr(space + 1, nul - space - 1) == name) {
      const bool is_tree = tree.substr(pos, space - pos) == "40000";
      return std::make_pair(Oid::from_raw(reinterpret_cast<const unsigned char*>(tree.data() + nul + 1)), is_tree);
    }
    pos = nul + 21;
  }
  return std::nullopt;
}

}  // namespace

Trees::Trees(git_repository* repo, std::shared_ptr<pack::PackSet> packs) : repo_(repo), packs_(std::move(packs)) {}

Trees::~Trees() {
  reader_.reset();
  if (odb_) git_odb_free(odb_);
}

std::optional<Oid> Trees::lookup(const Oid& tree_id, std::size_t index, const std::string& path, std::size_t offset) {
  // Root trees differ from commit to commit, and `cache_` already holds the answer per commit,
  // so only answers below the root are worth keeping.
  const Key key{tree_id, index * kLongestPath + offset};
  if (offset > 0) {
    if (auto hit = below_.find(key); hit != below_.end()) return hit->second;
  }
  std::optional<Oid> answer;
  std::size_t slash = path.find('/', offset);
  const bool last = slash == std::string::npos;
  if (last) slash = path.size();
  const std::string_view component = std::string_view(path).substr(offset, slash - offset);
  if (!odb_ && git_repository_odb(&odb_, repo_) < 0) odb_ = nullptr;
  if (odb_ && !reader_) reader_ = std::make_unique<RawReader>(odb_, packs_);
  if (odb_ && !component.empty()) {
    RawReader::Object tree;
    if (reader_->read(tree_id, tree) == 0 && tree.type == GIT_OBJECT_TREE) {
      if (auto e = find_entry(tree.view(), component)) {
        if (last)
          answer = e->first;
        else if (e->second)
          answer = lookup(e->first, index, path, slash + 1);
      }
    }
  }
  git_error_clear();
  if (offset > 0) below_.emplace(key, answer);
  return answer;
}

std::optional<Oid> Trees::entry(const Oid& commit, std::size_t index, const std::string& path) {
  const Key key{commit, index};
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;
  std::optional<Oid> tree;
  if (auto known = trees_.find(commit); known != trees_.end()) {
    tree = known->second;
  } else {
    const git_oid gid = git2::to_git(commit);
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_, &gid) == 0) {
      git2::CommitPtr owned(c);
      tree = git2::to_oid(*git_commit_tree_id(c));
    } else {
      git_error_clear();
    }
  }
  std::optional<Oid> answer;
  if (tree && !path.empty() && path.size() < kLongestPath) answer = lookup(*tree, index, path, 0);
  cache_.emplace(key, answer);
  return answer;
}

void Trees::use_filters(const CommitGraph* graph, const Paths& paths) {
  if (!graph->has_filters()) return;
  graph_ = graph;
  query_ = std::make_unique<CommitGraph::PathQuery>(paths.list());
}

Trees::Sameness Trees::sameness(const Oid& commit, const std::vector<Oid>& parents, const Paths& paths) {
  const auto& list = paths.list();
  if (list.empty()) return {};
  // Each commit is asked about once as itself, after its children asked about it as their
  // parent: its answers are not needed again (a child walked later, after clock skew, looks
  // them up again), so the cache holds only the commits between the walked and the unwalked.
  struct Forget {
    Trees& t;
    const Oid& commit;
    std::size_t paths;
    ~Forget() {
      for (std::size_t i = 0; i < paths; ++i) t.cache_.erase(Key{commit, i});
      t.trees_.erase(commit);
      // Answers below the root are shared by every commit with that subtree unchanged; their
      // number grows with every change under the paths, so they are dropped now and then.
      if (t.below_.size() > kBelowEntries) t.below_.clear();
    }
  } forget{*this, commit, list.size()};
  // A filter holds the paths changed against the first parent (against nothing for a root).
  // "Definitely not" for every path means each path is unchanged against that parent, and
  // means absent from a root's tree.
  if (query_) {
    if (auto pos = graph_->find(commit); pos && !graph_->may_change(*pos, *query_)) {
      if (parents.empty()) return {false, std::nullopt};
      return {false, std::size_t{0}};
    }
  }
  if (parents.empty()) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (entry(commit, i, list[i])) return {true, std::nullopt};
    return {false, std::nullopt};
  }
  // Equal to a parent means equal for every path at once: a merge taking one path from each
  // side differs from both.
  std::vector<std::optional<Oid>> mine(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) mine[i] = entry(commit, i, list[i]);
  for (std::size_t k = 0; k < parents.size(); ++k) {
    bool same = true;
    for (std::size_t i = 0; i < list.size() && same; ++i) same = entry(parents[k], i, list[i]) == mine[i];
    if (same) return {false, k};
  }
  return {true, std::nullopt};
}

std::unordered_map<Oid, std::vector<Oid>, OidHash> simplify(const Pairs& pairs,
                                                            const std::unordered_set<Oid, OidHash>& touching) {
  std::unordered_map<Oid, std::vector<Oid>, OidHash> replacement;
  std::unordered_map<Oid, std::vector<Oid>, OidHash> result;
  replacement.reserve(pairs.size());
  for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
    const auto& [id, parents] = *p;
    std::vector<Oid> list;
    auto append = [&list](const Oid& o) {
      if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
    };
    for (const Oid& parent : parents) {
      if (touching.count(parent)) {
        append(parent);
      } else if (auto r = replacement.find(parent); r != replacement.end()) {
        for (const Oid& o : r->second) append(o);
      }
    }
    if (touching.count(id)) {
      replacement[id] = {id};
      result[id] = std::move(list);
    } else {
      replacement[id] = std::move(list);
    }
  }
  return result;
}

}  // namespace varnel::history
