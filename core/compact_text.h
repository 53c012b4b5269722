#pragma once
// A text that is written once and read many times, in one pointer: the length and the bytes
// (NUL-terminated) share one allocation, and the empty text allocates nothing. A history list of
// a million subjects saves a quarter of a std::string each, and the list's own array, which
// grows by copying, shrinks with it. Reads as a std::string_view; copies copy the bytes.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace varnel {

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view text) { assign(text); }
  CompactText(const std::string& text) { assign(text); }
  CompactText(const char* text) { assign(text); }
  CompactText(const CompactText& o) { assign(o.view()); }
  CompactText(CompactText&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  CompactText& operator=(const CompactText& o) {
    if (this != &o) {
      CompactText copy(o);
      std::swap(block_, copy.block_);
    }
    return *this;
  }
  CompactText& operator=(CompactText&& o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~CompactText() { delete[] block_; }

  std::string_view view() const {
    if (!block_) return {};
    std::uint32_t n;
    std::memcpy(&n, block_, sizeof n);
    return {block_ + sizeof n, n};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }
  const char* c_str() const { return block_ ? block_ + sizeof(std::uint32_t) : ""; }
  const char* data() const { return c_str(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return !block_; }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return std::string(view().substr(pos, n)); }

  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(const CompactText& a, std::string_view b) { return a.str() += b; }
  friend std::string operator+(std::string a, const CompactText& b) { return a += b.view(); }
  friend std::string operator+(const char* a, const CompactText& b) { return std::string(a) += b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.view(); }

 private:
  void assign(std::string_view text) {
    if (text.empty()) return;
    const auto n = static_cast<std::uint32_t>(text.size());
    block_ = new char[sizeof n + text.size() + 1];
    std::memcpy(block_, &n, sizeof n);
    std::memcpy(block_ + sizeof n, text.data(), text.size());
    block_[sizeof n + text.size()] = '\0';
  }

  char* block_ = nullptr;
};

}  // namespace varnel
