#pragma once
// Objects read straight from the pack files of a repository, without libgit2.
//
// libgit2 serialises every pack read of the process behind one lock (its window list), so the
// walk's reader thread and the text-decoding threads mostly wait for each other there, and its
// pack windows leave every page they touched resident. Here each reading thread has its own
// PackReader: the packs' indexes are shared read-only, pack data is read with pread into small
// per-reader buffers, and delta bases are cached per reader, so threads share no lock while they
// read and what stays resident is bounded.
//
// Only what is certain is served: an object in a pack with a version-2 index. Loose objects,
// objects of alternates, older index formats and anything that does not check out (a short read,
// a bad header, a delta that does not fit) answer "not here", and the caller asks libgit2,
// which words the error. Packs that appear while the process runs are found when an object is
// missing; a pack removed (git gc) stays readable through the descriptor already open.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/oid.h"

namespace varnel::pack {

// Object types as a pack records them (the same numbers as git_object_t for the four kinds).
enum class Kind : std::uint8_t { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

// One pack and its index, immutable once opened, read by any number of threads at once.
class Pack {
 public:
  // Opens "<base>.idx" and "<base>.pack". Null when either is missing, of an unknown format, or
  // the two do not belong together (object count, the pack's checksum).
  static std::shared_ptr<const Pack> open(const std::string& base);
  ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // The offset of an object in the pack, or nothing.
  bool find(const Oid& id, std::uint64_t& offset) const;
  // Reads up to `size` bytes at `offset`; the count read (short only at the end of the file or
  // on an error).
  std::size_t read_at(std::uint64_t offset, unsigned char* out, std::size_t size) const;
  std::uint64_t size() const { return pack_size_; }
  std::uint32_t count() const { return count_; }
  // Lets the kernel drop the index pages this process touched: they stay in the page cache, so
  // the next lookup only maps them again.
  void trim() const;
  const std::string& base() const { return base_; }
  // The file's identity, to tell a pack replaced under the same name from the one opened.
  std::uint64_t device() const { return dev_; }
  std::uint64_t inode() const { return ino_; }

 private:
  Pack() = default;
  std::string base_;
  Fd pack_;
  const unsigned char* idx_ = nullptr;  // the whole index, mapped read-only
  std::size_t idx_size_ = 0;
  std::uint64_t pack_size_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t large_ = 0;  // entries of the 64-bit offset table
  std::uint64_t dev_ = 0, ino_ = 0;
};

// The packs of one objects directory, shared by every reader of it in the process.
class PackSet {
 public:
  using List = std::vector<std::shared_ptr<const Pack>>;

  // The set for an objects directory ("…/objects/"), opened on first use. Null when the directory
  // has no pack directory.
  static std::shared_ptr<PackSet> of(const std::string& objects_dir);

  // The packs as last scanned.
  std::shared_ptr<const List> packs() const;
  // Scans the pack directory again when it changed since the last scan; true when the list
  // changed. Packs still present keep their open files.
  bool refresh();
  // Drops the resident index pages of every pack (see Pack::trim).
  void trim() const;

  explicit PackSet(std::string pack_dir) : dir_(std::move(pack_dir)) {}

 private:
  std::string dir_;
  mutable std::mutex mutex_;  // guards the two below; held only to swap or copy the list
  std::shared_ptr<const List> packs_ = std::make_shared<const List>();
  std::int64_t scanned_ns_ = -1;  // the directory's modification time at the last scan
};

// Where an object's entry lies in the packs.
struct Location {
  std::shared_ptr<const Pack> pack;
  std::uint64_t offset = 0;
};

// Reads objects from a PackSet. One per thread: it keeps what it read last (pack data around it,
// a few delta bases) for the next read, bounded in size.
class PackReader {
 public:
  explicit PackReader(std::shared_ptr<PackSet> set);
  ~PackReader();
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  // The object's kind and content into `out` (its capacity reused), or false when it is not in a
  // pack or could not be read with certainty; then the caller reads it another way.
  bool read(const Oid& id, Kind& kind, std::string& out);

  // Where the object is, when a pack here holds it.
  bool locate(const Oid& id, Location& at);
  // The object whose entry is at `at`, as read() reads it.
  bool read(const Location& at, Kind& kind, std::string& out);

  // One entry of a pack read in the order the pack stores them, for readers that go through a
  // run of entries from one offset on.
  struct Entry {
    std::uint64_t next = 0;  // where the following entry starts
    bool delta = false;      // a delta: `out` holds the inflated delta, not an object
    Kind kind{};             // the object's kind, when not a delta
  };
  // Reads the entry at `offset` (its own stream only: a delta's base is not applied); false when
  // it inflates to more than `largest` bytes or cannot be read with certainty.
  bool read_next(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, std::size_t largest, Entry& entry,
                 std::string& out);

 private:
  struct Base {
    const Pack* pack;
    std::uint64_t offset;
    Kind kind;
    std::string data;
  };
  // An entry's header: its type and inflated size, where its compressed data starts, and a
  // delta's base (an earlier offset in the same pack, or an id).
  struct Header {
    unsigned type = 0;
    std::uint64_t size = 0;
    std::uint64_t data = 0;
    std::uint64_t base_offset = 0;
    Oid base;
  };
  bool header(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, Header& h);
  // The bytes of the pack at `offset`: at least `want` of them unless the pack ends first.
  const unsigned char* bytes(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, std::size_t want,
                             std::size_t& have);
  // `used`, when asked for, is the length of the compressed stream.
  bool inflate_at(const std::shared_ptr<const Pack>& pack, std::uint64_t offset, std::size_t size, std::string& out,
                  std::size_t* used = nullptr);
  const Base* cached(const Pack* pack, std::uint64_t offset);
  void remember(const Pack* pack, std::uint64_t offset, Kind kind, const std::string& data);

  std::shared_ptr<PackSet> set_;
  std::shared_ptr<const PackSet::List> packs_;
  std::size_t last_ = 0;  // the pack that held the previous object, tried first

  // Pack bytes read ahead: one buffer, refilled by pread where a read leaves it.
  std::shared_ptr<const Pack> window_pack_;
  std::uint64_t window_start_ = 0;
  std::vector<unsigned char> window_;
  std::size_t window_len_ = 0;

  struct Where {
    const Pack* pack;
    std::uint64_t offset;
    friend bool operator==(const Where&, const Where&) = default;
  };
  struct WhereHash {
    std::size_t operator()(const Where& w) const noexcept {
      return std::hash<const void*>{}(w.pack) ^ (w.offset * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::list<Base> bases_;  // most recently used first
  std::unordered_map<Where, std::list<Base>::iterator, WhereHash> base_at_;
  std::size_t base_bytes_ = 0;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

// Applies a git delta to `base`; false when the delta is malformed or does not fit the base.
bool apply_delta(std::string_view base, std::string_view delta, std::string& out);

}  // namespace varnel::pack
