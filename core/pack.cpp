#include "core/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/id_search.h"

namespace varnel::pack {

namespace {

// Index v2: magic and version, 256 fan-out counts, then per object its name, CRC and 32-bit
// offset, then the 64-bit offsets that do not fit, then the pack's and the index's checksums.
constexpr std::size_t kIdxHeader = 8;
constexpr std::size_t kFanout = 256 * 4;
constexpr std::size_t kTrailer = 40;
constexpr std::size_t kPackHeader = 12;
constexpr std::size_t kHash = 20;

// Pack entry types beyond the four object kinds.
constexpr unsigned kOfsDelta = 6;
constexpr unsigned kRefDelta = 7;

// git writes chains of at most 4095 deltas; a longer one is a loop of REF_DELTAs.
constexpr std::size_t kLongestChain = 10000;
// Pack bytes read per pread when a read leaves the buffer: commits lie close together in a pack,
// so one read serves a run of them. A read that jumps away from the last one (a tip, a tree)
// reads a page, since more would mostly be copied for nothing.
constexpr std::size_t kWindow = 32 * 1024;
constexpr std::size_t kJumpWindow = 4096;
// Delta bases kept per reader: enough for the trees of neighbouring commits, bounded because
// every reading thread has its own.
constexpr std::size_t kBaseBytes = std::size_t{4} << 20;
constexpr std::size_t kBaseCount = 256;
// Entries up to this inflated size are inflated in one call from one buffer; larger ones are
// streamed through zlib, so that the read buffer stays small.
constexpr std::size_t kWholeInflate = std::size_t{1} << 20;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool pread_all(int fd, std::uint64_t offset, unsigned char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Pack --------------------------------------------------------------------------------------

std::shared_ptr<const Pack> Pack::open(const std::string& base) {
  std::shared_ptr<Pack> p(new Pack());
  p->base_ = base;
  Fd idx(::open((base + ".idx").c_str(), O_RDONLY | O_CLOEXEC));
  p->pack_ = Fd(::open((base + ".pack").c_str(), O_RDONLY | O_CLOEXEC));
  if (!idx.open() || !p->pack_.open()) return nullptr;
  struct stat is {}, ps{};
  if (::fstat(idx.get(), &is) != 0 || ::fstat(p->pack_.get(), &ps) != 0) return nullptr;
  const auto idx_size = static_cast<std::uint64_t>(is.st_size);
  if (idx_size < kIdxHeader + kFanout + kTrailer || idx_size > SIZE_MAX) return nullptr;
  p->pack_size_ = static_cast<std::uint64_t>(ps.st_size);
  p->dev_ = ps.st_dev;
  p->ino_ = ps.st_ino;
  if (p->pack_size_ < kPackHeader + kHash) return nullptr;

  void* map = ::mmap(nullptr, idx_size, PROT_READ, MAP_SHARED, idx.get(), 0);
  if (map == MAP_FAILED) return nullptr;
  p->idx_ = static_cast<const unsigned char*>(map);
  p->idx_size_ = static_cast<std::size_t>(idx_size);
  // Lookups jump around the index: reading ahead would only make more of it resident.
  ::madvise(map, p->idx_size_, MADV_RANDOM);

  const unsigned char* d = p->idx_;
  static constexpr unsigned char kMagic[4] = {0xff, 't', 'O', 'c'};
  if (std::memcmp(d, kMagic, 4) != 0 || be32(d + 4) != 2) return nullptr;  // v1 indexes: libgit2's
  std::uint32_t previous = 0;
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t v = be32(d + kIdxHeader + 4 * i);
    if (v < previous) return nullptr;
    previous = v;
  }
  const std::uint64_t n = previous;
  const std::uint64_t least = kIdxHeader + kFanout + n * (kHash + 8) + kTrailer;
  if (idx_size < least || (idx_size - least) % 8 != 0 || (idx_size - least) / 8 > n) return nullptr;
  p->count_ = static_cast<std::uint32_t>(n);
  p->large_ = static_cast<std::uint32_t>((idx_size - least) / 8);

  // The pack must be the one the index describes: its header counts the same objects and its
  // trailing checksum is the one the index recorded.
  unsigned char head[kPackHeader], tail[kHash];
  std::size_t got = 0;
  if (!pread_all(p->pack_.get(), 0, head, sizeof head, got) || got != sizeof head) return nullptr;
  if (std::memcmp(head, "PACK", 4) != 0 || (be32(head + 4) != 2 && be32(head + 4) != 3) || be32(head + 8) != n)
    return nullptr;
  if (!pread_all(p->pack_.get(), p->pack_size_ - kHash, tail, sizeof tail, got) || got != sizeof tail) return nullptr;
  if (std::memcmp(tail, d + idx_size - kTrailer, kHash) != 0) return nullptr;
  return p;
}

Pack::~Pack() {
  if (idx_) ::munmap(const_cast<unsigned char*>(idx_), idx_size_);
}

bool Pack::find(const Oid& id, std::uint64_t& offset) const {
  const unsigned char* fanout = idx_ + kIdxHeader;
  const std::uint8_t first = id.bytes[0];
  std::uint32_t lo = first ? be32(fanout + 4 * (first - 1)) : 0;
  std::uint32_t hi = be32(fanout + 4 * first);
  const unsigned char* names = fanout + kFanout;
  const auto mid = find_sorted_id(names, kHash, lo, hi, id);
  if (!mid) return false;
  const unsigned char* offsets = names + std::size_t{count_} * (kHash + 4);
  std::uint64_t off = be32(offsets + std::size_t{*mid} * 4);
  if (off & 0x80000000u) {
    const std::uint32_t k = static_cast<std::uint32_t>(off & 0x7fffffffu);
    if (k >= large_) return false;
    off = be64(offsets + std::size_t{count_} * 4 + std::size_t{k} * 8);
  }
  if (off < kPackHeader || off >= pack_size_ - kHash) return false;
  offset = off;
  return true;
}

std::size_t Pack::read_at(std::uint64_t offset, unsigned char* out, std::size_t size) const {
  std::size_t got = 0;
  pread_all(pack_.get(), offset, out, size, got);
  return got;
}

void Pack::trim() const { ::madvise(const_cast<unsigned char*>(idx_), idx_size_, MADV_DONTNEED); }

// ---- PackSet -----------------------------------------------------------------------------------

std::shared_ptr<PackSet> PackSet::of(const std::string& objects_dir) {
  // One set per directory while anything reads it, so that threads and repository handles of the
  // same repository share the open packs and their mapped indexes.
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<PackSet>> registry;
  std::string dir = objects_dir;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir += "pack";
  const std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  if (auto known = registry[dir].lock()) return known;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    registry.erase(dir);
    return nullptr;
  }
  auto set = std::make_shared<PackSet>(dir);
  set->refresh();
  registry[dir] = set;
  return set;
}

std::shared_ptr<const PackSet::List> PackSet::packs() const {
  const std::lock_guard lock(mutex_);
  return packs_;
}

bool PackSet::refresh() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return false;
  const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::shared_ptr<const List> old;
  {
    const std::lock_guard lock(mutex_);
    if (mtime == scanned_ns_) return false;
    old = packs_;
  }
  std::vector<std::string> bases;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with("pack-") && name.ends_with(".idx"))
        bases.push_back(dir_ + "/" + std::string(name.substr(0, name.size() - 4)));
    }
    ::closedir(d);
  }
  std::sort(bases.begin(), bases.end());
  auto fresh = std::make_shared<List>();
  for (const std::string& base : bases) {
    struct stat ps {};
    if (::stat((base + ".pack").c_str(), &ps) != 0) continue;
    auto same = std::find_if(old->begin(), old->end(), [&](const auto& p) {
      return p->base() == base && p->device() == ps.st_dev && p->inode() == ps.st_ino;
    });
    if (same != old->end())
      fresh->push_back(*same);
    else if (auto p = Pack::open(base))
      fresh->push_back(std::move(p));
  }
  const std::lock_guard lock(mutex_);
  scanned_ns_ = mtime;
  const bool changed = fresh->size() != packs_->size() || !std::equal(fresh->begin(), fresh->end(), packs_->begin());
  packs_ = std::move(fresh);
  return changed;
}

void PackSet::trim() const {
  for (const auto& p : *packs()) p->trim();
}

// ---- PackReader --------------------------------------------------------------------------------

struct PackReader::Inflater {
  z_stream zs{};
  bool ready = false;
  libdeflate_decompressor* whole = libdeflate_alloc_decompressor();
  Inflater() { ready = inflateInit(&zs) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
    if (whole) libdeflate_free_decompressor(whole);
  }
};

PackReader::PackReader(std::shared_ptr<PackSet> set)
    : set_(std::move(set)), packs_(set_ ? set_->packs() : nullptr), inflater_(std::make_unique<Inflater>()) {}

PackReader::~PackReader() = default;

bool PackReader::locate(const Oid& id, Location& at) {
  if (!set_) return false;
  for (int attempt = 0;; ++attempt) {
    const std::size_t n = packs_->size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (last_ + k) % n;
      if ((*packs_)[i]->find(id, at.offset)) {
        last_ = i;
        at.pack = (*packs_)[i];
        return true;
      }
    }
    if (attempt > 0) return false;
    // Not in the packs known: a pack may have been written since (a fetch, git gc).
    set_->refresh();
    auto now = set_->packs();
    if (now == packs_) return false;
    packs_ = std::move(now);
    last_ = 0;
    // Cached bases are keyed by pack: a pack dropped from the list may free its address for
    // another one.
    bases_.clear();
    base_at_.clear();
    base_bytes_ = 0;
  }
}

const unsigned char* PackReader::bytes(const std::shared_ptr<const Pack>& pack, std::uint64_t offset,
                                       std::size_t want, std::size_t& have) {
  have = 0;
  if (offset >= pack->size()) return nullptr;
  if (window_pack_ == pack && offset >= window_start_ && offset - window_start_ < window_len_ &&
      (window_len_ - (offset - window_start_) >= want || window_start_ + window_len_ == pack->size())) {
    have = window_len_ - static_cast<std::size_t>(offset - window_start_);
    return window_.data() + (offset - window_start_);
  }
  // Reading on from the last window (the next commits) fills a whole one; a jump elsewhere (a
  // branch's tip, a tree) reads little more than the page it lands on.
  const bool onwards = window_pack_ == pack && offset >= window_start_ && offset - window_start_ < window_len_ + kWindow;
  const std::uint64_t start = offset & ~std::uint64_t{4095};
  std::size_t len = std::max(onwards ? kWindow : kJumpWindow, static_cast<std::size_t>(offset - start) + want);
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, pack->size() - start));
  if (window_.size() < len) window_.resize(len);
  window_pack_.reset();
  const std::size_t got = pack->read_at(start, window_.data(), len);
  if (got <= offset - start) return nullptr;
  window_pack_ = pack;
  window_start_ = start;
  window_len_ = got;
  have = got - static_cast<std::size_t>(offset - start);
  return window_.data() + (offset - start);
}

// Inflates the zlib stream at `offset` into exactly `size` bytes; false when it is damaged, ends
// early or holds more.
bool PackReader::inflate_at(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, std::size_t size, std::string& out,
                            std::size_t* used_in) {
  if (size <= kWholeInflate && inflater_->whole) {
    // Deflate grows incompressible data by a few bytes per 64 KB block plus the zlib wrapper;
    // a stream longer than that bound (possible, never written by git) goes through zlib below.
    std::size_t have = 0;
    const unsigned char* in = bytes(pack, offset, size + size / 4096 + 64, have);
    if (!in) return false;
    out.resize(size);
    std::size_t used = 0, produced = 0;
    const auto rc = libdeflate_zlib_decompress_ex(inflater_->whole, in, have, out.data(), size, &used, &produced);
    if (used_in) *used_in = used;
    if (rc == LIBDEFLATE_SUCCESS) return produced == size;
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return false;  // longer than recorded
  }
  z_stream& zs = inflater_->zs;
  if (!inflater_->ready || inflateReset(&zs) != Z_OK) return false;
  // The buffer grows with what actually inflates, so that a damaged header claiming gigabytes
  // costs no more than the data holds; one spare byte shows content longer than recorded.
  out.resize(std::min<std::size_t>(size + 1, kWholeInflate));
  std::size_t done = 0;
  std::uint64_t pos = offset;
  // Ask for about as much input as the output (deflate rarely grows data) so that one read
  // usually suffices.
  const std::size_t want = std::min<std::size_t>(size + 64, kWholeInflate);
  for (;;) {
    if (done == out.size()) {
      if (done > size) return false;
      out.resize(std::min<std::size_t>(size + 1, out.size() * 2));
    }
    std::size_t have = 0;
    const unsigned char* in = bytes(pack, pos, want, have);
    if (!in || have == 0) return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(have, UINT32_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - done, UINT32_MAX));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t consumed = zs.next_in - in;
    const std::size_t produced = reinterpret_cast<char*>(zs.next_out) - (out.data() + done);
    pos += consumed;
    done += produced;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (consumed == 0 && produced == 0) return false;  // no progress: cut short
  }
  if (done != size) return false;
  out.resize(size);
  if (used_in) *used_in = static_cast<std::size_t>(pos - offset);
  return true;
}

const PackReader::Base* PackReader::cached(const Pack* pack, std::uint64_t offset) {
  const auto it = base_at_.find(Where{pack, offset});
  if (it == base_at_.end()) return nullptr;
  bases_.splice(bases_.begin(), bases_, it->second);
  return &bases_.front();
}

void PackReader::remember(const Pack* pack, std::uint64_t offset, Kind kind, const std::string& data) {
  if (data.size() > kBaseBytes / 4) return;
  if (cached(pack, offset)) return;
  bases_.push_front({pack, offset, kind, data});
  base_at_.emplace(Where{pack, offset}, bases_.begin());
  base_bytes_ += data.size();
  while (base_bytes_ > kBaseBytes || bases_.size() > kBaseCount) {
    base_bytes_ -= bases_.back().data.size();
    base_at_.erase(Where{bases_.back().pack, bases_.back().offset});
    bases_.pop_back();
  }
}

bool PackReader::header(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, Header& h) {
  std::size_t have = 0;
  const unsigned char* p = bytes(pack, offset, 32, have);
  if (!p) return false;
  std::size_t i = 0;
  unsigned c = p[i++];
  h.type = (c >> 4) & 7;
  h.size = c & 15;
  for (unsigned shift = 4; c & 0x80; shift += 7) {
    if (i >= have || shift > 57) return false;
    c = p[i++];
    h.size |= std::uint64_t{c & 0x7fu} << shift;
  }
  if (h.size >= SIZE_MAX / 2) return false;
  if (h.type == kOfsDelta) {
    if (i >= have) return false;
    c = p[i++];
    std::uint64_t back = c & 0x7f;
    while (c & 0x80) {
      if (i >= have || back >= (std::uint64_t{1} << 56)) return false;
      c = p[i++];
      back = ((back + 1) << 7) | (c & 0x7f);
    }
    if (back == 0 || back > offset) return false;
    h.base_offset = offset - back;
  } else if (h.type == kRefDelta) {
    if (i + kHash > have) return false;
    h.base = Oid::from_raw(p + i);
    i += kHash;
  } else if (h.type < 1 || h.type > 4) {
    return false;  // types 0 and 5 are not used
  }
  h.data = offset + i;
  return true;
}

// An entry and the deltas above it: follows the chain down to a whole object (or one cached),
// then applies the deltas back up, keeping each result as a possible base for later reads.
bool PackReader::read(const Location& at, Kind& kind, std::string& out) {
  struct Link {
    std::shared_ptr<const Pack> pack;
    std::uint64_t offset;     // the entry
    std::uint64_t data;       // its compressed delta
    std::size_t size;         // the delta's inflated size
  };
  std::vector<Link> chain;
  std::shared_ptr<const Pack> pack = at.pack;
  std::uint64_t offset = at.offset;
  std::string current;
  for (;;) {
    if (chain.size() > kLongestChain) return false;
    if (const Base* b = cached(pack.get(), offset)) {
      kind = b->kind;
      current = b->data;
      break;
    }
    Header h;
    if (!header(pack, offset, h)) return false;
    if (h.type >= 1 && h.type <= 4) {
      kind = static_cast<Kind>(h.type);
      if (!inflate_at(pack, h.data, static_cast<std::size_t>(h.size), current)) return false;
      if (!chain.empty() || kind == Kind::Tree) remember(pack.get(), offset, kind, current);
      break;
    }
    chain.push_back({pack, offset, h.data, static_cast<std::size_t>(h.size)});
    if (h.type == kOfsDelta) {
      offset = h.base_offset;
      continue;
    }
    std::uint64_t base_offset = 0;
    if (pack->find(h.base, base_offset)) {
      offset = base_offset;
      continue;
    }
    // A thin pack's base lies in another pack.
    Location elsewhere;
    if (!locate(h.base, elsewhere)) return false;
    pack = std::move(elsewhere.pack);
    offset = elsewhere.offset;
  }
  std::string delta;
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    if (!inflate_at(link->pack, link->data, link->size, delta)) return false;
    std::string next;
    if (!apply_delta(current, delta, next)) return false;
    current = std::move(next);
    // The object read last is kept too when it is a tree: the older trees of a path's history
    // are usually stored as deltas against the newer ones, read just before.
    if (link + 1 != chain.rend() || kind == Kind::Tree) remember(link->pack.get(), link->offset, kind, current);
  }
  out.swap(current);
  return true;
}

bool PackReader::read(const Oid& id, Kind& kind, std::string& out) {
  Location at;
  if (!locate(id, at)) return false;
  return read(at, kind, out);
}

bool PackReader::read_next(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, std::size_t largest,
                           Entry& entry, std::string& out) {
  Header h;
  if (!header(pack, offset, h) || h.size > largest) return false;
  std::size_t used = 0;
  if (!inflate_at(pack, h.data, static_cast<std::size_t>(h.size), out, &used)) return false;
  entry.delta = h.type == kOfsDelta || h.type == kRefDelta;
  entry.kind = entry.delta ? Kind{} : static_cast<Kind>(h.type);
  entry.next = h.data + used;
  return true;
}

// ---- deltas ------------------------------------------------------------------------------------

namespace {

bool varint(std::string_view d, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (i >= d.size() || shift > 63) return false;
    const auto c = static_cast<unsigned char>(d[i++]);
    v |= std::uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return true;
  }
}

}  // namespace

bool apply_delta(std::string_view base, std::string_view delta, std::string& out) {
  std::size_t i = 0;
  std::uint64_t source = 0, target = 0;
  if (!varint(delta, i, source) || !varint(delta, i, target)) return false;
  if (source != base.size() || target > SIZE_MAX / 2) return false;
  // Grown as the delta fills it: a damaged target size allocates nothing it does not write.
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(target, base.size() + delta.size())));
  const auto room = [&] { return static_cast<std::size_t>(target) - out.size(); };
  while (i < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[i++]);
    if (op & 0x80) {
      std::uint64_t off = 0, len = 0;
      for (unsigned b = 0; b < 4; ++b) {
        if (op & (1u << b)) {
          if (i >= delta.size()) return false;
          off |= std::uint64_t{static_cast<unsigned char>(delta[i++])} << (8 * b);
        }
      }
      for (unsigned b = 0; b < 3; ++b) {
        if (op & (0x10u << b)) {
          if (i >= delta.size()) return false;
          len |= std::uint64_t{static_cast<unsigned char>(delta[i++])} << (8 * b);
        }
      }
      if (len == 0) len = 0x10000;
      if (off > base.size() || len > base.size() - off || len > room()) return false;
      out.append(base.data() + off, static_cast<std::size_t>(len));
    } else if (op != 0) {
      if (op > delta.size() - i || op > room()) return false;
      out.append(delta.data() + i, op);
      i += op;
    } else {
      return false;  // reserved
    }
  }
  return out.size() == target;
}

}  // namespace varnel::pack
