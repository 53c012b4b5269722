#include "core/interned.h"

#include <mutex>
#include <unordered_set>

namespace varnel {

namespace {

struct Pool {
  std::mutex mutex;
  // Node-based: an element never moves, so the pointers handed out stay valid.
  std::unordered_set<std::string> texts;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

const std::string* Interned::empty_text() {
  static const std::string empty;
  return &empty;
}

const std::string* Interned::intern(std::string_view text) {
  if (text.empty()) return empty_text();
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return &*p.texts.emplace(text).first;
}

}  // namespace varnel
