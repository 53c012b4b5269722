// The history walk: references and tips, commits in committer-time order read from the
// commit-graph or the objects, path limiting as commits are walked, and rows laid out in steps.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "core/commit_graph.h"
#include "core/git2.h"
#include "core/history.h"
#include "core/raw_commit.h"
#include "core/raw_reader.h"
#include "core/shallow.h"
#include "core/text.h"

namespace varnel::history {

namespace {

// Tag chains longer than this are loops (git itself gives up far earlier).
constexpr int kDeepestTagChain = 64;
// Consecutive unreadable references after which the store is taken as broken and the iteration
// ends, rather than spinning on an iterator that fails on every call.
constexpr int kBrokenStoreErrors = 1000;
// Below this many commits to decode, a second thread costs more than it saves.
constexpr std::size_t kDecodeWorthAThread = 2048;

std::string object_text(git_object_t type) {
  const char* s = git_object_type2string(type);
  return s ? s : "unknown";
}

Error not_a_commit(const Oid& id, git_object_t type) {
  return Error("object " + id.hex() + " is a " + object_text(type) + ", not a commit");
}

// One commit read by the walk, alive from its reading until its row is given (or, with a path
// limit, until nothing waits for it any more).
struct Node {
  Oid id;
  std::vector<Oid> parents;  // as recorded; with a path limit, rewritten once known
  Oid tree;
  std::int64_t time = 0;  // committer time, the walk's key
  std::string summary;
  std::string author;
  std::string date;
  bool decoded = true;  // false while only the commit-graph's fields are known
  std::uint32_t level = UINT32_MAX;  // topological level from the commit-graph; UINT32_MAX: unknown

  // Path limiting. What each parent stands for among the kept commits, once known; how many are
  // still unknown; and the children waiting for what this commit stands for.
  struct Part {
    bool known = false;
    std::vector<Oid> ids;
  };
  std::vector<Part> parts;
  std::uint32_t unknown = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> waiters;  // (child node, parent index)
  bool resolved = false;  // a kept commit whose rewritten parents are in `parents`
};

// Fills the texts of a node: summary, author and date.
Status texts(const RawCommit& parsed, Node& n) {
  if (!parsed.author) return Error(std::string(kParseFailed));
  auto author = parse_signature(*parsed.author);
  if (!author) return Error(std::string(kParseFailed));
  n.summary = summary_of(parsed.message);
  n.author = decode_utf8(author->name);
  n.date = author->time ? format_day(*author->time).value_or(std::string()) : std::string();
  return {};
}

// Parses a raw commit into a node with all its fields; a parse error as the walk reports it.
Result<Node> parse_node(const Oid& id, std::string_view data) {
  auto parsed = parse_commit(data);
  if (!parsed) return Error(std::string(kParseFailed));
  Node n;
  n.id = id;
  if (auto st = texts(*parsed, n); !st) return st.error();
  n.parents = std::move(parsed->parents);
  if (parsed->tree) n.tree = *parsed->tree;
  if (parsed->committer) {
    if (auto committer = parse_signature(*parsed->committer); committer && committer->time)
      n.time = committer->time->seconds;
  }
  return n;
}

// Reads the texts of a node that the walk took from the commit-graph.
Status decode(RawReader& reader, Node& n) {
  if (n.decoded) return {};
  RawReader::Object object;
  const int rc = reader.read(n.id, object);
  if (rc < 0) return git2::last_error(rc);
  if (object.type != GIT_OBJECT_COMMIT) return not_a_commit(n.id, object.type);
  auto parsed = parse_commit(object.view());
  if (!parsed) return Error(std::string(kParseFailed));
  if (auto st = texts(*parsed, n); !st) return st;
  n.decoded = true;
  return {};
}

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

// One step of a spin-wait: tells the processor so, where it has a way to.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

Status decode_range(git_odb* odb, const std::shared_ptr<pack::PackSet>& packs, const std::vector<Node*>& nodes,
                    std::size_t begin, std::size_t end, const std::atomic<bool>* cancel) {
  RawReader reader(odb, packs);
  for (std::size_t i = begin; i < end && !is_set(cancel); ++i)
    if (auto st = decode(reader, *nodes[i]); !st) return st;
  return {};
}

// The texts of the listed commits that the walk took from the commit-graph. Each commit is
// inflated and parsed on its own, so a second thread takes the older half of the list while
// this one takes the newer; the first error in list order is the one reported. Stops early,
// leaving the rest undecoded, when the cancel flag is set.
Status decode_texts(git_odb* odb, const std::shared_ptr<pack::PackSet>& packs, const std::vector<Node*>& nodes,
                    const std::atomic<bool>* cancel) {
  std::size_t pending = 0;
  for (const Node* n : nodes) pending += !n->decoded;
  if (pending < kDecodeWorthAThread) return decode_range(odb, packs, nodes, 0, nodes.size(), cancel);
  std::size_t mid = 0;
  for (std::size_t seen = 0; mid < nodes.size() && seen < pending / 2; ++mid) seen += !nodes[mid]->decoded;
  Status older;
  std::thread helper;
  try {
    helper = std::thread([&] { older = decode_range(odb, packs, nodes, mid, nodes.size(), cancel); });
  } catch (const std::system_error&) {
    return decode_range(odb, packs, nodes, 0, nodes.size(), cancel);  // no thread to be had: one at a time
  }
  Status newer = decode_range(odb, packs, nodes, 0, mid, cancel);
  helper.join();
  return newer ? older : newer;
}

// Reads commits on a second thread ahead of the walk. When the walk queues a commit, its
// parents will be read as soon as it is taken from the queue; they are read here meanwhile,
// those of the newest queued commits first. The walk takes what is ready, waits for what is
// being read, and reads everything else itself, so its result and its errors are its own.
class Prefetcher {
 public:
  Prefetcher(git_odb* odb, std::shared_ptr<pack::PackSet> packs) : odb_(odb), packs_(std::move(packs)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No second thread: the walk reads everything itself.
    }
  }
  ~Prefetcher() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wanted_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Asks for commits not read yet, the parents of a commit just queued with committer time `time`.
  void want(const std::vector<Oid>& ids, std::int64_t time) {
    if (!thread_.joinable() || ids.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      for (const Oid& id : ids)
        if (slots_.try_emplace(id).second) jobs_.push({time, seq_++, id});
    }
    wanted_.notify_one();
  }

  // The commit if it was read ahead; nothing when the walk has to read it itself. Either way the
  // commit is forgotten here: the walk never asks for it again.
  std::unique_ptr<Node> take(const Oid& id) {
    if (!thread_.joinable()) return nullptr;
    std::unique_lock lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    // Only the walk's thread adds or removes slots, so `it` stays valid while it waits here.
    done_.wait(lock, [&] { return it->second.state != State::Reading; });
    std::unique_ptr<Node> node = std::move(it->second.node);
    slots_.erase(it);
    return node;
  }

 private:
  enum class State : std::uint8_t { Wanted, Reading, Read };
  struct Slot {
    State state = State::Wanted;
    std::unique_ptr<Node> node;  // when read and parsed without error
  };
  struct Job {
    std::int64_t time;
    std::uint64_t seq;
    Oid id;
    bool operator<(const Job& o) const { return time != o.time ? time < o.time : seq > o.seq; }
  };

  void run() {
    RawReader reader(odb_, packs_);
    RawReader::Object object;
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      const Oid id = jobs_.top().id;
      jobs_.pop();
      auto it = slots_.find(id);
      if (it == slots_.end() || it->second.state != State::Wanted) continue;
      it->second.state = State::Reading;
      lock.unlock();
      std::unique_ptr<Node> node;
      if (reader.read(id, object) == 0 && object.type == GIT_OBJECT_COMMIT) {
        if (auto parsed = parse_node(id, object.view())) node = std::make_unique<Node>(std::move(*parsed));
      }
      object.release();
      git_error_clear();
      lock.lock();
      // Found again: the walk may have added slots meanwhile, and removes a slot only once read.
      Slot& slot = slots_.find(id)->second;
      slot.node = std::move(node);
      slot.state = State::Read;
      done_.notify_all();
    }
  }

  git_odb* odb_;
  std::shared_ptr<pack::PackSet> packs_;
  std::mutex mutex_;
  std::condition_variable wanted_, done_;
  std::priority_queue<Job> jobs_;
  std::unordered_map<Oid, Slot, OidHash> slots_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// Reads the commits of the repository's largest pack on a second thread, one entry after the
// other, ahead of the walk. git writes a pack's commits first and in nearly the order a walk by
// committer time takes them, so the walk mostly finds the commit it needs inflated and parsed
// already, and inflating was the larger part of its time. Nothing is locked: the scan appends to
// a list sorted by offset and publishes its length; the walk looks an id up in the pack's index,
// as it would anyway, and takes the commit at that offset from the list, waits when the scan is
// about to reach it, and reads it itself otherwise (a tip far into the pack, a delta, another
// pack). Either way the node is the same, so the walk's result does not depend on the scan.
class Scanner {
 public:
  // Nothing when the repository has no pack large enough for a second thread to pay.
  static std::unique_ptr<Scanner> of(const std::shared_ptr<pack::PackSet>& set) {
    auto largest = largest_pack(set);
    if (!largest) return nullptr;
    return std::unique_ptr<Scanner>(new Scanner(set, std::move(largest)));
  }
  static bool worth_it(const std::shared_ptr<pack::PackSet>& set) { return largest_pack(set) != nullptr; }
  ~Scanner() { pause(); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The commit whose entry is at `offset` of `pack`, when the scan read it; the caller sets its
  // id. Only the walk's thread calls this (and pause).
  std::optional<Node> take(const pack::Pack* pack, std::uint64_t offset) {
    if (pack != pack_.get()) return std::nullopt;
    if (!thread_.joinable() && !ended_.load(std::memory_order_acquire)) start();
    for (;;) {
      // The frontier first: an entry is published before the frontier passes it.
      const std::uint64_t frontier = frontier_.load(std::memory_order_acquire);
      const std::uint32_t published = published_.load(std::memory_order_acquire);
      if (Entry* e = find(offset, published)) {
        e->taken = true;
        if (++taken_here_ % kReachedStep == 0) taken_.store(taken_here_, std::memory_order_relaxed);
        reached(cursor_, false);
        return std::move(e->node);
      }
      if (offset < frontier || ended_.load(std::memory_order_acquire)) return std::nullopt;
      // The walk is past all the scan published: the scan may go on (it rests at its lead).
      reached(published, true);
      if (offset - frontier > kNear) return std::nullopt;
      // The scan is about to read it, a few microseconds per entry: spin a little before sleeping,
      // since going to sleep and being woken costs more than that.
      for (int spin = 0; spin < kSpins && frontier_.load(std::memory_order_acquire) == frontier; ++spin) relax();
      const std::uint32_t seen = progress_.load(std::memory_order_acquire);
      // A scan that moved or ended meanwhile has moved the counter too: look again.
      if (frontier_.load(std::memory_order_acquire) != frontier || ended_.load(std::memory_order_acquire)) continue;
      progress_.wait(seen, std::memory_order_acquire);
    }
  }

  // Whether the scan may still have commits to give.
  bool active() const { return !ended_.load(std::memory_order_acquire); }

  // Stops the scan's thread, keeping what it read; the next take() starts it again where it was.
  void pause() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
    thread_.join();
    stop_.store(false, std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::uint64_t offset = 0;
    Node node;
    bool taken = false;
  };
  static constexpr std::uint32_t kChunk = 1024;
  // Below this many objects in the largest pack, a second thread costs more than it saves.
  static constexpr std::uint32_t kWorthAThread = 4096;
  // Commits the scan may hold beyond the furthest one the walk took: a pack whose order is not
  // the walk's (fast-import writes the oldest first) costs no more than this.
  static constexpr std::uint32_t kLead = 4096;
  // Chunks kept behind the furthest one the walk took, for commits it takes late.
  static constexpr std::uint32_t kKeptChunks = 4;
  // Pack bytes ahead of the scan within which the walk waits for it rather than reading itself:
  // a few hundred commits.
  static constexpr std::uint64_t kNear = 64 * 1024;
  static constexpr std::uint64_t kPackHeader = 12;
  static constexpr std::uint32_t kReachedStep = 64;
  // Pauses the walk spins for the scan's next entry before it sleeps: some tens of microseconds.
  static constexpr int kSpins = 1000;
  // Entries read after which a scan the walk takes less than a quarter of stops.
  static constexpr std::uint32_t kJudgeAfter = 2 * kLead;
  // git writes the tagged tips together, whatever they are, before the rest of the commits; a run
  // of other objects longer than this is where the commits end. Any entry inflating to more than
  // kLargest ends the scan too.
  static constexpr std::uint32_t kOthers = 256;
  static constexpr std::size_t kLargest = 256 * 1024;

  Scanner(std::shared_ptr<pack::PackSet> set, std::shared_ptr<const pack::Pack> pack)
      : reader_(std::move(set)), pack_(std::move(pack)), chunks_(pack_->count() / kChunk + 1) {
    frontier_.store(kPackHeader, std::memory_order_relaxed);
    start();
  }

  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      ended_.store(true, std::memory_order_release);  // no second thread: the walk reads everything itself
    }
  }

  static std::shared_ptr<const pack::Pack> largest_pack(const std::shared_ptr<pack::PackSet>& set) {
    if (!set) return nullptr;
    std::shared_ptr<const pack::Pack> largest;
    for (const auto& p : *set->packs())
      if (!largest || p->count() > largest->count()) largest = p;
    if (!largest || largest->count() < kWorthAThread) return nullptr;
    return largest;
  }

  Entry& at(std::uint32_t i) { return chunks_[i / kChunk][i % kChunk]; }

  // The untaken entry at `offset` among the first `published`, or null. Usually the one after
  // the entry taken last.
  Entry* find(std::uint64_t offset, std::uint32_t published) {
    const std::uint32_t first = freed_ * kChunk;
    if (published <= first) return nullptr;
    std::uint32_t i = cursor_;
    if (i < first || i >= published || at(i).offset != offset) {
      std::uint32_t lo = first, hi = published;
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (at(mid).offset < offset)
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo == published || at(lo).offset != offset) return nullptr;
      i = lo;
    }
    if (at(i).taken) return nullptr;
    cursor_ = i + 1;
    return &at(i);
  }

  // Records that the walk got to entry `end` (exclusive): lets the scan go on, and drops the
  // chunks far behind. Unless `now`, only every so many entries, so that the two threads do not
  // pass the counter's cache line back and forth for every commit.
  void reached(std::uint32_t end, bool now) {
    const std::uint32_t before = reached_.load(std::memory_order_relaxed);
    if (end <= before || (!now && end - before < kReachedStep)) return;
    taken_.store(taken_here_, std::memory_order_relaxed);
    reached_.store(end, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    while ((freed_ + kKeptChunks + 1) * kChunk <= end) chunks_[freed_++].reset();
  }

  void run() {
    std::string data;
    std::uint64_t offset = frontier_.load(std::memory_order_relaxed);
    std::uint32_t n = published_.load(std::memory_order_relaxed);
    std::uint32_t others = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      const std::uint32_t signal = signal_.load(std::memory_order_acquire);
      if (n - reached_.load(std::memory_order_acquire) >= kLead) {
        signal_.wait(signal, std::memory_order_acquire);
        continue;
      }
      // A pack in another order than the walk's (fast-import writes the oldest commits first):
      // most of what the scan reads, the walk reads itself before.
      if (n >= kJudgeAfter && taken_.load(std::memory_order_relaxed) < n / 4) {
        ended_.store(true, std::memory_order_release);
        break;
      }
      pack::PackReader::Entry e;
      if (n / kChunk >= chunks_.size() || !reader_.read_next(pack_, offset, kLargest, e, data)) {
        ended_.store(true, std::memory_order_release);
        break;
      }
      // A run of trees and blobs: the commits are behind.
      others = !e.delta && (e.kind == pack::Kind::Commit || e.kind == pack::Kind::Tag) ? 0 : others + 1;
      if (others > kOthers) {
        ended_.store(true, std::memory_order_release);
        break;
      }
      if (!e.delta && e.kind == pack::Kind::Commit) {
        if (auto node = parse_node(Oid(), data)) {
          if (!chunks_[n / kChunk]) chunks_[n / kChunk] = std::make_unique<Entry[]>(kChunk);
          at(n) = Entry{offset, std::move(*node), false};
          published_.store(++n, std::memory_order_release);
        }
      }
      offset = e.next;
      frontier_.store(offset, std::memory_order_release);
      progress_.fetch_add(1, std::memory_order_release);
      progress_.notify_all();
    }
    // Wakes a walk waiting for an entry that will not come.
    progress_.fetch_add(1, std::memory_order_release);
    progress_.notify_all();
  }

  pack::PackReader reader_;  // the scan's own
  std::shared_ptr<const pack::Pack> pack_;
  // Sized up front and never resized: the scan fills a chunk's entries before publishing them.
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::atomic<std::uint32_t> published_{0};  // entries readable by the walk
  std::atomic<std::uint64_t> frontier_{0};   // the offset the scan reads next
  std::atomic<std::uint32_t> progress_{0};   // moves after every entry: what the walk waits on
  std::atomic<std::uint32_t> reached_{0};    // one past the furthest entry the walk took
  std::atomic<std::uint32_t> signal_{0};     // moves with reached_ and on pause: what the scan waits on
  std::atomic<std::uint32_t> taken_{0};      // entries the walk took, every so many
  std::atomic<bool> stop_{false}, ended_{false};
  // The walk's own.
  std::uint32_t cursor_ = 0;  // after the entry taken last
  std::uint32_t taken_here_ = 0;
  std::uint32_t freed_ = 0;   // chunks below this are dropped
  std::thread thread_;        // last: started once everything above exists
};

// Topological levels at or above this are git's cap, shared by parent and child.
constexpr std::uint32_t kLevelCap = (1u << 30) - 1;

// Reads one commit: from the commit-graph when it holds it (texts left for decode()), else read
// ahead by the scanner or the prefetcher, else from the objects.
class Reader {
 public:
  // Without a commit-graph every walked commit is inflated. From packs, the scanner reads most of
  // them ahead on a second thread. With one (kept for path limits, and where no pack is large
  // enough to scan), the walk needs no commit inflated until it stops, and then decode() reads
  // the texts on two threads. Without packs (loose objects, alternates)
  // everything goes through libgit2, slow enough for the prefetcher's reading ahead to pay. The
  // prefetcher hands each commit over under a lock, which costs more than reading a commit from
  // a pack (measured: the walk took about a fifth longer with it), so it never reads from packs.
  Reader(git_odb* odb, const std::shared_ptr<pack::PackSet>& packs, const CommitGraph* graph)
      : raw(odb, packs),
        graph_(graph),
        scan_(graph ? nullptr : Scanner::of(packs)),
        prefetch_(graph || packs ? nullptr : std::make_unique<Prefetcher>(odb, packs)) {}

  Result<Node> read(const Oid& id) {
    pack::Location at;
    bool located = false;
    if (scan_ && scan_->active()) {
      located = raw.pack_reader()->locate(id, at);
      if (located) {
        if (auto scanned = scan_->take(at.pack.get(), at.offset)) {
          scanned->id = id;
          return std::move(*scanned);
        }
      }
    }
    if (graph_) {
      if (auto pos = graph_->find(id)) {
        Node n;
        n.id = id;
        n.parents = graph_->parents(*pos);
        n.tree = graph_->tree(*pos);
        n.time = graph_->time(*pos);
        // 0: the writer computed none; the cap: a child may share it. Neither orders anything.
        if (const std::uint32_t level = graph_->level(*pos); level != 0 && level < kLevelCap) n.level = level;
        n.decoded = false;
        return n;
      }
    }
    if (prefetch_) {
      if (auto ready = prefetch_->take(id)) return std::move(*ready);
    }
    const int rc = located ? raw.read(id, at, object_) : raw.read(id, object_);
    if (rc < 0) return git2::last_error(rc);
    if (object_.type != GIT_OBJECT_COMMIT) return not_a_commit(id, object_.type);
    auto node = parse_node(id, object_.view());
    object_.release();
    return node;
  }

  void want(const std::vector<Oid>& ids, std::int64_t time) {
    if (prefetch_) prefetch_->want(ids, time);
  }

  // Between steps of the walk the scanner's thread rests; the next read wakes it.
  void pause() {
    if (scan_) scan_->pause();
  }

  RawReader raw;

 private:
  RawReader::Object object_;
  const CommitGraph* graph_;
  std::unique_ptr<Scanner> scan_;
  std::unique_ptr<Prefetcher> prefetch_;
};

// Object id -> node number for every commit the walk has read: an open-addressing table of node
// numbers whose ids live in the walk's id list, so a commit costs its id and a few bytes here.
class NodeIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t find(const Oid& id, const std::vector<Oid>& ids) const {
    if (table_.empty()) return kNone;
    for (std::size_t i = OidHash{}(id) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t n = table_[i];
      if (n == kNone || ids[n] == id) return n;
    }
  }
  // Adds node `n` (whose id is ids[n], not in the table yet).
  void insert(std::uint32_t n, const std::vector<Oid>& ids) {
    if ((count_ + 1) * 2 > table_.size()) grow(ids);
    place(n, ids);
    ++count_;
  }

 private:
  void place(std::uint32_t n, const std::vector<Oid>& ids) {
    std::size_t i = OidHash{}(ids[n]) & mask_;
    while (table_[i] != kNone) i = (i + 1) & mask_;
    table_[i] = n;
  }
  void grow(const std::vector<Oid>& ids) {
    std::vector<std::uint32_t> old = std::move(table_);
    table_.assign(std::max<std::size_t>(1024, old.size() * 2), kNone);
    mask_ = table_.size() - 1;
    for (std::uint32_t n : old)
      if (n != kNone) place(n, ids);
  }

  std::vector<std::uint32_t> table_;  // a power of two in size, at most half full
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// A reference's target followed through annotated tags. Nothing when an object on the way is
// missing or a tag cannot be read. For a commit, the walk has already read it into `node`.
struct Peeled {
  Oid id;
  git_object_t type = GIT_OBJECT_INVALID;
  std::optional<std::uint32_t> node;
};

}  // namespace

struct Walk::State {
  State(git_repository* r, const Paths& p, const std::atomic<bool>* c, std::unique_ptr<CommitGraph> g,
        git2::OdbPtr o)
      : repo(r),
        paths(p),
        cancel(c),
        graph(std::move(g)),
        odb(std::move(o)),
        packs(RawReader::packs_of(r)),
        reader(odb.get(), packs, graph.get()) {}

  static constexpr std::uint32_t kNone = NodeIndex::kNone;
  // kWalked: taken from the queue. kKept: shown under the path limit. kQueued: put in the queue
  // (a parent that path simplification cut off is read but not queued). kEmitted: placed in the
  // list's order. kSettled: not kept, and what it stands for is in `stood`.
  static constexpr std::uint8_t kWalked = 1, kKept = 2, kQueued = 4, kEmitted = 8, kSettled = 16;
  static constexpr std::uint32_t kNoLevel = UINT32_MAX;
  // Keys of commits that no child made ready: before every other key, in walk order.
  static constexpr std::int64_t kTipKeys = std::int64_t{1} << 62;
  static constexpr std::int64_t kNoKey = INT64_MAX;

  git_repository* repo;
  Paths paths;
  const std::atomic<bool>* cancel;
  std::unique_ptr<CommitGraph> graph;  // nothing when none or not trusted
  // A commit-graph asked only for levels, when the commits are read from the packs.
  std::unique_ptr<CommitGraph> level_graph;
  bool graph_confirmed = false;        // its checksums were checked before any row left
  git2::OdbPtr odb;
  std::shared_ptr<pack::PackSet> packs;  // read without libgit2's lock; null when there are none
  Reader reader;
  std::optional<Error> failed;

  // Every commit read, by node number: its id, where its live Node is, and (path limiting)
  // whether it was walked and kept.
  std::vector<Oid> ids;
  std::vector<std::uint32_t> slot;
  std::vector<std::uint8_t> flags;
  NodeIndex index;
  std::vector<Node> live;
  std::vector<std::uint32_t> free_slots;

  struct Queued {
    std::int64_t time;
    std::uint64_t seq;
    std::uint32_t node;
    // Newest committer time first; among equal times, first queued first.
    bool operator<(const Queued& o) const { return time != o.time ? time < o.time : seq > o.seq; }
  };
  std::priority_queue<Queued> queue;
  std::uint64_t seq = 0;

  // The list's order: children before parents (see history.h). Per node number: committer time,
  // topological level, walked children not placed yet, the key among equal times (the moment
  // the last of its children was placed), the walk's count when it was walked, and the parents
  // that wait for it to be placed.
  std::vector<std::int64_t> times;
  std::vector<std::uint32_t> levels;
  std::vector<std::uint32_t> pending;
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> walk_index;
  std::vector<std::uint32_t> placed_at;  // the count of commits placed before it
  // below_pool[below_at[n] .. + below_count[n]): written once, when the commit is walked.
  std::vector<std::uint32_t> below_pool, below_at, below_count;
  struct Ordered {
    std::int64_t time;
    std::int64_t key;
    std::uint32_t node;
    // Newest committer time first; among equal times, the smallest key.
    bool operator<(const Ordered& o) const { return time != o.time ? time < o.time : key > o.key; }
  };
  std::priority_queue<Ordered> order;  // walked, every walked child placed (stale entries skipped)
  // With use_levels: how many queued commits have each level, the highest level among them, and
  // how many have none.
  std::vector<std::uint32_t> level_count;
  std::uint32_t level_top = 0;
  std::size_t queued_without_level = 0;
  bool use_levels = false;
  std::int64_t next_key = 0;
  std::int64_t slack = 0;          // the widest clock skew seen between a child and its parent
  std::size_t unplaced = 0;        // walked, not placed
  std::uint32_t placed_count = 0;
  std::size_t late = 0;            // children walked after a parent of theirs was placed

  OidSet shallow;
  std::unordered_map<Oid, std::vector<std::string>, OidHash> labels;
  std::size_t walked = 0;
  std::size_t given = 0;
  Layout<Oid> lanes;
  std::deque<std::uint32_t> ready;  // walked, with final parents, rows not laid out yet
  std::deque<Commit> laid;          // rows laid out as the walk went, before those of `ready`

  // Path limiting.
  std::unique_ptr<Trees> trees;
  std::deque<std::uint32_t> waiting;    // kept, rewritten parents not known yet, in walk order
  std::vector<std::uint32_t> unknown;   // walked with unknown parts, in walk order (pruned lazily)
  std::vector<std::uint32_t> stood;     // per node number, once kSettled: the kept commit or kNone

  Node& node(std::uint32_t n) { return live[slot[n]]; }
  bool limited() const { return !paths.empty(); }

  std::uint32_t add(Node&& n) {
    const std::uint32_t number = static_cast<std::uint32_t>(ids.size());
    ids.push_back(n.id);
    flags.push_back(0);
    times.push_back(n.time);
    if (level_graph && n.level == kNoLevel) {
      if (auto pos = level_graph->find(n.id)) {
        if (const std::uint32_t level = level_graph->level(*pos); level != 0 && level < kLevelCap) n.level = level;
      }
    }
    levels.push_back(n.level);
    pending.push_back(0);
    keys.push_back(kNoKey);
    walk_index.push_back(0);
    placed_at.push_back(UINT32_MAX);
    below_at.push_back(0);
    below_count.push_back(0);
    if (trees) stood.push_back(kNone);
    index.insert(number, ids);
    if (trees) trees->remember_tree(n.id, n.tree);
    // Its parents are read when it leaves the queue: start on those not read yet.
    std::vector<Oid> unread;
    for (const Oid& p : n.parents)
      if (index.find(p, ids) == kNone) unread.push_back(p);
    reader.want(unread, n.time);
    std::uint32_t s;
    if (free_slots.empty()) {
      s = static_cast<std::uint32_t>(live.size());
      live.push_back(std::move(n));
    } else {
      s = free_slots.back();
      free_slots.pop_back();
      live[s] = std::move(n);
    }
    slot.push_back(s);
    return number;
  }
  void release(std::uint32_t n) {
    live[slot[n]] = Node();
    free_slots.push_back(slot[n]);
    slot[n] = kNone;
  }

  // The walk's state with references read and tips queued; from the objects alone unless `use_graph`.
  static Result<std::unique_ptr<State>> begin(git_repository* repo, const Paths& paths,
                                              const std::atomic<bool>* cancel, bool use_graph);
  Status read_references();
  Status step();
  void enqueue(std::uint32_t n);
  void enter(std::uint32_t n, const std::uint32_t* parents, std::size_t count);
  bool complete(std::uint32_t n) const;
  void place(std::uint32_t n);
  void place_complete();
  std::vector<std::uint32_t> order_if_ending_here() const;
  std::vector<Oid> listed_parents(std::uint32_t n, const std::vector<Oid>& parents) const;
  void drain_waiting();
  void keep_or_drop(std::uint32_t n, bool kept);
  void deliver(std::uint32_t child, std::uint32_t part, std::vector<Oid> ids, std::vector<std::uint32_t>& settled);
  void settle(std::vector<std::uint32_t>& settled);
  std::unordered_map<std::uint32_t, std::vector<Oid>> parents_if_ending_here();
  Status decode(const std::vector<std::uint32_t>& numbers);
  Status walk_to(std::size_t rows, std::size_t until);
  void lay_out_ready();
  std::size_t waiting_rows() const { return laid.size() + ready.size(); }
  // Rows laid out before this many more commits are walked after them only when the commit-graph
  // tells nothing: a child older than its parent by more than the skew seen so far and found
  // further on than this comes after its parent's row (see history.h).
  static constexpr std::size_t kLookahead = 1024;
  // The clock skew the walk waits out at most.
  static constexpr std::int64_t kMostSlack = 24 * 3600;
  Commit commit_of(std::uint32_t n, Row row, bool keep_texts);
};

// Drops, when a step ends, the pages of the packs' indexes that it touched: a walk left open
// between steps (the list waiting for the user to scroll) then keeps none of them resident.
struct TrimIndexesAtEnd {
  std::shared_ptr<pack::PackSet> packs;
  ~TrimIndexesAtEnd() {
    if (packs) packs->trim();
  }
};

// References, their labels, and the tips of the walk, queued in reference-name order and then
// HEAD, as git log --all queues them (which decides only between equal committer times).
Status Walk::State::read_references() {
  // Follows annotated tags. A missing object makes the reference unusable (skipped, as one that
  // cannot be peeled); a commit is read once here and the walk reuses it.
  std::unordered_map<Oid, std::uint32_t, OidHash> node_of_tip;
  auto peel = [&](Oid id) -> std::optional<Peeled> {
    RawReader::Object obj;
    for (int depth = 0; depth < kDeepestTagChain; ++depth) {
      if (const std::uint32_t known = index.find(id, ids); known != kNone) return Peeled{id, GIT_OBJECT_COMMIT, known};
      // What the commit-graph holds is a commit; the walk takes it from there and reads only its
      // texts, later and alongside the others.
      if (graph && graph->find(id)) {
        Peeled p{id, GIT_OBJECT_COMMIT, std::nullopt};
        if (auto n = reader.read(id)) p.node = add(std::move(*n));
        return p;
      }
      if (reader.raw.read(id, obj) < 0) {
        git_error_clear();
        return std::nullopt;
      }
      const git_object_t type = obj.type;
      if (type == GIT_OBJECT_TAG) {
        const std::string_view data = obj.view();
        if (!data.starts_with("object ") || data.size() < 47) return std::nullopt;
        auto target = Oid::parse(data.substr(7, 40));
        if (!target) return std::nullopt;
        id = *target;
        continue;
      }
      Peeled p{id, type, std::nullopt};
      // A commit that cannot be parsed is reported below when it becomes a tip.
      if (type == GIT_OBJECT_COMMIT) {
        if (auto n = parse_node(id, obj.view())) p.node = add(std::move(*n));
      }
      return p;
    }
    return std::nullopt;  // a loop of tags
  };

  git_reference_iterator* it_raw = nullptr;
  if (int rc = git_reference_iterator_new(&it_raw, repo); rc < 0) return git2::last_error(rc);
  git2::ReferenceIteratorPtr it(it_raw);
  struct Label {
    std::string full;
    std::string short_name;
    Oid target;
    git_object_t type;
  };
  std::vector<Label> found;
  int errors_in_a_row = 0;
  for (;;) {
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      // An unreadable reference is skipped; a store that keeps failing ends the iteration.
      git_error_clear();
      if (++errors_in_a_row > kBrokenStoreErrors) break;
      continue;
    }
    errors_in_a_row = 0;
    git2::ReferencePtr ref(ref_raw);
    // Varnel's own records (what a discard threw away) are no part of the project's history.
    if (std::string_view(git_reference_name(ref.get())).starts_with("refs/varnel/")) continue;
    // A direct reference is its own resolution: resolving it would look it up by name again,
    // a file system lookup per reference.
    git2::ReferencePtr resolved;
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
      git_reference* resolved_raw = nullptr;
      if (git_reference_resolve(&resolved_raw, ref.get()) < 0) {
        git_error_clear();
        continue;
      }
      resolved.reset(resolved_raw);
    }
    const git_reference* direct = resolved ? resolved.get() : ref.get();
    const git_oid* target = git_reference_target_peel(direct);
    if (!target) target = git_reference_target(direct);
    if (!target) continue;
    auto peeled = peel(git2::to_oid(*target));
    if (!peeled) continue;
    if (peeled->node) node_of_tip.emplace(peeled->id, *peeled->node);
    const char* name = git_reference_name(ref.get());
    found.push_back({name, history::short_name(name), peeled->id, peeled->type});
  }
  std::sort(found.begin(), found.end(), [](const Label& a, const Label& b) { return a.full < b.full; });

  std::vector<Oid> failed_tips;  // commits that exist but could not be parsed
  auto add_tip = [&](const Oid& id, git_object_t type) {
    if (type != GIT_OBJECT_COMMIT) return;  // a tag of a tree or blob names no history
    auto n = node_of_tip.find(id);
    if (n == node_of_tip.end()) {
      failed_tips.push_back(id);
    } else if (n->second != kNone) {
      enqueue(n->second);
      n->second = kNone;  // queued once
    }
  };
  for (const Label& l : found) add_tip(l.target, l.type);
  // Unborn or broken HEAD adds nothing.
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") == 0) {
    if (auto peeled = peel(git2::to_oid(head))) {
      if (peeled->node) node_of_tip.emplace(peeled->id, *peeled->node);
      add_tip(peeled->id, peeled->type);
    }
  } else {
    git_error_clear();
  }
  // Report the parse failure of a tip commit the same way as for any walked commit.
  if (!failed_tips.empty()) {
    if (auto r = reader.read(failed_tips.front()); !r) return r.error();
  }
  for (Label& l : found) labels[l.target].push_back(std::move(l.short_name));
  return {};
}

void Walk::State::enqueue(std::uint32_t n) {
  if (flags[n] & kQueued) return;
  flags[n] |= kQueued;
  queue.push({times[n], seq++, n});
  if (!use_levels) return;
  const std::uint32_t level = levels[n];
  if (level == kNoLevel) {
    ++queued_without_level;
    return;
  }
  if (level >= level_count.size()) level_count.resize(std::size_t{level} + 1);
  ++level_count[level];
  level_top = std::max(level_top, level);
}

// Takes the newest queued commit, reads its parents not read yet and queues them. A shallow
// clone's history stops at the commits its shallow file names: git walks each as a root, so its
// recorded parents (never fetched) are neither read nor drawn nor compared with for path
// limiting. With a path limit, a commit equal to one of its parents for the paths is walked on to
// that parent alone (history.h: Trees::sameness). This is the one place where a walked commit's
// parents are decided.
Status Walk::State::step() {
  const std::uint32_t n = queue.top().node;
  queue.pop();
  if (use_levels) {
    if (levels[n] == kNoLevel) {
      --queued_without_level;
    } else {
      --level_count[levels[n]];
      while (level_top > 0 && level_count[level_top] == 0) --level_top;
    }
  }
  ++walked;
  if (!shallow.empty() && shallow.count(node(n).id)) node(n).parents.clear();
  // By index: reading a parent grows `live` and may move the nodes.
  for (std::size_t k = 0; k < node(n).parents.size(); ++k) {
    const Oid parent = node(n).parents[k];
    if (index.find(parent, ids) != kNone) continue;
    auto read = reader.read(parent);
    if (!read) return read.error();
    add(std::move(*read));
  }
  bool kept = false;
  if (limited()) {
    const Trees::Sameness same = trees->sameness(node(n).id, node(n).parents, paths);
    kept = same.kept;
    if (same.same_as) node(n).parents = {node(n).parents[*same.same_as]};
  }
  std::uint32_t numbers[8];
  std::vector<std::uint32_t> more;
  const std::size_t count = node(n).parents.size();
  std::uint32_t* parents = numbers;
  if (count > 8) {
    more.resize(count);
    parents = more.data();
  }
  for (std::size_t k = 0; k < count; ++k) {
    parents[k] = index.find(node(n).parents[k], ids);
    enqueue(parents[k]);
  }
  enter(n, parents, count);
  if (limited()) keep_or_drop(n, kept);
  return {};
}

// A walked commit joins the ordering: it waits for its parents to be placed after it, and is
// ready itself once each of its walked children is placed.
void Walk::State::enter(std::uint32_t n, const std::uint32_t* parents, std::size_t count) {
  flags[n] |= kWalked;
  walk_index[n] = static_cast<std::uint32_t>(walked);
  ++unplaced;
  below_at[n] = static_cast<std::uint32_t>(below_pool.size());
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t p = parents[k];
    if (times[p] > times[n]) slack = std::max(slack, std::min(times[p] - times[n], kMostSlack));
    if (flags[p] & kEmitted) {
      ++late;  // placed already: the limit of the order without levels (history.h)
      continue;
    }
    below_pool.push_back(p);
    ++below_count[n];
    ++pending[p];
  }
  if (pending[n] == 0) {
    if (keys[n] == kNoKey) keys[n] = static_cast<std::int64_t>(walked) - kTipKeys;
    order.push({times[n], keys[n], n});
  }
}

// Whether no child of a walked commit can be found any more, and no commit that comes before it
// in the list can still join the ordering ahead of it.
bool Walk::State::complete(std::uint32_t n) const {
  if (queue.empty()) return true;
  // A queued commit as new as this one may come first; a commit not queued yet only follows
  // children of its own that are not placed.
  if (queue.top().time >= times[n]) return false;
  // Every commit not walked yet descends from the queue, and a child's level is above its
  // parent's: when no queued level is above this commit's, none of them is its child.
  if (use_levels) return queued_without_level == 0 && level_top <= levels[n];
  return queue.top().time < times[n] - slack && walked >= walk_index[n] + kLookahead;
}

void Walk::State::place(std::uint32_t n) {
  flags[n] |= kEmitted;
  placed_at[n] = placed_count++;
  --unplaced;
  for (std::uint32_t k = 0; k < below_count[n]; ++k) {
    const std::uint32_t p = below_pool[below_at[n] + k];
    keys[p] = next_key++;
    if (--pending[p] == 0 && (flags[p] & kWalked) && !(flags[p] & kEmitted)) order.push({times[p], keys[p], p});
  }
  if (!limited())
    ready.push_back(n);
  else if (flags[n] & kKept)
    waiting.push_back(n);
}

// git's order for --date-order: of the commits whose children are all placed, the newest
// committer time first, and among equal times the one whose last child was placed first (the
// tips, with no child, before all, in the order the walk took them). Placed only when complete.
void Walk::State::place_complete() {
  while (!order.empty()) {
    const Ordered top = order.top();
    const std::uint32_t n = top.node;
    if ((flags[n] & kEmitted) || pending[n] != 0 || keys[n] != top.key) {
      order.pop();  // stale: placed, or a child found since, or ready again with a later key
      continue;
    }
    if (!complete(n)) break;
    order.pop();
    place(n);
  }
  if (limited()) drain_waiting();
}

// The walked commits not placed yet in the order they would take if the history ended here.
std::vector<std::uint32_t> Walk::State::order_if_ending_here() const {
  std::vector<std::uint32_t> out;
  if (unplaced == 0) return out;
  out.reserve(unplaced);
  auto heap = order;
  std::unordered_map<std::uint32_t, std::uint32_t> placed_children;
  std::unordered_map<std::uint32_t, std::int64_t> later_keys;
  std::unordered_set<std::uint32_t> placed;
  std::int64_t key = next_key;
  auto key_of = [&](std::uint32_t n) {
    auto k = later_keys.find(n);
    return k == later_keys.end() ? keys[n] : k->second;
  };
  while (!heap.empty()) {
    const Ordered top = heap.top();
    heap.pop();
    const std::uint32_t n = top.node;
    auto c = placed_children.find(n);
    const std::uint32_t left = pending[n] - (c == placed_children.end() ? 0 : c->second);
    if ((flags[n] & kEmitted) || placed.count(n) || left != 0 || key_of(n) != top.key) continue;
    placed.insert(n);
    out.push_back(n);
    for (std::uint32_t k = 0; k < below_count[n]; ++k) {
      const std::uint32_t p = below_pool[below_at[n] + k];
      later_keys[p] = key++;
      if (++placed_children[p] == pending[p] && (flags[p] & kWalked) && !(flags[p] & kEmitted))
        heap.push({times[p], later_keys[p], p});
    }
  }
  return out;
}

// The parents a row is drawn to: all of them, except a parent placed before its child was found
// (the limit of the order without levels), which is drawn as a parent beyond the list would be.
std::vector<Oid> Walk::State::listed_parents(std::uint32_t n, const std::vector<Oid>& parents) const {
  if (late == 0) return parents;
  std::vector<Oid> out;
  for (const Oid& o : parents) {
    const std::uint32_t p = index.find(o, ids);
    if (p == kNone || !(flags[p] & kEmitted) || placed_at[p] > placed_at[n]) out.push_back(o);
  }
  return out;
}

void Walk::State::drain_waiting() {
  while (!waiting.empty() && node(waiting.front()).resolved) {
    ready.push_back(waiting.front());
    waiting.pop_front();
  }
}

// Path limiting as the walk goes. A kept commit's rewritten parents are, per parent it was walked
// on to, in order: the parent itself when it is kept; what the parent stands for when it is not
// kept (what its one parent stands for, recursively; nothing for a root). Repeats are dropped,
// keeping the first. A parent not settled yet is unknown; when it is walked and kept, or not kept
// and what it stands for is known, it is delivered to the children waiting for it.
void Walk::State::keep_or_drop(std::uint32_t n, bool kept) {
  std::vector<std::uint32_t> settled;
  if (kept) {
    flags[n] |= kKept;
    for (auto [child, part] : std::exchange(node(n).waiters, {})) deliver(child, part, {node(n).id}, settled);
  }
  Node& x = node(n);
  x.parts.resize(x.parents.size());
  for (std::uint32_t k = 0; k < x.parents.size(); ++k) {
    const std::uint32_t p = index.find(x.parents[k], ids);
    if (flags[p] & kKept) {
      x.parts[k] = {true, {x.parents[k]}};
    } else if (flags[p] & kSettled) {  // walked before its child (clock skew)
      x.parts[k].known = true;
      if (stood[p] != kNone) x.parts[k].ids = {ids[stood[p]]};
    } else {
      node(p).waiters.emplace_back(n, k);
      ++x.unknown;
    }
  }
  if (x.unknown == 0)
    settled.push_back(n);
  else
    unknown.push_back(n);
  settle(settled);
}

void Walk::State::deliver(std::uint32_t child, std::uint32_t part, std::vector<Oid> stands_for,
                          std::vector<std::uint32_t>& settled) {
  Node& c = node(child);
  c.parts[part] = {true, std::move(stands_for)};
  if (--c.unknown == 0) settled.push_back(child);
}

// Commits whose parts are all known: a kept one has its rewritten parents; one not kept hands
// what it stands for to its waiting children, which may settle in turn, and is forgotten.
void Walk::State::settle(std::vector<std::uint32_t>& settled) {
  while (!settled.empty()) {
    const std::uint32_t n = settled.back();
    settled.pop_back();
    Node& x = node(n);
    std::vector<Oid> list;
    for (Node::Part& part : x.parts)
      for (const Oid& o : part.ids)
        if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
    x.parts.clear();
    x.parts.shrink_to_fit();
    if (flags[n] & kKept) {
      x.parents = std::move(list);
      x.resolved = true;
      continue;
    }
    // Not kept: walked on to one parent at most, so it stands for one kept commit at most.
    flags[n] |= kSettled;
    if (!list.empty()) stood[n] = index.find(list.front(), ids);
    for (auto [child, part] : std::exchange(x.waiters, {})) deliver(child, part, list, settled);
    release(n);
  }
  drain_waiting();
}

// What each walked commit with unknown parts would get if the history ended at the commits walked
// so far: an unknown parent then stands for nothing unless it was walked, in which case it stands
// for what it would get itself. Mostly an unknown parent was walked after its child, so taking
// the latest walked first finds it ready; one walked before (clock skew) is worked out first.
std::unordered_map<std::uint32_t, std::vector<Oid>> Walk::State::parents_if_ending_here() {
  std::unordered_map<std::uint32_t, std::vector<Oid>> out;
  auto open = [&](std::uint32_t n) {
    return n != kNone && slot[n] != kNone && !node(n).resolved && node(n).unknown != 0;
  };
  std::vector<std::uint32_t> stack;
  for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
    if (!open(*it) || out.count(*it)) continue;
    stack.assign(1, *it);
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      if (out.count(n)) {
        stack.pop_back();
        continue;
      }
      const Node& x = node(n);
      bool missing = false;
      for (std::size_t k = 0; k < x.parts.size(); ++k) {
        if (x.parts[k].known) continue;
        const std::uint32_t p = index.find(x.parents[k], ids);
        if ((flags[p] & kWalked) && open(p) && !out.count(p)) {
          stack.push_back(p);
          missing = true;
        }
      }
      if (missing) continue;
      std::vector<Oid> list;
      auto append = [&list](const Oid& o) {
        if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
      };
      for (std::size_t k = 0; k < x.parts.size(); ++k) {
        if (x.parts[k].known) {
          for (const Oid& o : x.parts[k].ids) append(o);
        } else if (auto p = out.find(index.find(x.parents[k], ids)); p != out.end()) {
          for (const Oid& o : p->second) append(o);
        }
      }
      out.emplace(n, std::move(list));
      stack.pop_back();
    }
  }
  return out;
}

Status Walk::State::decode(const std::vector<std::uint32_t>& numbers) {
  std::vector<Node*> nodes;
  nodes.reserve(numbers.size());
  for (std::uint32_t n : numbers) nodes.push_back(&node(n));
  return decode_texts(odb.get(), packs, nodes, cancel);
}

Commit Walk::State::commit_of(std::uint32_t n, Row row, bool keep_texts) {
  Node& x = node(n);
  Commit c;
  c.id = x.id;
  c.summary = keep_texts ? x.summary : std::move(x.summary);
  c.author = keep_texts ? x.author : std::move(x.author);
  c.date = keep_texts ? x.date : std::move(x.date);
  if (auto l = labels.find(x.id); l != labels.end()) c.refs = l->second;
  c.row = std::move(row);
  return c;
}

// Rows whose commits have their texts are laid out at once: with the read-ahead the walk often
// waits for the scan, and the layout then costs nothing. The commit-graph's rows wait for their
// texts, read together once the walk stops.
void Walk::State::lay_out_ready() {
  while (!ready.empty() && node(ready.front()).decoded) {
    const std::uint32_t n = ready.front();
    Row row = late == 0 ? lanes.add(node(n).id, node(n).parents) : lanes.add(node(n).id, listed_parents(n, node(n).parents));
    laid.push_back(commit_of(n, std::move(row), false));
    release(n);
    ready.pop_front();
  }
}

Status Walk::State::walk_to(std::size_t rows, std::size_t until) {
  while (waiting_rows() < rows && walked < until && !queue.empty()) {
    if (is_set(cancel)) return {};
    if (auto st = step(); !st) return st;
    place_complete();
    lay_out_ready();
  }
  // Forget the commits that have settled since, so that the list stays as short as what waits.
  if (limited()) std::erase_if(unknown, [&](std::uint32_t n) { return slot[n] == kNone || node(n).unknown == 0; });
  return {};
}

Result<std::unique_ptr<Walk::State>> Walk::State::begin(git_repository* repo, const Paths& paths,
                                                       const std::atomic<bool>* cancel, bool use_graph) {
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(odb_raw);
  // Without a path limit every walked commit is inflated for its texts anyway, and reading
  // them ahead in the pack's order beats taking the parents from the commit-graph and then
  // looking each commit up for its texts. Path limits keep the commit-graph for its filters.
  // The graph's levels still order the list (looked up by id, a small part of reading a commit).
  std::unique_ptr<CommitGraph> graph = use_graph ? CommitGraph::open(repo) : nullptr;
  std::unique_ptr<CommitGraph> levels_only;
  if (graph && paths.empty() && Scanner::worth_it(RawReader::packs_of(repo))) levels_only = std::move(graph);
  auto s = std::make_unique<Walk::State>(repo, paths, cancel, std::move(graph), std::move(odb));
  s->level_graph = std::move(levels_only);
  s->graph_confirmed = !s->graph && !s->level_graph;
  if (!paths.empty()) {
    s->trees = std::make_unique<Trees>(repo, s->packs);
    if (s->graph) s->trees->use_filters(s->graph.get(), paths);
  }
  const CommitGraph* g = s->graph ? s->graph.get() : s->level_graph.get();
  s->use_levels = g && g->size() > 0 && g->level(0) != 0;
  s->shallow = shallow_commits(repo);
  if (auto st = s->read_references(); !st) return st.error();
  return s;
}

Walk::Walk(std::unique_ptr<State> state) : s_(std::move(state)) {}
Walk::~Walk() = default;

Result<std::unique_ptr<Walk>> Walk::start(git_repository* repo, const Paths& paths, const std::atomic<bool>* cancel) {
  git2::init();
  const PackWindowLimit windows;
  auto state = State::begin(repo, paths, cancel, true);
  // The commit-graph may have misled the start as well; the objects decide.
  if (!state) state = State::begin(repo, paths, cancel, false);
  if (!state) return state.error();
  return std::unique_ptr<Walk>(new Walk(std::move(*state)));
}

// A commit-graph whose checksum turns out wrong may have told anything. Its checksums are checked
// on a second thread while the walk runs; before the first row leaves, or when the walk fails, a
// walk that used an unverified graph starts again from the objects and walks as far as it had.
// Whether it did is the answer.
Result<bool> Walk::confirm_graph() {
  State& s = *s_;
  if (s.graph_confirmed) return false;
  s.graph_confirmed = true;
  if ((s.graph ? s.graph : s.level_graph)->verified()) return false;
  const std::size_t walked = s.walked;
  auto fresh = State::begin(s.repo, s.paths, s.cancel, false);
  if (!fresh) return fresh.error();
  s_ = std::move(*fresh);
  if (auto st = s_->walk_to(SIZE_MAX, walked); !st) return st.error();
  return true;
}

Status Walk::next(std::vector<Commit>& out, std::size_t rows, std::size_t until) {
  if (s_->failed) return *s_->failed;
  const PackWindowLimit windows;
  const TrimIndexesAtEnd trim{s_->packs};
  for (;;) {
    Status st = s_->walk_to(rows, until);
    s_->reader.pause();
    if (st && s_->waiting_rows() == 0) return {};
    auto restarted = confirm_graph();
    if (!restarted) st = restarted.error();
    if (restarted && *restarted) continue;
    if (!st) {
      s_->failed = st.error();
      return st;
    }
    break;
  }
  State& s = *s_;
  const std::size_t count = std::min(rows, s.waiting_rows());
  const std::size_t from_ready = count - std::min(count, s.laid.size());
  std::vector<std::uint32_t> batch(s.ready.begin(), s.ready.begin() + static_cast<std::ptrdiff_t>(from_ready));
  if (auto st = s.decode(batch); !st) {
    s.failed = st.error();
    return st;
  }
  if (is_set(s.cancel)) return {};  // decoded texts stay; the rows are laid out next time
  s.lay_out_ready();
  // Reserved exactly only when empty: reserving on top of a list that steps keep growing would
  // copy the whole list at every step.
  if (out.empty()) out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(s.laid.front()));
    s.laid.pop_front();
  }
  s.given += count;
  return {};
}

Result<std::vector<Commit>> Walk::tail() {
  if (s_->failed) return *s_->failed;
  if (s_->waiting_rows() == 0 && s_->waiting.empty() && s_->unplaced == 0) return std::vector<Commit>{};
  const PackWindowLimit windows;
  const TrimIndexesAtEnd trim{s_->packs};
  if (auto restarted = confirm_graph(); !restarted) {
    s_->failed = restarted.error();
    return restarted.error();
  }
  State& s = *s_;
  std::vector<std::uint32_t> rows(s.ready.begin(), s.ready.end());
  rows.insert(rows.end(), s.waiting.begin(), s.waiting.end());
  for (const std::uint32_t n : s.order_if_ending_here())
    if (!s.limited() || (s.flags[n] & State::kKept)) rows.push_back(n);
  if (auto st = s.decode(rows); !st) {
    s.failed = st.error();
    return st.error();
  }
  if (is_set(s.cancel)) return std::vector<Commit>{};
  const auto ending = s.parents_if_ending_here();
  Layout<Oid> lanes = s.lanes;  // a copy: the walk's own layout goes on from the rows given
  // Rows laid out already are copied: a walk that goes on gives them itself.
  std::vector<Commit> out;
  out.reserve(s.laid.size() + rows.size());
  out.insert(out.end(), s.laid.begin(), s.laid.end());
  for (std::uint32_t n : rows) {
    const Node& x = s.node(n);
    const auto e = x.resolved || !s.limited() ? ending.end() : ending.find(n);
    out.push_back(s.commit_of(n, lanes.add(x.id, s.listed_parents(n, e == ending.end() ? x.parents : e->second)), true));
  }
  return out;
}

bool Walk::done() const {
  return !s_->failed && s_->queue.empty() && s_->waiting_rows() == 0 && s_->waiting.empty() && s_->unplaced == 0;
}
bool Walk::cancelled() const { return is_set(s_->cancel); }
std::size_t Walk::walked() const { return s_->walked; }
std::size_t Walk::given() const { return s_->given; }

Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths) {
  bool cut = false;
  return load(repo, limit, paths, cut);
}

Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths, bool& cut) {
  cut = false;
  auto walk = Walk::start(repo, paths);
  if (!walk) return walk.error();
  std::vector<Commit> commits;
  if (auto st = (*walk)->next(commits, SIZE_MAX, limit); !st) return st.error();
  auto tail = (*walk)->tail();
  if (!tail) return tail.error();
  commits.insert(commits.end(), std::make_move_iterator(tail->begin()), std::make_move_iterator(tail->end()));
  // With a path limit the walk's end is not the list's: commits touching the paths may lie beyond.
  cut = !(*walk)->done();
  return commits;
}

}  // namespace varnel::history
