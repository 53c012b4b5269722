#pragma once
// Short texts that repeat across a whole history (author names, dates): each distinct text is
// stored once for the life of the process, and a value is one pointer to it. A million commits by
// a few thousand authors over a few thousand days then cost eight bytes a text, not a string each.
// Reads as a const std::string. Any thread may make and read values (the pool locks itself);
// the pool only grows, by the distinct texts ever seen, which is why only repeating texts go here.

#include <ostream>
#include <string>
#include <string_view>

namespace varnel {

class Interned {
 public:
  Interned() = default;
  Interned(std::string_view text) : text_(intern(text)) {}
  Interned(const std::string& text) : text_(intern(text)) {}
  Interned(const char* text) : text_(intern(text)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  operator std::string_view() const { return *text_; }
  const char* c_str() const { return text_->c_str(); }
  const char* data() const { return text_->data(); }
  std::size_t size() const { return text_->size(); }
  bool empty() const { return text_->empty(); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return text_->substr(pos, n); }

  friend bool operator==(const Interned& a, std::string_view b) { return *a.text_ == b; }
  friend std::string operator+(const Interned& a, std::string_view b) { return *a.text_ + std::string(b); }
  friend std::string operator+(std::string a, const Interned& b) { return a += *b.text_; }
  friend std::string operator+(const char* a, const Interned& b) { return a + *b.text_; }
  friend std::ostream& operator<<(std::ostream& os, const Interned& t) { return os << *t.text_; }

 private:
  static const std::string* intern(std::string_view text);
  static const std::string* empty_text();

  const std::string* text_ = empty_text();
};

}  // namespace varnel
