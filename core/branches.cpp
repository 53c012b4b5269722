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

// Reads "ahead 2, behind 5" ("ahead 2", "behind 5", or nothing when level) into the counts.
std::optional<Branches::Divergence> parse_track(std::string_view track) {
  Branches::Divergence d;
  while (!track.empty()) {
    std::size_t* field = nullptr;
    if (track.starts_with("ahead ")) {
      field = &d.ahead;
      track.remove_prefix(6);
    } else if (track.starts_with("behind ")) {
      field = &d.behind;
      track.remove_prefix(7);
    } else {
      return std::nullopt;  // "gone": the upstream's reference no longer exists
    }
    std::size_t n = 0, digits = 0;
    while (digits < track.size() && track[digits] >= '0' && track[digits] <= '9') n = n * 10 + static_cast<std::size_t>(track[digits++] - '0');
    if (digits == 0) return std::nullopt;
    *field = n;
    track.remove_prefix(digits);
    if (track.starts_with(", ")) track.remove_prefix(2);
  }
  return d;
}

// How far each local branch with an upstream is from it, in one git run for all branches: git's
// own walk is several times faster than libgit2's graph function on long histories. Its words are
// read in the C locale. Nothing is listed when git cannot say (the counts are then not shown).
std::map<std::string, Branches::Divergence> divergences(git_repository* repo) {
  std::map<std::string, Branches::Divergence> out;
  const char* gitdir = git_repository_path(repo);
  if (!gitdir) return out;
  git::Options options;
  options.env = {{"LC_ALL", "C"}, {"LANGUAGE", "C"}};
  auto listed = git::execute(gitdir, {"for-each-ref", "--format=%(refname)%00%(upstream)%00%(upstream:track,nobracket)",
                                      "refs/heads"}, options);
  if (!listed || listed->exit_code != 0) return out;
  const std::string_view text = listed->out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find('\0');
    const auto second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second == std::string_view::npos) continue;
    const auto [kind, name] = split(line.substr(0, first));
    if (kind != Kind::Local || second == first + 1) continue;  // no upstream
    if (auto d = parse_track(line.substr(second + 1))) out.emplace(decode_utf8(name), *d);
  }
  return out;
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
  b.upstream = divergences(repo);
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

Result<std::string> switch_to(const std::filesystem::path& workdir, std::string_view name) {
  auto r = git::execute(workdir, {"switch", "--", std::string(name)});
  if (!r) return r.error();
  if (r->exit_code != 0) return git::failure(*r);
  // Keep what git wrote besides its outcome and position lines: the warning about commits left
  // behind, with its own line breaks.
  std::string kept;
  const std::string err = decode_utf8(r->err);
  for (std::size_t pos = 0; pos < err.size();) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    const std::string_view line = trim_end(std::string_view(err).substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("Switched to ") || line.starts_with("Already on ") || line.starts_with("Your branch ") ||
        line.starts_with("  (use \"git") || line.starts_with("Previous HEAD position was "))
      continue;
    kept.append(line).push_back('\n');
  }
  return std::string(trim(kept));
}

Result<std::size_t> only_on_head(git_repository* repo, std::size_t limit) {
  git2::init();
  git_oid head;
  if (int rc = git_reference_name_to_id(&head, repo, "HEAD"); rc < 0) return git2::last_error(rc);
  git_revwalk* walk_raw = nullptr;
  if (int rc = git_revwalk_new(&walk_raw, repo); rc < 0) return git2::last_error(rc);
  git2::RevwalkPtr walk(walk_raw);
  if (int rc = git_revwalk_push(walk.get(), &head); rc < 0) return git2::last_error(rc);
  // Every reference hides what it reaches; one that peels to no commit (a tag of a tree, a
  // broken reference) hides nothing, as with git's own check.
  git_reference_iterator* it_raw = nullptr;
  if (int rc = git_reference_iterator_new(&it_raw, repo); rc < 0) return git2::last_error(rc);
  git2::ReferenceIteratorPtr it(it_raw);
  for (;;) {
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      git_error_clear();
      break;
    }
    git2::ReferencePtr ref(ref_raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_COMMIT) != 0) {
      git_error_clear();
      continue;
    }
    git2::ObjectPtr peeled(peeled_raw);
    if (git_revwalk_hide(walk.get(), git_object_id(peeled.get())) != 0) git_error_clear();
  }
  std::size_t n = 0;
  git_oid id;
  while (n < limit) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return git2::last_error(rc);
    ++n;
  }
  return n;
}

}  // namespace branches
}  // namespace varnel
