#pragma once
// git's commit-graph: parents, root trees and committer times of many commits in one mapped file
// (or a chain of layered files), so that a walk orders the history without inflating commits,
// and the changed-path Bloom filters that let a path limit skip tree lookups.
//
// Everything in the files is checked when they are opened (object format, chunk sizes, the
// fan-out and the sorted id list, every parent position), and their checksums on a second
// thread meanwhile; a graph that fails any check is not used, so a damaged or foreign graph can
// cost speed but never change a result. Whatever the structure checks let through is safe to
// walk (every position is in range), which is what lets a caller use the graph first and ask
// verified() before trusting what it found.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/oid.h"

struct git_repository;

namespace varnel {

class CommitGraph {
 public:
  // The graph of the repository's object directory: objects/info/commit-graph, or else the chain
  // in objects/info/commit-graphs/. Nothing when there is none, when no layer passes the checks,
  // when core.commitGraph is false, or when the repository's parents are not what the objects
  // say (a shallow clone, grafts, replace references), where git does not use the graph either.
  static std::unique_ptr<CommitGraph> open(git_repository* repo);
  // The same for one objects directory, without the repository-wide conditions (tests, tools).
  static std::unique_ptr<CommitGraph> open_objects_dir(const std::string& objects_dir);

  ~CommitGraph();
  CommitGraph(const CommitGraph&) = delete;
  CommitGraph& operator=(const CommitGraph&) = delete;

  // Whether every layer's checksum matches (waits for the second thread's answer).
  bool verified() const;

  std::uint32_t size() const { return total_; }
  std::size_t layers() const { return layers_.size(); }

  // The commit's position in the graph, or nothing when the graph does not hold it (a commit
  // made after the graph was written).
  std::optional<std::uint32_t> find(const Oid& id) const;

  Oid id(std::uint32_t pos) const;
  Oid tree(std::uint32_t pos) const;
  std::int64_t time(std::uint32_t pos) const;  // committer time
  // The topological level git stores beside the time: one more than the highest of the parents'
  // (1 for a root), so every child's is above each of its parents'. 0 when the writer computed
  // none (graphs of git before 2.18); capped at 2^30 - 1 on very deep histories.
  std::uint32_t level(std::uint32_t pos) const;
  // The parent ids in recorded order.
  std::vector<Oid> parents(std::uint32_t pos) const;

  // A path limit prepared for the filters: the murmur3 hashes of each path and of each of its
  // leading directories, for both hash versions git writes.
  class PathQuery {
   public:
    explicit PathQuery(const std::vector<std::string>& paths);

   private:
    friend class CommitGraph;
    struct Key {
      std::uint32_t h0[2], h1[2];  // by hash version 1 and 2
    };
    std::vector<std::vector<Key>> paths_;  // per path: the path, then its leading directories
  };

  // False only when the commit's changed-path filter proves that none of the query's paths
  // differ between the commit and its first parent. True when they may, or when the commit has
  // no usable filter.
  bool may_change(std::uint32_t pos, const PathQuery& query) const;
  bool has_filters() const;

  // git's murmur3 (32-bit) with its seed; version 1 reads the bytes as signed chars, as the
  // filters that git wrote before its hash version 2 do.
  static std::uint32_t murmur3(std::uint32_t seed, std::string_view data, int version);

 private:
  struct Layer;
  CommitGraph() = default;
  const Layer& layer_of(std::uint32_t& pos) const;  // makes pos local to the layer
  void start_verifying();

  std::vector<std::unique_ptr<Layer>> layers_;  // base first
  std::uint32_t total_ = 0;
  // Declared after the layers, so that it is destroyed (and waited for) before them.
  mutable std::future<bool> checksums_;
  mutable std::optional<bool> verified_;
};

}  // namespace varnel
