#include "core/tree_changes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/git2.h"
#include "core/text.h"

namespace varnel::tree_changes {

namespace {

constexpr int kMaxScore = 60000;
constexpr int kRenameScore = 30000;  // 50 %
// A pair found by a unique basename must be clearly similar: halfway between the rename
// threshold and identical.
constexpr int kBasenameScore = kRenameScore + (kMaxScore - kRenameScore) / 2;
constexpr int kCandidatesPerDestination = 4;
constexpr int kExactAlternatives = 100;

bool is_regular(std::uint32_t mode) { return (mode & 0170000) == 0100000; }
bool is_directory(std::uint32_t mode) { return (mode & 0170000) == 0040000; }

struct Entry {
  std::string_view name;
  std::uint32_t mode = 0;
  Oid id;
};

// Entries of a raw tree ("<octal mode> <name>\0<20-byte id>" repeated); nothing if malformed.
std::optional<std::vector<Entry>> parse_tree(std::string_view data) {
  std::vector<Entry> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    Entry e;
    std::size_t i = pos;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '7'; ++i) e.mode = e.mode * 8 + (data[i] - '0');
    if (i == pos || i >= data.size() || data[i] != ' ') return std::nullopt;
    const std::size_t nul = data.find('\0', i + 1);
    if (nul == std::string_view::npos || nul + 21 > data.size()) return std::nullopt;
    e.name = data.substr(i + 1, nul - i - 1);
    e.id = Oid::from_raw(reinterpret_cast<const unsigned char*>(data.data() + nul + 1));
    out.push_back(e);
    pos = nul + 21;
  }
  return out;
}

// git's order of tree entries: a directory sorts as if its name ended in "/".
int compare_entries(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c;
  const unsigned char ca = a.name.size() > n ? a.name[n] : (is_directory(a.mode) ? '/' : '\0');
  const unsigned char cb = b.name.size() > n ? b.name[n] : (is_directory(b.mode) ? '/' : '\0');
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

// One file that differs: added (no old side), deleted (no new side) or modified.
struct Change {
  std::string path;
  std::optional<Entry> before, after;  // names unused: `path` holds the whole path
};

class TreeWalk {
 public:
  explicit TreeWalk(git_odb* odb) : odb_(odb) {}

  bool readable(const Oid& id) {
    git2::OdbObjectPtr holder;
    std::vector<Entry> entries;
    return static_cast<bool>(read(id, holder, entries));
  }

  Status compare(const std::optional<Oid>& a, const std::optional<Oid>& b, const std::string& prefix,
                 std::vector<Change>& out) {
    git2::OdbObjectPtr raw_a, raw_b;
    std::vector<Entry> ea, eb;
    if (a) {
      if (auto st = read(*a, raw_a, ea); !st) return st;
    }
    if (b) {
      if (auto st = read(*b, raw_b, eb); !st) return st;
    }
    std::size_t i = 0, j = 0;
    while (i < ea.size() || j < eb.size()) {
      const int c = i == ea.size() ? 1 : j == eb.size() ? -1 : compare_entries(ea[i], eb[j]);
      if (c < 0) {
        if (auto st = one_side(ea[i++], prefix, true, out); !st) return st;
      } else if (c > 0) {
        if (auto st = one_side(eb[j++], prefix, false, out); !st) return st;
      } else {
        const Entry& x = ea[i++];
        const Entry& y = eb[j++];
        if (x.id == y.id && x.mode == y.mode) continue;  // the same subtree or file
        const std::string path = prefix + std::string(x.name);
        if (is_directory(x.mode)) {
          if (auto st = compare(x.id, y.id, path + "/", out); !st) return st;
        } else {
          out.push_back({path, x, y});
        }
      }
    }
    return {};
  }

 private:
  Status one_side(const Entry& e, const std::string& prefix, bool deleted, std::vector<Change>& out) {
    const std::string path = prefix + std::string(e.name);
    if (is_directory(e.mode)) {
      return deleted ? compare(e.id, std::nullopt, path + "/", out) : compare(std::nullopt, e.id, path + "/", out);
    }
    Change c{path, std::nullopt, std::nullopt};
    (deleted ? c.before : c.after) = e;
    out.push_back(std::move(c));
    return {};
  }

  Status read(const Oid& id, git2::OdbObjectPtr& holder, std::vector<Entry>& entries) {
    const git_oid gid = git2::to_git(id);
    git_odb_object* raw = nullptr;
    if (int rc = git_odb_read(&raw, odb_, &gid); rc < 0) return git2::last_error(rc);
    holder.reset(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_TREE) return Error("object " + id.hex() + " is not a tree");
    auto parsed = parse_tree({static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)});
    if (!parsed) return Error("object " + id.hex() + " is a corrupt tree");
    entries = std::move(*parsed);
    return {};
  }

  git_odb* odb_;
};

// Chunks of a content (up to and including a newline, or 64 bytes) hashed, with the number of
// bytes each hash stands for, sorted by hash.
struct Span {
  std::uint32_t hash;
  std::uint32_t bytes;
};

std::vector<Span> spans_of(std::string_view data) {
  constexpr std::uint32_t kHashBase = 107927;
  // CR of a CRLF does not count in text (no NUL in the first 8000 bytes, as git tests).
  const bool text = data.substr(0, 8000).find('\0') == std::string_view::npos;
  std::vector<Span> raw;
  raw.reserve(data.size() / 16 + 1);
  std::uint32_t accum1 = 0, accum2 = 0, n = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t c = static_cast<unsigned char>(data[i]);
    if (text && c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    const std::uint32_t old1 = accum1;
    accum1 = (accum1 << 7) ^ (accum2 >> 25);
    accum2 = (accum2 << 7) ^ (old1 >> 25);
    accum1 += c;
    if (++n < 64 && c != '\n') continue;
    raw.push_back({(accum1 + accum2 * 0x61) % kHashBase, n});
    n = accum1 = accum2 = 0;
  }
  // A last chunk without a newline is not counted, as in git.
  std::sort(raw.begin(), raw.end(), [](const Span& a, const Span& b) { return a.hash < b.hash; });
  std::vector<Span> out;
  for (const Span& s : raw) {
    if (!out.empty() && out.back().hash == s.hash) out.back().bytes += s.bytes;
    else out.push_back(s);
  }
  return out;
}

std::uint64_t copied_bytes(const std::vector<Span>& src, const std::vector<Span>& dst) {
  std::uint64_t copied = 0;
  std::size_t j = 0;
  for (const Span& s : src) {
    while (j < dst.size() && dst[j].hash < s.hash) ++j;
    if (j < dst.size() && dst[j].hash == s.hash) copied += std::min(s.bytes, dst[j++].bytes);
  }
  return copied;
}

int score_of(std::uint64_t src_size, std::uint64_t dst_size, std::uint64_t copied) {
  const std::uint64_t max_size = std::max(src_size, dst_size);
  if (dst_size == 0 || max_size == 0) return 0;
  return static_cast<int>(copied * kMaxScore / max_size);
}

// Whether two paths end in the same file name.
bool basename_same(std::string_view a, std::string_view b) {
  std::size_t i = a.size(), j = b.size();
  while (i && j) {
    const char c1 = a[--i], c2 = b[--j];
    if (c1 != c2) return false;
    if (c1 == '/') return true;
  }
  return (!i || a[i - 1] == '/') && (!j || b[j - 1] == '/');
}

std::string_view basename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Blob contents and their chunk hashes, read once however many pairs they are tried in.
class Blobs {
 public:
  explicit Blobs(git_odb* odb) : odb_(odb) {}

  // The size, or nothing when the blob cannot be read.
  std::optional<std::uint64_t> size(const Oid& id) {
    Info& info = info_[id];
    if (!info.sized) {
      info.sized = true;
      const git_oid gid = git2::to_git(id);
      std::size_t len = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (git_odb_read_header(&len, &type, odb_, &gid) == 0) info.size = len;
      else git_error_clear();
    }
    return info.size;
  }

  const std::vector<Span>* spans(const Oid& id) {
    Info& info = info_[id];
    if (!info.hashed) {
      info.hashed = true;
      const git_oid gid = git2::to_git(id);
      git_odb_object* raw = nullptr;
      if (git_odb_read(&raw, odb_, &gid) == 0) {
        git2::OdbObjectPtr obj(raw);
        info.spans = spans_of({static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)});
      } else {
        git_error_clear();
      }
    }
    return info.spans ? &*info.spans : nullptr;
  }

 private:
  struct Info {
    bool sized = false, hashed = false;
    std::optional<std::uint64_t> size;
    std::optional<std::vector<Span>> spans;
  };
  git_odb* odb_;
  std::unordered_map<Oid, Info, OidHash> info_;
};

// The pairing of added files with deleted (and, for copies, modified) ones.
class Renames {
 public:
  Renames(std::vector<Change>& changes, const Options& options, git_odb* odb)
      : changes_(changes), copies_(options.copies), limit_(options.limit), blobs_(odb) {
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      if (!c.before) {
        dsts_.push_back({i, -1});
      } else if (!c.after) {
        srcs_.push_back({i, 0});
      } else if (copies_) {
        // A modified file stays, so it counts as already used once: an exact match prefers a
        // deleted file, and the first pass of the matrix leaves it for the copies pass.
        srcs_.push_back({i, 1});
      }
    }
  }

  void run() {
    if (srcs_.empty() || dsts_.empty()) return;
    std::vector<std::size_t> live(srcs_.size());
    for (std::size_t j = 0; j < live.size(); ++j) live[j] = j;
    std::size_t found = exact();
    if (!copies_) {
      cull(live);
      found += by_basename(live);
      cull(live);
    }
    const std::size_t destinations = dsts_.size() - found;
    if (destinations == 0 || live.empty()) return;
    if (limit_ > 0) {
      const auto limit = static_cast<std::uint64_t>(limit_);
      if (std::uint64_t(destinations) * live.size() > limit * limit) return;
    }
    matrix(live);
  }

  // The result in the order of the changes: a destination becomes a rename, a used deleted
  // file disappears.
  std::vector<FileChange> result() const {
    std::vector<int> match(changes_.size(), -1);
    for (const Dst& d : dsts_)
      if (d.src >= 0) match[d.change] = d.src;
    std::vector<bool> used(changes_.size(), false);
    for (const Src& s : srcs_)
      if (s.used > 0 && !changes_[s.change].after) used[s.change] = true;
    std::vector<FileChange> out;
    out.reserve(changes_.size());
    auto id_of = [](const std::optional<Entry>& e) -> std::optional<Oid> {
      if (e && is_regular(e->mode)) return e->id;
      return std::nullopt;
    };
    auto mode_of = [](const std::optional<Entry>& e) -> std::uint32_t { return e ? e->mode : 0; };
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      if (match[i] >= 0) {
        const Change& from = changes_[srcs_[static_cast<std::size_t>(match[i])].change];
        out.push_back({decode_utf8(from.path) + " \u2192 " + decode_utf8(c.path), ChangeKind::Renamed,
                       id_of(from.before), id_of(c.after), mode_of(from.before), mode_of(c.after)});
      } else if (!c.after) {
        if (!used[i]) out.push_back({decode_utf8(c.path), ChangeKind::Deleted, id_of(c.before), std::nullopt});
      } else if (!c.before) {
        out.push_back({decode_utf8(c.path), ChangeKind::Added, std::nullopt, id_of(c.after)});
      } else if ((c.before->mode & 0170000) != (c.after->mode & 0170000)) {
        // A change of type is shown as the old entry going and the new one coming.
        out.push_back({decode_utf8(c.path), ChangeKind::Deleted, id_of(c.before), std::nullopt});
        out.push_back({decode_utf8(c.path), ChangeKind::Added, std::nullopt, id_of(c.after)});
      } else {
        out.push_back({decode_utf8(c.path), ChangeKind::Modified, id_of(c.before), id_of(c.after), mode_of(c.before),
                       mode_of(c.after)});
      }
    }
    return out;
  }

 private:
  struct Src {
    std::size_t change;
    int used;  // renames and copies made from it (a modified file starts at 1)
  };
  struct Dst {
    std::size_t change;
    int src;  // the index in srcs_ it was paired with, or -1
  };
  struct Candidate {
    int score = 0;
    int name_score = 0;
    int dst = -1;  // -1: an empty slot
    int src = -1;
  };

  const Entry& src_entry(std::size_t j) const { return *changes_[srcs_[j].change].before; }
  const Entry& dst_entry(std::size_t i) const { return *changes_[dsts_[i].change].after; }
  const std::string& src_path(std::size_t j) const { return changes_[srcs_[j].change].path; }
  const std::string& dst_path(std::size_t i) const { return changes_[dsts_[i].change].path; }

  void record(std::size_t dst, std::size_t src) {
    ++srcs_[src].used;
    dsts_[dst].src = static_cast<int>(src);
  }

  void cull(std::vector<std::size_t>& live) const {
    std::erase_if(live, [this](std::size_t j) { return srcs_[j].used > 0; });
  }

  // Every destination takes a source with the same id: an unused one before a used one, one
  // with the same basename before another, otherwise the first.
  std::size_t exact() {
    std::unordered_map<Oid, std::vector<std::size_t>, OidHash> by_id;
    for (std::size_t j = 0; j < srcs_.size(); ++j) by_id[src_entry(j).id].push_back(j);
    std::size_t found = 0;
    for (std::size_t i = 0; i < dsts_.size(); ++i) {
      const Entry& target = dst_entry(i);
      auto it = by_id.find(target.id);
      if (it == by_id.end()) continue;
      int best = -1, best_score = -1, budget = kExactAlternatives;
      for (std::size_t j : it->second) {
        const Entry& source = src_entry(j);
        if ((!is_regular(source.mode) || !is_regular(target.mode)) && source.mode != target.mode) continue;
        if (srcs_[j].used && !copies_) continue;
        const int score = (srcs_[j].used == 0) + basename_same(src_path(j), dst_path(i));
        if (score > best_score) {
          best = static_cast<int>(j);
          best_score = score;
          if (score == 2) break;
        }
        if (!--budget) break;
      }
      if (best >= 0) {
        record(i, static_cast<std::size_t>(best));
        ++found;
      }
    }
    return found;
  }

  // Files whose basename occurs once among the remaining sources and once among the remaining
  // destinations are paired when they are similar enough.
  std::size_t by_basename(const std::vector<std::size_t>& live) {
    std::unordered_map<std::string_view, long> sources, dests;
    for (std::size_t j : live) {
      auto [it, fresh] = sources.emplace(basename(src_path(j)), static_cast<long>(j));
      if (!fresh) it->second = -1;
    }
    for (std::size_t i = 0; i < dsts_.size(); ++i) {
      if (dsts_[i].src >= 0) continue;
      auto [it, fresh] = dests.emplace(basename(dst_path(i)), static_cast<long>(i));
      if (!fresh) it->second = -1;
    }
    std::size_t found = 0;
    for (std::size_t j : live) {
      const std::string_view base = basename(src_path(j));
      auto d = dests.find(base);
      if (d == dests.end() || d->second < 0 || sources[base] < 0) continue;
      const auto i = static_cast<std::size_t>(d->second);
      if (dsts_[i].src >= 0) continue;
      if (estimate(j, i, kBasenameScore) < kBasenameScore) continue;
      record(i, j);
      ++found;
    }
    return found;
  }

  // git's ordering of candidates: empty slots last, then by score, then same basename first.
  static int compare(const Candidate& a, const Candidate& b) {
    if (a.dst < 0) return 0 <= b.dst;
    if (b.dst < 0) return -1;
    if (a.score == b.score) return b.name_score - a.name_score;
    return b.score - a.score;
  }

  void matrix(const std::vector<std::size_t>& live) {
    std::vector<Candidate> mx;
    for (std::size_t i = 0; i < dsts_.size(); ++i) {
      if (dsts_[i].src >= 0) continue;
      const std::size_t base = mx.size();
      mx.resize(base + kCandidatesPerDestination);
      for (std::size_t j : live) {
        Candidate c{estimate(j, i, kRenameScore), basename_same(src_path(j), dst_path(i)), static_cast<int>(i),
                    static_cast<int>(j)};
        // Keep the best few per destination, replacing the first of the worst.
        std::size_t worst = base;
        for (std::size_t k = base + 1; k < base + kCandidatesPerDestination; ++k)
          if (compare(mx[k], mx[worst]) > 0) worst = k;
        if (compare(mx[worst], c) > 0) mx[worst] = c;
      }
    }
    std::stable_sort(mx.begin(), mx.end(), [](const Candidate& a, const Candidate& b) { return compare(a, b) < 0; });
    pair_up(mx, false);
    if (copies_) pair_up(mx, true);
  }

  void pair_up(const std::vector<Candidate>& mx, bool copies) {
    for (const Candidate& c : mx) {
      if (c.dst < 0 || c.score < kRenameScore) break;
      Dst& d = dsts_[static_cast<std::size_t>(c.dst)];
      if (d.src >= 0) continue;
      if (!copies && srcs_[static_cast<std::size_t>(c.src)].used) continue;
      record(static_cast<std::size_t>(c.dst), static_cast<std::size_t>(c.src));
    }
  }

  // How much of the destination comes from the source; 0 for anything but two regular files,
  // and without reading the contents when the sizes alone rule the pair out.
  int estimate(std::size_t j, std::size_t i, int minimum) {
    const Entry& src = src_entry(j);
    const Entry& dst = dst_entry(i);
    if (!is_regular(src.mode) || !is_regular(dst.mode)) return 0;
    const auto src_size = blobs_.size(src.id), dst_size = blobs_.size(dst.id);
    if (!src_size || !dst_size) return 0;
    const std::uint64_t max_size = std::max(*src_size, *dst_size);
    const std::uint64_t delta = max_size - std::min(*src_size, *dst_size);
    if (max_size * std::uint64_t(kMaxScore - minimum) < delta * kMaxScore) return 0;
    const std::vector<Span>* a = blobs_.spans(src.id);
    const std::vector<Span>* b = blobs_.spans(dst.id);
    if (!a || !b) return 0;
    return score_of(*src_size, *dst_size, copied_bytes(*a, *b));
  }

  std::vector<Change>& changes_;
  bool copies_;
  std::int64_t limit_;
  Blobs blobs_;
  std::vector<Src> srcs_;
  std::vector<Dst> dsts_;
};

}  // namespace

int similarity(std::string_view source, std::string_view destination) {
  return score_of(source.size(), destination.size(), copied_bytes(spans_of(source), spans_of(destination)));
}

Result<std::vector<FileChange>> compare(git_odb* odb, const std::optional<Oid>& old_tree, const Oid& new_tree,
                                        const Options& options) {
  TreeWalk walk(odb);
  std::vector<Change> changes;
  std::optional<Oid> before = old_tree;
  if (before && !walk.readable(*before)) {
    // An old side that cannot be read is compared as the empty tree, as a missing parent is.
    before.reset();
    git_error_clear();
  }
  if (auto st = walk.compare(before, new_tree, "", changes); !st) return st.error();
  Renames renames(changes, options, odb);
  if (options.renames || options.copies) renames.run();
  return renames.result();
}

}  // namespace varnel::tree_changes
