#include "core/search.h"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/git2.h"
#include "core/text.h"

namespace varnel::search {

namespace {

// The small letter of a capital in the scripts we fold; anything else maps to itself.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs capital and small letter, the capital even before U+0139, between
    // U+014A and U+0177, and odd elsewhere.
    const bool even_capital = c < 0x139 || (c >= 0x14A && c <= 0x177);
    return (c % 2 == 0) == even_capital ? c + 1 : c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c == 0x3C2) return 0x3C3;  // final sigma searches as sigma
    return c;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// git accepts abbreviated ids from four digits on; shorter runs of digits are words, not ids.
constexpr std::size_t kShortestId = 4;

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // Only the two-byte forms hold letters we fold (up to U+07FF); longer sequences are copied.
    if ((b & 0xE0) == 0xC0 && b >= 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      append_utf8(out, lower(c));
      i += 2;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

// The whole message of a raw commit object, as UTF-8: what follows the first empty line after the
// headers.
std::string message_of(std::string_view raw) {
  const auto blank = raw.find("\n\n");
  return blank == std::string_view::npos ? std::string() : decode_utf8(raw.substr(blank + 2));
}

// A NUL inside a text would let a query match across it in a corpus, where NULs separate texts: it
// searches as a space, wherever texts are searched.
void unnul(std::string& text) {
  if (text.find('\0') != std::string::npos) std::replace(text.begin(), text.end(), '\0', ' ');
}

bool id_like(std::string_view folded) { return folded.size() >= kShortestId && folded.size() <= 40 && is_hex(folded); }

// Calls `take` with the whole message of each of `count` commits (`id_at` gives their ids), in
// order; a commit that cannot be read gives an empty message. Stops early when `take` says so.
template <class IdAt, class Take>
Status each_message(git_repository* repo, std::size_t count, IdAt id_at, Take take) {
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(odb_raw);
  for (std::size_t i = 0; i < count; ++i) {
    const git_oid gid = git2::to_git(id_at(i));
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), &gid) < 0) {
      git_error_clear();
      if (!take(std::string())) break;
      continue;
    }
    git2::OdbObjectPtr obj(raw);
    const std::string_view data(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    if (!take(message_of(data))) break;
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> messages(git_repository* repo, const std::vector<Commit>& commits) {
  std::vector<std::string> out;
  out.reserve(commits.size());
  Status st = each_message(repo, commits.size(), [&](std::size_t i) -> const Oid& { return commits[i].id; },
                           [&](std::string m) {
                             out.push_back(std::move(m));
                             return true;
                           });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::optional<Corpus>> folded_messages(git_repository* repo, const std::vector<Oid>& ids,
                                              const std::atomic<bool>* cancel,
                                              const std::function<void(std::size_t)>& progress) {
  // How often the reader looks at the cancel flag and reports how far it got.
  constexpr std::size_t kStep = 1024;
  Corpus corpus;
  std::size_t read = 0;
  bool cancelled = false;
  Status st = each_message(repo, ids.size(), [&](std::size_t i) -> const Oid& { return ids[i]; },
                           [&](std::string m) {
                             corpus.add(fold(m));
                             if (++read % kStep == 0) {
                               if (cancel && cancel->load(std::memory_order_relaxed)) {
                                 cancelled = true;
                                 return false;
                               }
                               if (progress) progress(read);
                             }
                             return true;
                           });
  if (!st.ok()) return st.error();
  if (cancelled) return std::optional<Corpus>();
  return std::optional<Corpus>(std::move(corpus));
}

std::string summary_text(const Commit& c) {
  std::string text = fold(c.summary);
  text += '\n';  // a query never spans the summary and the author
  text += fold(c.author);
  return text;
}

Query::Query(std::string_view query, bool in_messages) : folded_(fold(query)), in_messages_(in_messages) {
  folded_.erase(std::remove(folded_.begin(), folded_.end(), '\0'), folded_.end());
  id_like_ = id_like(folded_);
}

bool Query::matches_id(const Oid& id) const { return id_like_ && id.hex().starts_with(folded_); }

bool Query::matches(const Commit& c) const {
  if (folded_.empty()) return false;
  if (matches_id(c.id)) return true;
  std::string text = summary_text(c);
  unnul(text);
  return text.find(folded_) != std::string::npos;
}

bool Query::matches(const Oid& id, std::string_view raw_message) const {
  if (folded_.empty()) return false;
  if (matches_id(id)) return true;
  std::string text = fold(message_of(raw_message));
  unnul(text);
  return text.find(folded_) != std::string::npos;
}

Status find_beyond(git_repository* repo, const Paths& paths, const Query& query, const std::vector<Oid>& listed,
                   const std::atomic<bool>* cancel,
                   const std::function<void(std::vector<Oid> ids, std::size_t walked)>& found) {
  // Rows per part: a part walks in a few milliseconds, so the count moves smoothly and a newer
  // query is noticed soon even where the walk itself does not look at the flag.
  constexpr std::size_t kPart = 4096;
  const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
  if (query.empty()) return {};
  auto started = history::Walk::start(repo, paths, cancel);
  if (!started.ok()) return started.error();
  history::Walk& walk = **started;
  const std::unordered_set<Oid, OidHash> known(listed.begin(), listed.end());
  git2::OdbPtr odb;
  if (query.in_messages()) {
    git_odb* raw = nullptr;
    if (int rc = git_repository_odb(&raw, repo); rc < 0) return git2::last_error(rc);
    odb.reset(raw);
  }
  std::vector<Commit> rows;
  while (!walk.done()) {
    rows.clear();
    if (Status st = walk.next(rows, kPart); !st.ok()) return st;
    if (cancelled() || walk.cancelled()) return {};
    std::vector<Oid> ids;
    for (const Commit& c : rows) {
      if (known.count(c.id)) continue;
      bool hit = false;
      if (!odb) {
        hit = query.matches(c);
      } else if (query.matches_id(c.id)) {
        hit = true;
      } else {
        // A commit that cannot be read here was read by the walk a moment ago: it searches as an
        // empty message, as the listed rows' messages do.
        const git_oid gid = git2::to_git(c.id);
        git_odb_object* obj = nullptr;
        if (git_odb_read(&obj, odb.get(), &gid) < 0) {
          git_error_clear();
        } else {
          git2::OdbObjectPtr held(obj);
          hit = query.matches(c.id, std::string_view(static_cast<const char*>(git_odb_object_data(obj)),
                                                     git_odb_object_size(obj)));
        }
      }
      if (hit) ids.push_back(c.id);
    }
    if (cancelled()) return {};
    found(std::move(ids), walk.walked());
  }
  return {};
}

void Corpus::add(std::string_view text) {
  // A NUL inside a text would let a query match across it; the separator must stay unique.
  for (char c : text) text_ += c == '\0' ? ' ' : c;
  text_ += '\0';
  starts_.push_back(text_.size());
}

void Corpus::find(std::string_view folded, const std::vector<std::size_t>* among,
                  std::vector<std::size_t>& out) const {
  if (folded.empty()) return;
  const char* base = text_.data();
  if (among) {
    for (std::size_t i : *among) {
      const std::string_view t(base + starts_[i], starts_[i + 1] - starts_[i] - 1);
      if (t.find(folded) != std::string_view::npos) out.push_back(i);
    }
    return;
  }
  // One pass over the buffer: after a hit, skip to the start of the next text.
  const std::string_view all(text_);
  std::size_t pos = 0;
  std::size_t index = 0;
  while (pos < all.size()) {
    const std::size_t hit = all.find(folded, pos);
    if (hit == std::string_view::npos) break;
    index = static_cast<std::size_t>(std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(index),
                                                      starts_.end(), hit) - starts_.begin()) - 1;
    out.push_back(index);
    pos = starts_[index + 1];
  }
}

void Search::index(const std::vector<Commit>& commits) {
  summaries_ = Corpus();
  messages_.reset();
  std::string text;
  std::vector<std::pair<std::string, std::size_t>> ids;
  ids.reserve(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const Commit& c = commits[i];
    text = summary_text(c);
    summaries_.add(text);
    ids.emplace_back(c.id.hex(), i);
  }
  std::sort(ids.begin(), ids.end());
  ids_.clear();
  id_rows_.clear();
  for (auto& [hex, row] : ids) {
    ids_.push_back(std::move(hex));
    id_rows_.push_back(row);
  }
  query_.clear();
  folded_.clear();
  matches_.clear();
  // What the walk found beyond the old list and this one lists is among the rows now.
  std::erase_if(beyond_, [this](const Oid& id) { return lists(id); });
}

bool Search::lists(const Oid& id) const {
  const std::string hex = id.hex();
  return std::binary_search(ids_.begin(), ids_.end(), hex);
}

void Search::add_beyond(std::span<const Oid> ids) {
  for (const Oid& id : ids)
    if (!lists(id)) beyond_.push_back(id);
}

std::optional<Search::Target> Search::next_in_history(std::optional<std::size_t> from) const {
  if (beyond_.empty()) {
    if (auto row = next(from)) return Target(*row);
    return std::nullopt;
  }
  if (!matches_.empty()) {
    const auto it = from ? std::upper_bound(matches_.begin(), matches_.end(), *from) : matches_.begin();
    if (it != matches_.end()) return Target(*it);
  }
  return Target(beyond_.front());
}

std::optional<Search::Target> Search::previous_in_history(std::optional<std::size_t> from) const {
  if (beyond_.empty()) {
    if (auto row = previous(from)) return Target(*row);
    return std::nullopt;
  }
  if (!matches_.empty() && from) {
    const auto it = std::lower_bound(matches_.begin(), matches_.end(), *from);
    if (it != matches_.begin()) return Target(*(it - 1));
  }
  return Target(beyond_.back());
}

void Search::set_messages(const std::vector<std::string>& messages) {
  auto folded = std::make_shared<Corpus>();
  for (const std::string& m : messages) folded->add(fold(m));
  messages_ = std::move(folded);
}

void Search::set_messages(std::shared_ptr<const Corpus> folded) { messages_ = std::move(folded); }

void Search::update(std::string_view query, bool in_messages) {
  std::string folded = fold(query);
  folded.erase(std::remove(folded.begin(), folded.end(), '\0'), folded.end());
  in_messages = in_messages && messages_;
  const Corpus& corpus = in_messages ? *messages_ : summaries_;
  // A query that extends the last one in the same mode can only match a subset of its matches.
  const bool narrowing = !folded_.empty() && in_messages == in_messages_ && folded.starts_with(folded_) &&
                         folded.size() > folded_.size();
  std::vector<std::size_t> text;
  if (narrowing) {
    // The previous matches include id hits; checking their texts again drops those that fail.
    corpus.find(folded, &matches_, text);
  } else {
    corpus.find(folded, nullptr, text);
  }

  std::vector<std::size_t> by_id;
  if (id_like(folded)) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), folded);
    for (; it != ids_.end() && it->starts_with(folded); ++it) by_id.push_back(id_rows_[static_cast<std::size_t>(it - ids_.begin())]);
    std::sort(by_id.begin(), by_id.end());
  }

  matches_.clear();
  std::set_union(text.begin(), text.end(), by_id.begin(), by_id.end(), std::back_inserter(matches_));
  query_ = std::string(query);
  folded_ = std::move(folded);
  in_messages_ = in_messages;
}

bool Search::is_match(std::size_t index) const { return std::binary_search(matches_.begin(), matches_.end(), index); }

std::optional<std::size_t> Search::next(std::optional<std::size_t> from) const {
  if (matches_.empty()) return std::nullopt;
  if (!from) return matches_.front();
  const auto it = std::upper_bound(matches_.begin(), matches_.end(), *from);
  return it == matches_.end() ? matches_.front() : *it;
}

std::optional<std::size_t> Search::previous(std::optional<std::size_t> from) const {
  if (matches_.empty()) return std::nullopt;
  if (!from) return matches_.back();
  const auto it = std::lower_bound(matches_.begin(), matches_.end(), *from);
  return it == matches_.begin() ? matches_.back() : *(it - 1);
}

}  // namespace varnel::search
