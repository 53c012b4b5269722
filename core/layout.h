#pragma once
// Lane layout of the history graph: one Row per commit, drawn from that Row alone.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel {

// Ascending lanes first, first + 1, ..., first + count - 1.
struct LaneRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LaneRun&, const LaneRun&) = default;
};

// A short list of lanes (or lane runs) stored in place up to N entries and on the heap beyond, so
// that the rows of a million commits cost no allocation each. T is trivially copyable.
template <class T, std::uint32_t N>
class LaneList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  LaneList() = default;
  LaneList(std::initializer_list<T> items) { assign(items.begin(), items.size()); }
  LaneList(const LaneList& o) { assign(o.data(), o.size_); }
  LaneList(LaneList&& o) noexcept { take(o); }
  LaneList& operator=(const LaneList& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data(), o.size_);
    }
    return *this;
  }
  LaneList& operator=(LaneList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  LaneList& operator=(std::initializer_list<T> items) {
    size_ = 0;
    assign(items.begin(), items.size());
    return *this;
  }
  ~LaneList() { release(); }

  T* data() { return on_heap() ? heap_ : reinterpret_cast<T*>(local_); }
  const T* data() const { return on_heap() ? heap_ : reinterpret_cast<const T*>(local_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    T* grown = new T[n];
    if (size_) std::memcpy(static_cast<void*>(grown), data(), sizeof(T) * size_);
    release_heap();
    heap_ = grown;
    capacity_ = static_cast<std::uint32_t>(n);
  }
  void push_back(const T& item) {
    if (size_ == capacity_) reserve(std::size_t{capacity_} * 2);
    data()[size_++] = item;
  }

  friend bool operator==(const LaneList& a, const LaneList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(const LaneList& a, const std::vector<T>& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  bool on_heap() const { return capacity_ > N; }
  void assign(const T* items, std::size_t n) {
    reserve(n);
    if (n) std::memcpy(static_cast<void*>(data()), items, sizeof(T) * n);
    size_ = static_cast<std::uint32_t>(n);
  }
  void take(LaneList& o) {
    size_ = o.size_;
    capacity_ = o.capacity_;
    if (o.on_heap())
      heap_ = o.heap_;
    else
      std::memcpy(local_, o.local_, sizeof local_);
    o.size_ = 0;
    o.capacity_ = N;
  }
  void release_heap() {
    if (on_heap()) delete[] heap_;
  }
  void release() {
    release_heap();
    size_ = 0;
    capacity_ = N;
  }

  // Raw bytes rather than T[N]: T may have default member initializers, which a union member
  // may not. T is trivially copyable, so memcpy gives the bytes their objects.
  union {
    alignas(T) unsigned char local_[sizeof(T) * N];
    T* heap_ = nullptr;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

// The runs of lanes passing through a row. Long stretches of history have the same lanes open
// row after row, so consecutive rows with equal runs share one immutable block (counted
// references, safe to copy and free on any thread); changing a shared list copies it first.
class LaneRuns {
 public:
  using value_type = LaneRun;
  using iterator = LaneRun*;
  using const_iterator = const LaneRun*;

  LaneRuns() = default;
  LaneRuns(std::initializer_list<LaneRun> runs) { assign(runs.begin(), runs.size()); }
  LaneRuns(const LaneRun* runs, std::size_t n) { assign(runs, n); }
  LaneRuns(const LaneRuns& o) : block_(o.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  LaneRuns(LaneRuns&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  LaneRuns& operator=(LaneRuns o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  LaneRuns& operator=(std::initializer_list<LaneRun> runs) { return *this = LaneRuns(runs); }
  ~LaneRuns() { release(); }

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  const LaneRun* begin() const { return block_ ? block_->runs() : nullptr; }
  const LaneRun* end() const { return begin() + size(); }
  const LaneRun& operator[](std::size_t i) const { return begin()[i]; }
  const LaneRun& back() const { return begin()[size() - 1]; }
  // Changing access: the list is made this row's own first.
  LaneRun* begin() { return own() ? block_->runs() : nullptr; }
  LaneRun* end() { return begin() + size(); }
  LaneRun& back() { return begin()[size() - 1]; }
  void push_back(const LaneRun& run) {
    own();
    if (!block_ || block_->size == block_->capacity) grow(std::max<std::size_t>(4, size() * 2));
    block_->runs()[block_->size++] = run;
  }
  // Whether two lists share one block (then they are equal without comparing).
  bool shares(const LaneRuns& o) const { return block_ == o.block_; }

  friend bool operator==(const LaneRuns& a, const LaneRuns& b) {
    return a.shares(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const LaneRuns& a, const std::vector<LaneRun>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    LaneRun* runs() { return reinterpret_cast<LaneRun*>(this + 1); }
  };
  static_assert(alignof(Block) >= alignof(LaneRun));

  void assign(const LaneRun* runs, std::size_t n) {
    if (n == 0) return;
    grow(n);
    std::memcpy(static_cast<void*>(block_->runs()), runs, sizeof(LaneRun) * n);
    block_->size = static_cast<std::uint32_t>(n);
  }
  // Makes the block this list's alone; false when there is none.
  bool own() {
    if (!block_) return false;
    if (block_->refs.load(std::memory_order_acquire) > 1) grow(block_->capacity);
    return true;
  }
  void grow(std::size_t capacity) {
    void* raw = ::operator new(sizeof(Block) + sizeof(LaneRun) * capacity);
    Block* fresh = new (raw) Block;
    fresh->capacity = static_cast<std::uint32_t>(capacity);
    if (block_) {
      fresh->size = block_->size;
      std::memcpy(static_cast<void*>(fresh->runs()), block_->runs(), sizeof(LaneRun) * block_->size);
    }
    release();
    block_ = fresh;
  }
  void release() {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(static_cast<void*>(block_));
    }
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

// The graph of one history row.
//
// With around a thousand branch tips open at once, `passing` holds up to a thousand lanes in each
// row, so it is stored as runs of consecutive lanes rather than one entry per lane, shared with
// the row above when equal; most rows have one or two parents, which the row holds in place.
// `incoming` is always empty or exactly {lane} (an id waits in at most one lane), so it is a flag.
struct Row {
  std::uint32_t lane = 0;             // the lane of the commit's node
  std::uint32_t width = 0;            // one more than the highest lane named by this row
  bool has_incoming = false;          // an edge arrives at the node from the row above
  LaneList<std::uint32_t, 2> outgoing;  // per parent, in parent order: the lane it is awaited in
  LaneRuns passing_runs;                // lanes running straight through, as ascending runs

  std::span<const std::uint32_t> incoming() const {
    return has_incoming ? std::span<const std::uint32_t>(&lane, 1) : std::span<const std::uint32_t>();
  }
  template <class F>
  void for_each_passing(F&& f) const {
    for (const LaneRun& r : passing_runs)
      for (std::uint32_t l = r.first; l < r.first + r.count; ++l) f(l);
  }
  std::vector<std::uint32_t> passing() const {
    std::vector<std::uint32_t> out;
    for_each_passing([&](std::uint32_t l) { out.push_back(l); });
    return out;
  }
  friend bool operator==(const Row&, const Row&) = default;
};

// The lane layout as it goes: rows are added newest first, one commit at a time, and each row is
// final when it is returned, because a row depends only on the rows above it. Laying out a list in
// several steps therefore gives exactly the rows of one layout of the whole list. A copy carries
// the state on independently (to lay out rows that may be replaced later). Id: equality-comparable,
// copyable. Costs a few linear scans of the open lanes per row; one thread at a time.
template <class Id>
class Layout {
 public:
  Row add(const Id& id, std::span<const Id> parents);
  Row add(const Id& id, const std::vector<Id>& parents) { return add(id, std::span<const Id>(parents)); }
  // How many lane slots exist (the most lanes open at once so far).
  std::size_t slots() const { return lanes_.size(); }

 private:
  std::uint32_t find(const Id& id) const;  // the slot awaiting id, or slots() when none
  std::uint32_t lowest_empty();
  void put(std::uint32_t slot, const Id& id);
  void clear(std::uint32_t slot);

  std::vector<Id> lanes_;              // the awaited id, meaningful where `used_` is set
  std::vector<unsigned char> used_;    // 1 where the slot holds an id
  std::vector<std::uint64_t> keys_;    // quick_key of the held id, meaningful where `used_` is set
  // The row being laid out's passing runs, and the last few distinct lists given to rows: a row
  // with a list equal to one of them shares its block (commits alternating between two lanes
  // alternate between two lists).
  static constexpr std::size_t kRecentRuns = 4;
  std::vector<LaneRun> runs_;
  std::array<LaneRuns, kRecentRuns> recent_runs_;
  std::size_t next_recent_ = 0;
  std::uint32_t lowest_free_hint_ = 0;  // no empty slot lies below this index
};

// Assigns lanes to (id, parent ids) pairs given newest first: one Layout over the whole list.
template <class Id>
std::vector<Row> layout(const std::vector<std::pair<Id, std::vector<Id>>>& pairs);

}  // namespace varnel

#include "core/layout_impl.h"
