#include "core/branches.h"

#include <algorithm>

#include "core/git.h"
#include "core/git2.h"
#include "core/text.h"

namespace varnel::branches {

namespace {

enum class Kind { Local, Remote, Tag, None };

// The list a full reference name belongs to, and its name there.
std::pair<Kind, std::string_view> split(std::string_view full) {
  static constexpr std::pair<std::string_view, Kind> kPrefixes[] = {
      {"refs/tags/", Kind::Tag}, {"refs/heads/", Kind::Local}, {"refs/remotes/", Kind::Remote}};
  for (const auto& [prefix, kind] : kPrefixes)
    if (full.size() > prefix.size() && full.starts_with(prefix)) return {kind, full.substr(prefix.size())};
  return {Kind::None, full};
}

void sort_unique(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Result<Branches> load(git_repository* repo) {
  git2::init();
  Branches b;

  // HEAD alone decides `current`: a symbolic HEAD names a branch even before its first commit.
  git_reference* head_raw = nullptr;
  if (int rc = git_reference_lookup(&head_raw, repo, "HEAD"); rc < 0) return git2::last_error(rc);
  git2::ReferencePtr head(head_raw);
  if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
    const char* target = git_reference_symbolic_target(head.get());
    if (target) {
      auto [kind, rest] = split(target);
      if (kind != Kind::None) b.current = decode_utf8(rest);
    }
  }

  git_reference_iterator* it_raw = nullptr;
  if (int rc = git_reference_iterator_new(&it_raw, repo); rc < 0) return git2::last_error(rc);
  git2::ReferenceIteratorPtr it(it_raw);
  int errors_in_a_row = 0;
  for (;;) {
    const char* name = nullptr;
    const int rc = git_reference_next_name(&name, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      // One unreadable reference is skipped; a store that keeps failing ends the listing.
      git_error_clear();
      if (++errors_in_a_row > 1000) break;
      continue;
    }
    errors_in_a_row = 0;
    auto [kind, rest] = split(name);
    switch (kind) {
      case Kind::Local:
        b.locals.push_back(decode_utf8(rest));
        if (b.locals.back() != rest) b.raw_locals.emplace_back(b.locals.back(), rest);
        break;
      case Kind::Remote: b.remotes.push_back(decode_utf8(rest)); break;
      case Kind::Tag: b.tags.push_back(decode_utf8(rest)); break;
      case Kind::None: break;
    }
  }
  sort_unique(b.locals);
  sort_unique(b.remotes);
  sort_unique(b.tags);
  return b;
}

}  // namespace varnel::branches

namespace varnel {

std::string Branches::git_name(std::string_view shown) const {
  for (const auto& [text, bytes] : raw_locals)
    if (text == shown) return bytes;
  return std::string(shown);
}

namespace branches {

Status create(const std::filesystem::path& workdir, std::string_view name) {
  auto r = git::run(workdir, {"switch", "--create", std::string(name)});
  if (!r) return r.error();
  return {};
}

Status switch_to(const std::filesystem::path& workdir, std::string_view name) {
  auto r = git::run(workdir, {"switch", "--", std::string(name)});
  if (!r) return r.error();
  return {};
}

}  // namespace branches
}  // namespace varnel
