// The status listing read from `git status --porcelain=v1 -z`: one pass, lists sorted by path bytes.

#include "core/porcelain.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::worktree {

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "

std::optional<ChangeKind> kind_of(char letter) {
  switch (letter) {
    case 'A':
    case 'C':
      return ChangeKind::Added;
    case 'D':
      return ChangeKind::Deleted;
    case 'M':
    case 'T':
      return ChangeKind::Modified;
    case 'R':
      return ChangeKind::Renamed;
    case 'U':
      return ChangeKind::Conflicted;
    default:
      return std::nullopt;
  }
}

// An unmerged path: git's seven letter pairs for a conflict, with its words for each (the ones
// `git status` prints in its long form).
const char* conflict_of(char x, char y) {
  struct Pair {
    char x, y;
    const char* words;
  };
  static constexpr Pair kPairs[] = {
      {'U', 'U', "both modified"}, {'A', 'A', "both added"},  {'D', 'D', "both deleted"},
      {'A', 'U', "added by us"},   {'U', 'A', "added by them"}, {'D', 'U', "deleted by us"},
      {'U', 'D', "deleted by them"},
  };
  for (const Pair& p : kPairs)
    if (p.x == x && p.y == y) return p.words;
  return nullptr;
}

// Stable sort by the path's bytes (std::string_view compares as unsigned bytes, like memcmp).
// Sorting small indices and moving each entry once is much cheaper than merging whole entries.
void sort_by_path(std::vector<Entry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(entries[a].path) < std::string_view(entries[b].path);
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace

bool Fields::next(std::string_view& field) {
  while (pos_ < text_.size()) {
    std::size_t end = text_.find('\0', pos_);
    if (end == std::string_view::npos) end = text_.size();
    field = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!field.empty()) return true;
  }
  return false;
}

bool has_old_path(char x, char y) { return x == 'R' || x == 'C' || y == 'R' || y == 'C'; }

Changes parse(std::string_view text) {
  Changes changes;
  Fields fields(text);
  std::string_view record;
  while (fields.next(record)) {
    if (record.size() < 3) continue;
    const char x = record[0];
    const char y = record[1];
    const std::string_view path = record.substr(3);
    if (x == '?') {
      changes.unstaged.push_back(Entry{std::string(path), std::string(path), ChangeKind::Untracked, {}, {}});
      continue;
    }
    std::string label;
    std::string_view old_path;
    // A rename or copy on either side carries the old path as a second field: git prints " R"
    // for a file moved in the work tree after `git add -N` of its new name.
    if (has_old_path(x, y) && fields.next(old_path)) {
      label.reserve(old_path.size() + kArrow.size() + path.size());
      label.append(old_path).append(kArrow).append(path);
    } else {
      label.assign(path);
    }
    // Only a rename moves the old path with it: a copy leaves its source where it is.
    const auto from = [&](char letter) { return letter == 'R' ? std::string(old_path) : std::string(); };
    if (const char* words = conflict_of(x, y)) {
      changes.conflicts.push_back(Entry{std::move(label), std::string(path), ChangeKind::Conflicted, words, {}});
      continue;
    }
    const auto staged = kind_of(x);
    const auto unstaged = kind_of(y);
    if (staged)
      changes.staged.push_back(
          Entry{unstaged ? label : std::move(label), std::string(path), *staged, {}, from(x)});
    if (unstaged) changes.unstaged.push_back(Entry{std::move(label), std::string(path), *unstaged, {}, from(y)});
  }
  sort_by_path(changes.staged);
  sort_by_path(changes.unstaged);
  sort_by_path(changes.conflicts);
  return changes;
}

}  // namespace varnel::worktree
