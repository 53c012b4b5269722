// Porcelain v1 -z status parsing: any text parses, every entry has a kind its side can hold, and
// every list comes out sorted by path bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "core/worktree.h"

namespace {
bool sorted(const std::vector<varnel::Entry>& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i - 1].path.compare(list[i].path) > 0) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser receives decoded text, as the runner hands it over.
  const std::string text = varnel::decode_utf8({reinterpret_cast<const char*>(data), size});
  const varnel::Changes c = varnel::worktree::parse(text);
  if (!sorted(c.staged) || !sorted(c.unstaged) || !sorted(c.conflicts)) std::abort();
  for (const auto& e : c.conflicts)
    if (e.kind != varnel::ChangeKind::Conflicted || e.conflict.empty() || e.label.find(e.path) == std::string::npos)
      std::abort();
  for (const auto& e : c.staged)
    if (e.kind == varnel::ChangeKind::Untracked) std::abort();
  for (const auto& e : c.staged)
    if (e.label.find(e.path) == std::string::npos) std::abort();
  for (const auto& e : c.unstaged)
    if (e.label.find(e.path) == std::string::npos) std::abort();
  return 0;
}
