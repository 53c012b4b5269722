#include "core/commit_graph.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/git2.h"
#include "core/id_search.h"

namespace varnel {

namespace {

constexpr std::size_t kHashSize = 20;  // SHA-1; a graph of another object format is not used
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kChunkEntrySize = 12;
constexpr std::size_t kCommitDataSize = kHashSize + 16;
constexpr std::uint32_t kNoParent = 0x70000000;
constexpr std::uint32_t kExtraEdges = 0x80000000;
constexpr std::size_t kBloomHeaderSize = 12;

constexpr std::uint32_t chunk_id(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Whether the file's first `len` bytes hash to `expected`. Read through a small buffer rather
// than the mapping, so that the parts of the graph that a walk never looks at (the filters, the
// generation numbers) do not stay resident in the process for the sake of the checksum.
bool sha1_matches(int fd, std::size_t len, const std::uint8_t* expected) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(std::size_t{1} << 16);
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), len - done), static_cast<off_t>(done));
    if (n <= 0) return false;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 || md_len != kHashSize) return false;
  return std::memcmp(md, expected, kHashSize) == 0;
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  static std::unique_ptr<Mapping> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::unique_ptr<Mapping> m;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        m.reset(new Mapping);
        m->data_ = static_cast<const std::uint8_t*>(p);
        m->size_ = static_cast<std::size_t>(st.st_size);
        m->fd_ = fd;
        return m;
      }
    }
    ::close(fd);
    return m;
  }
  ~Mapping() {
    munmap(const_cast<std::uint8_t*>(data_), size_);
    ::close(fd_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_; }  // kept open for reading the file once more

 private:
  Mapping() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

struct CommitGraph::Layer {
  std::unique_ptr<Mapping> file;
  std::uint32_t base = 0;  // commits in the layers below
  std::uint32_t count = 0;
  const std::uint8_t* fanout = nullptr;
  const std::uint8_t* ids = nullptr;
  const std::uint8_t* data = nullptr;
  const std::uint8_t* edges = nullptr;
  std::uint32_t edge_count = 0;
  // Changed-path filters, when the layer has usable ones.
  const std::uint8_t* bloom_index = nullptr;
  const std::uint8_t* bloom_data = nullptr;  // after the chunk's header
  int bloom_version = 0;
  std::uint32_t bloom_hashes = 0;
  std::uint8_t checksum[kHashSize]{};

  // Reads and checks one graph file. `base_hashes` are the checksums of the layers below, which
  // a layer of a chain must name in order.
  static std::unique_ptr<Layer> load(const std::string& path, std::uint32_t base,
                                     const std::vector<std::string>& base_hashes) {
    auto file = Mapping::open(path);
    if (!file) return nullptr;
    const std::uint8_t* p = file->data();
    const std::size_t size = file->size();
    if (size < kHeaderSize + kChunkEntrySize + kHashSize) return nullptr;
    if (std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1) return nullptr;  // version 1, SHA-1
    const std::size_t chunks = p[6];
    if (p[7] != base_hashes.size()) return nullptr;
    const std::size_t table_end = kHeaderSize + (chunks + 1) * kChunkEntrySize;
    const std::size_t data_end = size - kHashSize;
    if (table_end > data_end) return nullptr;

    auto layer = std::make_unique<Layer>();
    layer->base = base;
    std::size_t ids_size = 0, data_size = 0, edges_size = 0, index_size = 0, bloom_size = 0, base_size = 0;
    const std::uint8_t* base_chunk = nullptr;
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::uint8_t* e = p + kHeaderSize + i * kChunkEntrySize;
      const std::uint32_t id = be32(e);
      const std::uint64_t start = be64(e + 4), end = be64(e + 4 + kChunkEntrySize);
      if (id == 0 || start < table_end || end < start || end > data_end) return nullptr;
      const std::uint8_t* at = p + start;
      const std::size_t len = static_cast<std::size_t>(end - start);
      switch (id) {
        case chunk_id("OIDF"):
          if (len != 256 * 4) return nullptr;
          layer->fanout = at;
          break;
        case chunk_id("OIDL"): layer->ids = at, ids_size = len; break;
        case chunk_id("CDAT"): layer->data = at, data_size = len; break;
        case chunk_id("EDGE"): layer->edges = at, edges_size = len; break;
        case chunk_id("BIDX"): layer->bloom_index = at, index_size = len; break;
        case chunk_id("BDAT"): layer->bloom_data = at, bloom_size = len; break;
        case chunk_id("BASE"): base_chunk = at, base_size = len; break;
        default: break;  // generation data and chunks this reader does not need
      }
    }
    if (be32(p + kHeaderSize + chunks * kChunkEntrySize) != 0) return nullptr;  // the table's terminator
    if (!layer->fanout || !layer->ids || !layer->data || ids_size % kHashSize != 0 || edges_size % 4 != 0)
      return nullptr;
    const std::size_t count = ids_size / kHashSize;
    if (count != be32(layer->fanout + 255 * 4) || data_size != count * kCommitDataSize ||
        count > 0xFFFFFFFFull - base || std::uint64_t(base) + count >= kNoParent)
      return nullptr;
    layer->count = static_cast<std::uint32_t>(count);
    layer->edge_count = static_cast<std::uint32_t>(edges_size / 4);

    // The layers below, by their checksums, in order.
    if (!base_hashes.empty()) {
      if (!base_chunk || base_size != base_hashes.size() * kHashSize) return nullptr;
      for (std::size_t i = 0; i < base_hashes.size(); ++i) {
        auto named = Oid::parse(base_hashes[i]);
        if (!named || std::memcmp(named->bytes.data(), base_chunk + i * kHashSize, kHashSize) != 0) return nullptr;
      }
    }

    // The fan-out counts ids by first byte and the ids are strictly ascending.
    std::uint32_t previous = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t upto = be32(layer->fanout + b * 4);
      if (upto < previous || upto > count) return nullptr;
      for (std::uint32_t i = previous; i < upto; ++i)
        if (layer->ids[i * kHashSize] != b) return nullptr;
      previous = upto;
    }
    for (std::size_t i = 1; i < count; ++i)
      if (std::memcmp(layer->ids + (i - 1) * kHashSize, layer->ids + i * kHashSize, kHashSize) >= 0) return nullptr;

    // Every parent position names a commit of this layer or of one below it.
    const std::uint32_t limit = base + layer->count;
    for (std::uint32_t i = 0; i < layer->count; ++i) {
      const std::uint8_t* c = layer->data + i * kCommitDataSize + kHashSize;
      const std::uint32_t p1 = be32(c), p2 = be32(c + 4);
      if (p1 == kNoParent) {
        if (p2 != kNoParent) return nullptr;
        continue;
      }
      if (p1 >= limit) return nullptr;
      if (p2 == kNoParent) continue;
      if (!(p2 & kExtraEdges)) {
        if (p2 >= limit) return nullptr;
        continue;
      }
      for (std::uint32_t k = p2 & ~kExtraEdges;; ++k) {
        if (k >= layer->edge_count) return nullptr;
        const std::uint32_t v = be32(layer->edges + k * 4);
        if ((v & ~kExtraEdges) >= limit) return nullptr;
        if (v & kExtraEdges) break;
      }
    }

    // The trailing checksum is compared later, off the caller's thread (see verified()).
    std::memcpy(layer->checksum, p + data_end, kHashSize);

    // Filters that do not add up are left unused; the graph itself stays good.
    bool bloom = layer->bloom_index && layer->bloom_data && index_size == count * 4 && bloom_size >= kBloomHeaderSize;
    if (bloom) {
      const std::uint32_t version = be32(layer->bloom_data), hashes = be32(layer->bloom_data + 4);
      bloom = (version == 1 || version == 2) && hashes >= 1 && hashes <= 64;
      std::uint32_t end = 0;
      for (std::uint32_t i = 0; bloom && i < layer->count; ++i) {
        const std::uint32_t next = be32(layer->bloom_index + i * 4);
        bloom = next >= end && next <= bloom_size - kBloomHeaderSize;
        end = next;
      }
      layer->bloom_version = static_cast<int>(version);
      layer->bloom_hashes = hashes;
    }
    if (bloom) {
      layer->bloom_data += kBloomHeaderSize;
    } else {
      layer->bloom_index = nullptr;
      layer->bloom_data = nullptr;
    }
    layer->file = std::move(file);
    return layer;
  }

  std::optional<std::uint32_t> find(const Oid& id) const {
    const std::uint8_t first = id.bytes[0];
    std::uint32_t lo = first ? be32(fanout + (first - 1) * 4) : 0;
    std::uint32_t hi = be32(fanout + first * 4);
    return find_sorted_id(ids, kHashSize, lo, hi, id);
  }

  const std::uint8_t* commit(std::uint32_t local) const { return data + std::size_t(local) * kCommitDataSize; }
};

CommitGraph::~CommitGraph() = default;

std::unique_ptr<CommitGraph> CommitGraph::open_objects_dir(const std::string& objects) {
  std::unique_ptr<CommitGraph> graph(new CommitGraph);
  // One file, or else a chain of layers (base first), as git looks for them.
  if (auto single = Layer::load(objects + "/info/commit-graph", 0, {})) {
    graph->total_ = single->count;
    graph->layers_.push_back(std::move(single));
    graph->start_verifying();
    return graph;
  }
  std::ifstream chain(objects + "/info/commit-graphs/commit-graph-chain");
  if (!chain) return nullptr;
  std::vector<std::string> hashes;
  for (std::string line; std::getline(chain, line);) {
    if (line.size() != kHashSize * 2 || !Oid::parse(line)) break;
    auto layer = Layer::load(objects + "/info/commit-graphs/graph-" + line + ".graph", graph->total_, hashes);
    if (!layer) break;  // the layers below stand on their own; the ones above need this one
    auto named = Oid::parse(line);
    if (std::memcmp(named->bytes.data(), layer->checksum, kHashSize) != 0) break;
    graph->total_ += layer->count;
    graph->layers_.push_back(std::move(layer));
    hashes.push_back(line);
  }
  if (graph->layers_.empty()) return nullptr;
  graph->start_verifying();
  return graph;
}

std::unique_ptr<CommitGraph> CommitGraph::open(git_repository* repo) {
  if (git_repository_is_shallow(repo) != 0) {
    git_error_clear();
    return nullptr;
  }
  const std::string common = git_repository_commondir(repo);
  if (exists(common + "info/grafts")) return nullptr;
  {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
      git2::ConfigPtr cfg(raw);
      int enabled = 1;
      if (git_config_get_bool(&enabled, cfg.get(), "core.commitGraph") == 0 && !enabled) return nullptr;
    }
    git_error_clear();
  }
  const std::string objects = common + "objects";
  if (!exists(objects + "/info/commit-graph") && !exists(objects + "/info/commit-graphs/commit-graph-chain"))
    return nullptr;  // most repositories: spare the reference store the question below
  {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo, "refs/replace/*") != 0) {
      git_error_clear();
      return nullptr;
    }
    git2::ReferenceIteratorPtr it(raw);
    const char* name = nullptr;
    const int rc = git_reference_next_name(&name, it.get());
    git_error_clear();
    if (rc != GIT_ITEROVER) return nullptr;  // a replacement, or a store that cannot say
  }
  return open_objects_dir(objects);
}

void CommitGraph::start_verifying() {
  auto check = [this] {
    for (const auto& layer : layers_) {
      const std::size_t end = layer->file->size() - kHashSize;
      if (!sha1_matches(layer->file->fd(), end, layer->file->data() + end)) return false;
    }
    return true;
  };
  try {
    checksums_ = std::async(std::launch::async, check);
  } catch (const std::system_error&) {
    checksums_ = std::async(std::launch::deferred, check);  // no thread to be had: on demand
  }
}

bool CommitGraph::verified() const {
  if (!verified_) verified_ = checksums_.get();
  return *verified_;
}

const CommitGraph::Layer& CommitGraph::layer_of(std::uint32_t& pos) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (pos >= (*it)->base) {
      pos -= (*it)->base;
      return **it;
    }
  }
  return *layers_.front();  // unreachable: the base layer starts at 0
}

std::optional<std::uint32_t> CommitGraph::find(const Oid& id) const {
  for (const auto& layer : layers_)
    if (auto local = layer->find(id)) return layer->base + *local;
  return std::nullopt;
}

Oid CommitGraph::id(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  return Oid::from_raw(l.ids + std::size_t(pos) * kHashSize);
}

Oid CommitGraph::tree(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  return Oid::from_raw(l.commit(pos));
}

std::int64_t CommitGraph::time(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  const std::uint8_t* c = l.commit(pos) + kHashSize + 8;
  // 34 bits: the low two bits of the generation word, then the next word.
  return static_cast<std::int64_t>((std::uint64_t(be32(c) & 3) << 32) | be32(c + 4));
}

std::uint32_t CommitGraph::level(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  return be32(l.commit(pos) + kHashSize + 8) >> 2;
}

std::vector<Oid> CommitGraph::parents(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  const std::uint8_t* c = l.commit(pos) + kHashSize;
  std::vector<Oid> out;
  const std::uint32_t p1 = be32(c), p2 = be32(c + 4);
  if (p1 == kNoParent) return out;
  out.push_back(id(p1));
  if (p2 == kNoParent) return out;
  if (!(p2 & kExtraEdges)) {
    out.push_back(id(p2));
    return out;
  }
  // Checked when the layer was loaded: the list ends inside the chunk.
  for (std::uint32_t k = p2 & ~kExtraEdges;; ++k) {
    const std::uint32_t v = be32(l.edges + std::size_t(k) * 4);
    out.push_back(id(v & ~kExtraEdges));
    if (v & kExtraEdges) break;
  }
  return out;
}

std::uint32_t CommitGraph::murmur3(std::uint32_t seed, std::string_view data, int version) {
  constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  // Version 1 widened each byte as a signed char, so bytes of 0x80 and above set the high bits.
  auto byte = [&](std::size_t i) -> std::uint32_t {
    if (version == 1) return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(data[i])));
    return static_cast<std::uint8_t>(data[i]);
  };
  const std::size_t blocks = data.size() / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t k = byte(4 * i) | (byte(4 * i + 1) << 8) | (byte(4 * i + 2) << 16) | (byte(4 * i + 3) << 24);
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    seed ^= k;
    seed = rotl(seed, 13) * 5 + 0xe6546b64;
  }
  const std::size_t tail = blocks * 4;
  std::uint32_t k1 = 0;
  switch (data.size() & 3) {
    case 3: k1 ^= byte(tail + 2) << 16; [[fallthrough]];
    case 2: k1 ^= byte(tail + 1) << 8; [[fallthrough]];
    case 1:
      k1 ^= byte(tail);
      k1 *= c1;
      k1 = rotl(k1, 15);
      k1 *= c2;
      seed ^= k1;
      break;
    default: break;
  }
  seed ^= static_cast<std::uint32_t>(data.size());
  seed ^= seed >> 16;
  seed *= 0x85ebca6b;
  seed ^= seed >> 13;
  seed *= 0xc2b2ae35;
  seed ^= seed >> 16;
  return seed;
}

CommitGraph::PathQuery::PathQuery(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // The filters hold every changed path and each of its leading directories (without a
    // trailing "/"), so a path can only have changed when it and all its parents are present.
    std::vector<Key> keys;
    std::string_view rest = path;
    while (!rest.empty()) {
      Key k{};
      for (int v = 1; v <= 2; ++v) {
        k.h0[v - 1] = murmur3(0x293ae76f, rest, v);
        k.h1[v - 1] = murmur3(0x7e646e2c, rest, v);
      }
      keys.push_back(k);
      const std::size_t slash = rest.rfind('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    }
    paths_.push_back(std::move(keys));
  }
}

bool CommitGraph::has_filters() const {
  return std::any_of(layers_.begin(), layers_.end(), [](const auto& l) { return l->bloom_index != nullptr; });
}

bool CommitGraph::may_change(std::uint32_t pos, const PathQuery& query) const {
  const Layer& l = layer_of(pos);
  if (!l.bloom_index) return true;
  const std::uint32_t start = pos ? be32(l.bloom_index + (pos - 1) * 4) : 0;
  const std::uint32_t end = be32(l.bloom_index + pos * 4);
  const std::uint64_t bits = std::uint64_t(end - start) * 8;
  if (bits == 0) return true;  // no filter stored for this commit
  const std::uint8_t* filter = l.bloom_data + start;
  const int v = l.bloom_version - 1;
  auto contains = [&](const PathQuery::Key& key) {
    for (std::uint32_t i = 0; i < l.bloom_hashes; ++i) {
      const std::uint64_t bit = std::uint32_t(key.h0[v] + i * key.h1[v]) % bits;
      if (!(filter[bit / 8] & (1u << (bit & 7)))) return false;
    }
    return true;
  };
  for (const auto& keys : query.paths_)
    if (std::all_of(keys.begin(), keys.end(), contains)) return true;
  return false;
}

}  // namespace varnel
