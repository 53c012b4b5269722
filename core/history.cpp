#include "core/history.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include <git2/sys/odb_backend.h>

#include "core/commit_graph.h"
#include "core/git2.h"
#include "core/shallow.h"
#include "core/text.h"

namespace varnel::history {

namespace {

constexpr std::string_view kParseFailed = "object parsing failed";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One signature header ("Name <mail> 1700000000 +0100"), as raw bytes.
struct Signature {
  std::string_view name;
  std::string_view email;
  std::optional<GitTime> time;  // nothing when the time does not parse
};

std::optional<GitTime> parse_time(std::string_view s) {
  s = trim_ascii(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t digits_start = i;
  std::int64_t seconds = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (i - digits_start >= 18) return std::nullopt;  // would overflow
    seconds = seconds * 10 + (s[i] - '0');
    ++i;
  }
  if (i == digits_start) return std::nullopt;
  GitTime t;
  t.seconds = negative ? -seconds : seconds;
  std::string_view zone = trim_ascii(s.substr(i));
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
      std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
    t.offset_minutes = zone[0] == '-' ? -minutes : minutes;
    t.negative_zero = zone[0] == '-' && minutes == 0;
  } else if (!zone.empty()) {
    return std::nullopt;  // a zone that is not "+hhmm" makes the time unreadable
  }
  return t;
}

std::optional<Signature> parse_signature(std::string_view line) {
  const std::size_t lt = line.find('<');
  if (lt == std::string_view::npos) return std::nullopt;
  const std::size_t gt = line.find('>', lt + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  Signature sig;
  sig.name = trim_ascii(line.substr(0, lt));
  sig.email = line.substr(lt + 1, gt - lt - 1);
  sig.time = parse_time(line.substr(line.rfind('>') + 1));
  return sig;
}

// The fields of a raw commit object that the history needs.
struct RawCommit {
  std::optional<Oid> tree;
  std::vector<Oid> parents;
  std::optional<std::string_view> author;     // the header's value, without "author "
  std::optional<std::string_view> committer;  // the same for "committer "
  std::string_view message;
};

// Parses the header of a raw commit. Continuation lines (a signature's, a merge tag's) and
// unknown headers are skipped; only the first author and committer count, as in git.
std::optional<RawCommit> parse_commit(std::string_view data) {
  RawCommit c;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      c.message = pos <= data.size() ? data.substr(pos) : std::string_view();
      return c;
    }
    if (line.starts_with("tree ")) {
      if (c.tree) continue;
      c.tree = Oid::parse(line.substr(5));
      if (!c.tree) return std::nullopt;
    } else if (line.starts_with("parent ")) {
      auto id = Oid::parse(line.substr(7));
      if (!id) return std::nullopt;
      c.parents.push_back(*id);
    } else if (line.starts_with("author ")) {
      if (!c.author) c.author = line.substr(7);
    } else if (line.starts_with("committer ")) {
      if (!c.committer) c.committer = line.substr(10);
    }
  }
  return c;  // a commit without a message
}

std::string day_text(const std::optional<GitTime>& t) {
  if (!t) return {};
  return format_day(*t).value_or(std::string());
}

std::string object_text(git_object_t type) {
  const char* s = git_object_type2string(type);
  return s ? s : "unknown";
}

// Reads raw objects straight from the object database's backends. Going through git_odb_read
// would also keep every object read in libgit2's process-wide object cache (up to 256 MB by
// default), which a walk over tens of thousands of commits and trees fills for nothing: each
// object is parsed once here and never asked for again.
class RawReader {
 public:
  struct Object {
    void* data = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    git_odb_backend* owner = nullptr;
    git_odb_object* cached = nullptr;  // when the fallback read through the cache
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { release(); }
    void release() {
      if (owner && data) git_odb_backend_data_free(owner, data);
      if (cached) git_odb_object_free(cached);
      data = nullptr;
      owner = nullptr;
      cached = nullptr;
    }
    std::string_view view() const {
      if (cached) return {static_cast<const char*>(git_odb_object_data(cached)), git_odb_object_size(cached)};
      return {static_cast<const char*>(data), size};
    }
  };

  explicit RawReader(git_odb* odb) : odb_(odb) {
    const std::size_t n = git_odb_num_backends(odb);
    for (std::size_t i = 0; i < n; ++i) {
      git_odb_backend* b = nullptr;
      if (git_odb_get_backend(&b, odb, i) == 0 && b && b->read) backends_.push_back(b);
    }
  }

  // 0, or libgit2's error code with its error set.
  int read(const Oid& id, Object& out) {
    out.release();
    const git_oid gid = git2::to_git(id);
    for (git_odb_backend* b : backends_) {
      const int rc = b->read(&out.data, &out.size, &out.type, b, &gid);
      if (rc == 0) {
        out.owner = b;
        return 0;
      }
      out.data = nullptr;
      if (rc != GIT_ENOTFOUND && rc != GIT_PASSTHROUGH) return rc;
    }
    // Not found directly: let the object database refresh its packs and word the error.
    git_error_clear();
    const int rc = git_odb_read(&out.cached, odb_, &gid);
    if (rc == 0) out.type = git_odb_object_type(out.cached);
    return rc;
  }

 private:
  git_odb* odb_;
  std::vector<git_odb_backend*> backends_;
};

// While one load runs, libgit2 maps pack files through windows of at most 8 MB and keeps at
// most 24 MB of them mapped. Its defaults (1 GB windows, 8 GB mapped) leave every page that a
// walk touched resident: commits and, with a path limit, tens of thousands of trees scattered
// through the pack, which more than doubled the process's resident size on a large repository.
// The settings are process-wide, so the previous ones come back when the load ends.
class PackWindowLimit {
 public:
  PackWindowLimit() {
    ok_ = git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &size_) == 0 &&
          git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &limit_) == 0;
    if (!ok_) return;
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, std::min<std::size_t>(size_, std::size_t{8} << 20));
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, std::min<std::size_t>(limit_, std::size_t{24} << 20));
  }
  ~PackWindowLimit() {
    if (!ok_) return;
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, size_);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, limit_);
  }
  PackWindowLimit(const PackWindowLimit&) = delete;
  PackWindowLimit& operator=(const PackWindowLimit&) = delete;

 private:
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
  bool ok_ = false;
};

// One commit read by the walk.
struct Node {
  Oid id;
  std::vector<Oid> parents;
  Oid tree;
  std::int64_t time = 0;  // committer time, the walk's key
  std::string summary;
  std::string author;
  std::string date;
  bool decoded = true;  // false while only the commit-graph's fields are known
};

// Fills the texts of a node: summary, author and date.
Status texts(const RawCommit& parsed, Node& n) {
  if (!parsed.author) return Error(std::string(kParseFailed));
  auto author = parse_signature(*parsed.author);
  if (!author) return Error(std::string(kParseFailed));
  n.summary = summary_of(parsed.message);
  n.author = decode_utf8(author->name);
  n.date = day_text(author->time);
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

// Reads commits on a second thread ahead of the walk. When the walk queues a commit, its
// parents will be read as soon as it is taken from the queue; they are read here meanwhile,
// those of the newest queued commits first. The walk takes what is ready, waits for what is
// being read, and reads everything else itself, so its result and its errors are its own.
class Prefetcher {
 public:
  explicit Prefetcher(git_odb* odb) : odb_(odb) {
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

  // Asks for the parents of a commit just queued with committer time `time`.
  void want(const std::vector<Oid>& ids, std::int64_t time) {
    if (!thread_.joinable() || ids.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      for (const Oid& id : ids)
        if (slots_.try_emplace(id).second) jobs_.push({time, seq_++, id});
    }
    wanted_.notify_one();
  }

  // The commit if it was read ahead; nothing when the walk has to read it itself.
  std::unique_ptr<Node> take(const Oid& id) {
    if (!thread_.joinable()) return nullptr;
    std::unique_lock lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    // Only the walk's thread adds slots, so `it` stays valid while it waits here.
    done_.wait(lock, [&] { return it->second.state != State::Reading; });
    it->second.state = State::Taken;
    return std::move(it->second.node);
  }

 private:
  enum class State : std::uint8_t { Wanted, Reading, Read, Taken };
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
    RawReader reader(odb_);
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
      Slot& slot = slots_.find(id)->second;  // found again: the walk may have added slots meanwhile
      slot.node = std::move(node);
      slot.state = State::Read;
      done_.notify_all();
    }
  }

  git_odb* odb_;
  std::mutex mutex_;
  std::condition_variable wanted_, done_;
  std::priority_queue<Job> jobs_;
  std::unordered_map<Oid, Slot, OidHash> slots_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above exists
};

class Walker {
 public:
  // Without a commit-graph every walked commit is inflated, so a second thread reads ahead.
  Walker(git_odb* odb, const CommitGraph* graph)
      : reader(odb), graph_(graph), prefetch_(graph ? nullptr : std::make_unique<Prefetcher>(odb)) {}

  // Reads a commit into a new node; the repository library's error, or a parse error. A commit
  // that the commit-graph holds is taken from there, leaving its texts for decode().
  Result<std::uint32_t> read(const Oid& id) {
    if (graph_) {
      if (auto pos = graph_->find(id)) {
        Node n;
        n.id = id;
        n.parents = graph_->parents(*pos);
        n.tree = graph_->tree(*pos);
        n.time = graph_->time(*pos);
        n.decoded = false;
        nodes.push_back(std::move(n));
        return static_cast<std::uint32_t>(nodes.size() - 1);
      }
    }
    if (prefetch_) {
      if (auto ready = prefetch_->take(id)) return push(std::move(*ready));
    }
    const int rc = reader.read(id, object_);
    if (rc < 0) return git2::last_error(rc);
    if (object_.type != GIT_OBJECT_COMMIT)
      return Error("object " + id.hex() + " is a " + object_text(object_.type) + ", not a commit");
    auto r = add(id, object_.view());
    object_.release();
    return r;
  }

  Result<std::uint32_t> add(const Oid& id, std::string_view data) {
    auto node = parse_node(id, data);
    if (!node) return node.error();
    return push(std::move(*node));
  }

  // Reads the texts of a node that the walk took from the commit-graph.
  static Status decode(RawReader& reader, Node& n) {
    if (n.decoded) return {};
    RawReader::Object object;
    const int rc = reader.read(n.id, object);
    if (rc < 0) return git2::last_error(rc);
    if (object.type != GIT_OBJECT_COMMIT)
      return Error("object " + n.id.hex() + " is a " + object_text(object.type) + ", not a commit");
    auto parsed = parse_commit(object.view());
    if (!parsed) return Error(std::string(kParseFailed));
    n.decoded = true;
    return texts(*parsed, n);
  }

  static std::string_view data_of(git_odb_object* raw) {
    return {static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)};
  }

  std::vector<Node> nodes;
  RawReader reader;

 private:
  std::uint32_t push(Node&& n) {
    // Its parents are read when it leaves the queue: start on them now.
    if (prefetch_) prefetch_->want(n.parents, n.time);
    nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  RawReader::Object object_;
  const CommitGraph* graph_;
  std::unique_ptr<Prefetcher> prefetch_;
};

// A reference's target followed through annotated tags. Nothing when an object on the way is
// missing or a tag cannot be read. For a commit, the walker has already read it into `node`.
struct Peeled {
  Oid id;
  git_object_t type = GIT_OBJECT_INVALID;
  std::optional<std::uint32_t> node;
};

Status decode_range(git_odb* odb, std::vector<Node>& nodes, const std::vector<std::uint32_t>& order,
                    std::size_t begin, std::size_t end) {
  RawReader reader(odb);
  for (std::size_t i = begin; i < end; ++i)
    if (auto st = Walker::decode(reader, nodes[order[i]]); !st) return st;
  return {};
}

// The texts of the listed commits that the walk took from the commit-graph. Each commit is
// inflated and parsed on its own, so a second thread takes the older half of the list while
// this one takes the newer; the first error in list order is the one reported.
Status decode_texts(git_odb* odb, std::vector<Node>& nodes, const std::vector<std::uint32_t>& order) {
  std::size_t pending = 0;
  for (std::uint32_t n : order) pending += !nodes[n].decoded;
  constexpr std::size_t kWorthAThread = 2048;
  if (pending < kWorthAThread) return decode_range(odb, nodes, order, 0, order.size());
  std::size_t mid = 0;
  for (std::size_t seen = 0; mid < order.size() && seen < pending / 2; ++mid) seen += !nodes[order[mid]].decoded;
  Status older;
  std::thread helper;
  try {
    helper = std::thread([&] { older = decode_range(odb, nodes, order, mid, order.size()); });
  } catch (const std::system_error&) {
    return decode_range(odb, nodes, order, 0, order.size());  // no thread to be had: one at a time
  }
  Status newer = decode_range(odb, nodes, order, 0, mid);
  helper.join();
  return newer ? older : newer;
}

}  // namespace

std::string summary_of(std::string_view message) {
  std::string out;
  bool started = false;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    const std::string line = decode_utf8(message.substr(pos, end - pos));
    pos = end + 1;
    const std::string_view kept = trim_end(line);
    if (trim_start(kept).empty()) {
      if (started) break;  // the first paragraph ends at a blank line
      continue;            // blank lines before it are skipped
    }
    if (started) out += ' ';
    out += kept;
    started = true;
  }
  return std::string(trim(out));
}

std::string short_name(std::string_view full) {
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/"})
    if (full.size() > prefix.size() && full.starts_with(prefix)) return decode_utf8(full.substr(prefix.size()));
  return decode_utf8(full);
}

namespace {

Result<std::vector<Commit>> load_with(git_repository* repo, std::size_t limit, const Paths& paths,
                                      const CommitGraph* graph, bool& cut) {
  cut = false;
  const PackWindowLimit windows;
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(odb_raw);
  Walker walker(odb.get(), graph);
  walker.nodes.reserve(std::min<std::size_t>(limit, 1 << 20) + 4096);

  std::unordered_set<Oid, OidHash> seen;
  seen.reserve(std::min<std::size_t>(limit, 1 << 20) + 4096);

  // Follows annotated tags. A missing object makes the reference unusable (skipped, as one that
  // cannot be peeled); a commit is read once here and the walk reuses it.
  auto peel = [&](Oid id) -> std::optional<Peeled> {
    RawReader::Object obj;
    for (int depth = 0; depth < 64; ++depth) {
      // What the commit-graph holds is a commit; the walk takes it from there and reads only its
      // texts, later and alongside the others.
      if (graph && graph->find(id)) {
        Peeled p{id, GIT_OBJECT_COMMIT, std::nullopt};
        if (seen.insert(id).second) {
          if (auto node = walker.read(id)) p.node = *node;
        }
        return p;
      }
      if (walker.reader.read(id, obj) < 0) {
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
      if (type == GIT_OBJECT_COMMIT && seen.insert(id).second) {
        auto node = walker.add(id, obj.view());
        if (!node) {
          // Reading a commit the walk would start from fails the load, as any walked commit.
          seen.erase(id);
          return p;  // reported below when it becomes a tip
        }
        p.node = *node;
      }
      return p;
    }
    return std::nullopt;  // a loop of tags
  };

  // 1-4: references, their labels, and the tips of the walk.
  git_reference_iterator* it_raw = nullptr;
  if (int rc = git_reference_iterator_new(&it_raw, repo); rc < 0) return git2::last_error(rc);
  git2::ReferenceIteratorPtr it(it_raw);
  struct Label {
    std::string full;
    std::string short_name;
    Oid target;
    git_object_t type;
  };
  std::vector<Label> labels;
  std::vector<std::uint32_t> tip_nodes;
  std::unordered_map<Oid, std::uint32_t, OidHash> node_of_tip;
  std::vector<Oid> failed_tips;  // commits that exist but could not be parsed
  int errors_in_a_row = 0;
  for (;;) {
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      // An unreadable reference is skipped; a store that keeps failing ends the iteration.
      git_error_clear();
      if (++errors_in_a_row > 1000) break;
      continue;
    }
    errors_in_a_row = 0;
    git2::ReferencePtr ref(ref_raw);
    // Varnel's own records (what a discard threw away) are no part of the project's history.
    if (std::string_view(git_reference_name(ref.get())).starts_with("refs/varnel/")) continue;
    git_reference* resolved_raw = nullptr;
    if (git_reference_resolve(&resolved_raw, ref.get()) < 0) {
      git_error_clear();
      continue;
    }
    git2::ReferencePtr resolved(resolved_raw);
    const git_oid* target = git_reference_target_peel(resolved.get());
    if (!target) target = git_reference_target(resolved.get());
    if (!target) continue;
    auto peeled = peel(git2::to_oid(*target));
    if (!peeled) continue;
    if (peeled->node) node_of_tip.emplace(peeled->id, *peeled->node);
    const char* name = git_reference_name(ref.get());
    labels.push_back({name, short_name(name), peeled->id, peeled->type});
  }
  // Labels in ascending order of full reference name; the tips are queued in the same order
  // (it decides only between equal committer times), then HEAD, as git log --all does.
  std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.full < b.full; });
  auto add_tip = [&](const Oid& id, git_object_t type) {
    if (type != GIT_OBJECT_COMMIT) return;  // a tag of a tree or blob names no history
    auto n = node_of_tip.find(id);
    if (n == node_of_tip.end()) {
      failed_tips.push_back(id);
    } else if (n->second != UINT32_MAX) {
      tip_nodes.push_back(n->second);
      n->second = UINT32_MAX;  // queued once
    }
  };
  for (const Label& l : labels) add_tip(l.target, l.type);
  // Unborn or broken HEAD adds nothing.
  {
    git_oid head;
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0) {
      if (auto peeled = peel(git2::to_oid(head))) {
        if (peeled->node) node_of_tip.emplace(peeled->id, *peeled->node);
        add_tip(peeled->id, peeled->type);
      }
    } else {
      git_error_clear();
    }
  }
  if (!failed_tips.empty()) {
    // Report the parse failure of a tip commit the same way as for any walked commit.
    auto r = walker.read(failed_tips.front());
    if (!r) return r.error();
  }

  std::unordered_map<Oid, std::vector<std::string>, OidHash> label_map;
  for (Label& l : labels) label_map[l.target].push_back(std::move(l.short_name));

  // 6-7: newest committer time first; among equal times, first queued first.
  struct Queued {
    std::int64_t time;
    std::uint64_t seq;
    std::uint32_t node;
  };
  auto later_first = [](const Queued& a, const Queued& b) {
    return a.time != b.time ? a.time < b.time : a.seq > b.seq;
  };
  std::priority_queue<Queued, std::vector<Queued>, decltype(later_first)> queue(later_first);
  std::uint64_t seq = 0;
  for (std::uint32_t n : tip_nodes) queue.push({walker.nodes[n].time, seq++, n});

  // A shallow clone's history stops at the commits its shallow file names: git walks each as a
  // root, so its recorded parents (never fetched) are neither read nor drawn nor compared with
  // for path limiting. This is the one place where a walked commit's parents are decided.
  const OidSet shallow = shallow_commits(repo);

  std::vector<std::uint32_t> order;
  order.reserve(std::min<std::size_t>(limit, 1 << 20));
  while (order.size() < limit && !queue.empty()) {
    const Queued q = queue.top();
    queue.pop();
    order.push_back(q.node);
    if (!shallow.empty() && shallow.count(walker.nodes[q.node].id)) walker.nodes[q.node].parents.clear();
    // By index: reading a parent grows `nodes` and may move them.
    for (std::size_t k = 0; k < walker.nodes[q.node].parents.size(); ++k) {
      const Oid parent = walker.nodes[q.node].parents[k];
      if (!seen.insert(parent).second) continue;
      auto n = walker.read(parent);
      if (!n) return n.error();
      queue.push({walker.nodes[*n].time, seq++, *n});
    }
  }

  // With a path limit the walk's end is not the list's: commits touching the paths may lie beyond.
  cut = !queue.empty();

  // 8: the (id, parents) pairs in walk order.
  Pairs pairs;
  pairs.reserve(order.size());
  for (std::uint32_t n : order) pairs.emplace_back(walker.nodes[n].id, walker.nodes[n].parents);

  // 9: path limiting.
  if (!paths.empty()) {
    std::unordered_set<Oid, OidHash> touching;
    {
      Trees trees(repo);
      if (graph) trees.use_filters(graph, paths);
      for (const Node& node : walker.nodes) trees.remember_tree(node.id, node.tree);
      for (const auto& [id, parents] : pairs)
        if (trees.touches(id, parents, paths)) touching.insert(id);
    }
    auto rewritten = simplify(pairs, touching);
    std::vector<std::uint32_t> kept;
    Pairs kept_pairs;
    for (std::uint32_t n : order) {
      const Oid& id = walker.nodes[n].id;
      if (!touching.count(id)) continue;
      kept.push_back(n);
      auto r = rewritten.find(id);
      kept_pairs.emplace_back(id, r == rewritten.end() ? std::vector<Oid>() : std::move(r->second));
    }
    order = std::move(kept);
    pairs = std::move(kept_pairs);
  }

  if (auto st = decode_texts(odb.get(), walker.nodes, order); !st) return st.error();

  // 10-11.
  std::vector<Row> rows = layout(pairs);
  std::vector<Commit> commits;
  commits.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    Node& node = walker.nodes[order[i]];
    Commit c;
    c.id = node.id;
    c.summary = std::move(node.summary);
    c.author = std::move(node.author);
    c.date = std::move(node.date);
    if (auto l = label_map.find(node.id); l != label_map.end()) c.refs = l->second;
    c.row = std::move(rows[i]);
    commits.push_back(std::move(c));
  }
  return commits;
}

}  // namespace

Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths) {
  bool cut = false;
  return load(repo, limit, paths, cut);
}

Result<std::vector<Commit>> load(git_repository* repo, std::size_t limit, const Paths& paths, bool& cut) {
  git2::init();
  const std::unique_ptr<CommitGraph> graph = CommitGraph::open(repo);
  auto commits = load_with(repo, limit, paths, graph.get(), cut);
  // A graph whose checksum turns out wrong may have told anything: walk again from the objects.
  if (graph && !graph->verified()) return load_with(repo, limit, paths, nullptr, cut);
  return commits;
}

Trees::~Trees() {
  if (odb_) git_odb_free(odb_);
}

namespace {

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

std::optional<Oid> Trees::lookup(const Oid& tree_id, std::size_t index, const std::string& path, std::size_t offset) {
  // Root trees differ from commit to commit, and `cache_` already holds the answer per commit,
  // so only answers below the root are worth keeping.
  const Key key{tree_id, index * 4096 + offset};
  if (offset > 0) {
    if (auto hit = below_.find(key); hit != below_.end()) return hit->second;
  }
  std::optional<Oid> answer;
  std::size_t slash = path.find('/', offset);
  const bool last = slash == std::string::npos;
  if (last) slash = path.size();
  const std::string_view component = std::string_view(path).substr(offset, slash - offset);
  if (!odb_ && git_repository_odb(&odb_, repo_) < 0) odb_ = nullptr;
  if (odb_ && !component.empty()) {
    RawReader reader(odb_);
    RawReader::Object tree;
    if (reader.read(tree_id, tree) == 0 && tree.type == GIT_OBJECT_TREE) {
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
  if (tree && !path.empty() && path.size() < 4096) answer = lookup(*tree, index, path, 0);
  cache_.emplace(key, answer);
  return answer;
}

void Trees::use_filters(const CommitGraph* graph, const Paths& paths) {
  if (!graph->has_filters()) return;
  graph_ = graph;
  query_ = std::make_unique<CommitGraph::PathQuery>(paths.list());
}

bool Trees::touches(const Oid& commit, const std::vector<Oid>& parents, const Paths& paths) {
  const auto& list = paths.list();
  if (list.empty()) return false;
  // A filter holds the paths changed against the first parent (against nothing for a root).
  // "Definitely not" for every path means each path is unchanged against that parent, which
  // is enough for a merge too, and means absent from a root's tree.
  if (query_) {
    if (auto pos = graph_->find(commit); pos && !graph_->may_change(*pos, *query_)) return false;
  }
  if (parents.empty()) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (entry(commit, i, list[i])) return true;
    return false;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::optional<Oid> mine = entry(commit, i, list[i]);
    bool unchanged_somewhere = false;
    for (const Oid& parent : parents) {
      if (entry(parent, i, list[i]) == mine) {
        unchanged_somewhere = true;
        break;
      }
    }
    if (!unchanged_somewhere) return true;
  }
  return false;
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

Result<Details> details(git_repository* repo, const Oid& id) {
  git2::init();
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(odb_raw);
  const git_oid gid = git2::to_git(id);
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb.get(), &gid); rc < 0) return git2::last_error(rc);
  git2::OdbObjectPtr obj(raw);
  if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT) {
    // Let the library word the type mismatch, as for any lookup of the wrong kind.
    git_commit* c = nullptr;
    const int rc = git_commit_lookup(&c, repo, &gid);
    if (rc < 0) return git2::last_error(rc);
    git_commit_free(c);
    return Error("object " + id.hex() + " is not a commit");
  }
  auto parsed = parse_commit(Walker::data_of(raw));
  if (!parsed || !parsed->author || !parsed->committer) return Error(std::string(kParseFailed));
  auto author = parse_signature(*parsed->author);
  auto committer = parse_signature(*parsed->committer);
  if (!author || !committer) return Error(std::string(kParseFailed));
  auto line = [](const Signature& s) {
    std::string date;
    if (s.time) date = format_timestamp(*s.time).value_or(std::string());
    return decode_utf8(s.name) + " <" + decode_utf8(s.email) + ">  " + date;
  };
  Details d;
  d.author = line(*author);
  std::string committer_line = line(*committer);
  if (committer_line != d.author) d.committer = std::move(committer_line);
  d.message = decode_utf8(parsed->message);
  for (const Oid& p : parsed->parents) d.parents.push_back(p.short_hex());
  return d;
}

}  // namespace varnel::history
