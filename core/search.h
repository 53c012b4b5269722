#pragma once
// Finding commits in the history as the user types: by summary, author name and id prefix, or by
// whole message. The listed rows are searched at once on the window's thread: their texts are
// case-folded once per loaded history into one buffer, so a keystroke is a single scan of
// contiguous memory, and a query that extends the previous one only re-checks the previous
// matches. The commits beyond the listed rows are found by a walk of the whole history
// (find_beyond), run off the window's thread, whose matches join the listed ones as they come.
//
// How a query matches (the same for listed rows and for the walk; Query holds the rules):
//  - The query and the texts are folded with fold(): simple case folding of ASCII, Latin-1,
//    Latin Extended-A, Greek and Cyrillic capitals; accents stay, nothing is normalised. NUL
//    characters in the query are dropped. The query is a plain substring, never a pattern.
//  - Summary mode: the summary (the message's first paragraph on one line, see summary_of) or the
//    author's name contains the query. Not the author's email, not the committer, not the body;
//    a query never spans the summary and the name.
//  - Message mode: the whole message (decoded to UTF-8 as git's log output does) contains it. The
//    author is not searched in this mode.
//  - In both modes a query of 4 to 40 hexadecimal digits (either case) also matches the commits
//    whose id starts with it (git takes abbreviated ids from four digits on).
// git's equivalents: message mode is `git log -i -F --grep=QUERY` (git matches line by line; a
// query, typed on one line, cannot span lines here either). Summary mode is, for messages of one
// paragraph, the union of `git log -i -F --grep=QUERY` and `git log -i -F --author=QUERY` (given
// together, git wants both to match), except that git's --author also looks at the email. An id
// prefix is the `git log --format=%H` lines that start with it. For ASCII words git's -i folds as
// fold() does; beyond ASCII git's folding depends on its locale.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/history.h"
#include "core/paths.h"
#include "core/result.h"

struct git_repository;

namespace varnel::search {

// Simple case folding of UTF-8 text (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals
// to their small letters); everything else, including invalid bytes, passes through unchanged.
std::string fold(std::string_view text);

// The whole message of each commit, in list order, decoded as UTF-8. A commit that cannot be read
// gives an empty message; only a repository that cannot be read at all is an error.
Result<std::vector<std::string>> messages(git_repository* repo, const std::vector<Commit>& commits);

// What a query matches (see the rules at the top), for commits looked at one by one.
class Query {
 public:
  Query() = default;
  Query(std::string_view query, bool in_messages);
  bool empty() const { return folded_.empty(); }
  bool in_messages() const { return in_messages_; }
  const std::string& folded() const { return folded_; }
  // Whether the commit's id starts with the query (when the query can be an id prefix).
  bool matches_id(const Oid& id) const;
  // Summary mode: the summary or the author's name; the id as above.
  bool matches(const Commit& c) const;
  // Message mode: the whole message, raw as the commit object holds it after its headers; the id
  // as above.
  bool matches(const Oid& id, std::string_view raw_message) const;

 private:
  std::string folded_;
  bool in_messages_ = false;
  bool id_like_ = false;
};

// The searchable text of a commit in summary mode: folded summary, a line end, folded name.
std::string summary_text(const Commit& c);

// The commits the history list would show (for `paths`) that are not in `listed`, found by a walk
// of the whole history of its own on `repo` (a handle no other thread uses meanwhile): `found`
// hears, after each part of the walk, the ids of the matches that part met (in history order,
// possibly none) and how many commits have been walked. Returns early, having said nothing more,
// once `cancel` is set. Errors: the walk's (an unreadable reference store or commit).
Status find_beyond(git_repository* repo, const Paths& paths, const Query& query, const std::vector<Oid>& listed,
                   const std::atomic<bool>* cancel,
                   const std::function<void(std::vector<Oid> ids, std::size_t walked)>& found);

// One searchable text per commit, folded, in one buffer.
class Corpus {
 public:
  Corpus() = default;
  void add(std::string_view text);
  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // Appends to `out` the indices (ascending) of the texts that contain `folded`; when `among` is
  // given, only those indices are checked.
  void find(std::string_view folded, const std::vector<std::size_t>* among, std::vector<std::size_t>& out) const;

 private:
  std::string text_;                      // each text followed by a NUL, which no query holds
  std::vector<std::size_t> starts_{0};    // where each text begins, and the end of the last
};

// The whole messages of `ids` (see messages()), folded into one corpus in that order: the work of
// the message mode done away from the window's thread. `progress` hears how many are read; nothing
// comes back once `cancel` is set.
Result<std::optional<Corpus>> folded_messages(git_repository* repo, const std::vector<Oid>& ids,
                                              const std::atomic<bool>* cancel,
                                              const std::function<void(std::size_t)>& progress = {});

// The incremental search over one loaded history.
class Search {
 public:
  // Rebuilds the folded texts for a new history; forgets the matches and the loaded messages.
  void index(const std::vector<Commit>& commits);
  // Gives the whole messages (same order as the history) for the message mode.
  void set_messages(const std::vector<std::string>& messages);
  // The same, folded already (see folded_messages).
  void set_messages(std::shared_ptr<const Corpus> folded);
  bool has_messages() const { return messages_ != nullptr; }

  // Searches for `query` (case-insensitive); `in_messages` searches whole messages instead of
  // summaries and authors. Id prefixes of four or more hexadecimal digits match in both modes.
  // Until the messages are given, the message mode searches summaries and authors.
  void update(std::string_view query, bool in_messages);

  const std::vector<std::size_t>& matches() const { return matches_; }
  const std::string& query() const { return query_; }
  bool is_match(std::size_t index) const;
  // The next match after `from` (or the first when none is given), wrapping around; likewise
  // backwards. Nothing when there is no match. Listed rows only.
  std::optional<std::size_t> next(std::optional<std::size_t> from) const;
  std::optional<std::size_t> previous(std::optional<std::size_t> from) const;

  // The matches beyond the listed rows, as the walk of the whole history finds them (in history
  // order, after every listed row): those listed are left out, here and whenever index() is given
  // a longer list (the rows matches() then finds). Kept across index() until cleared: a new query
  // is walked for afresh.
  void add_beyond(std::span<const Oid> ids);
  void clear_beyond() { beyond_.clear(); }
  const std::vector<Oid>& beyond() const { return beyond_; }
  // Every match known: the listed ones and those beyond.
  std::size_t total() const { return matches_.size() + beyond_.size(); }
  // next() and previous() over the whole history: the listed matches in list order, then those
  // beyond; from the last listed match onwards comes the first one beyond (by id: it is not listed
  // yet), and backwards from the first listed match the last one beyond.
  using Target = std::variant<std::size_t, Oid>;
  std::optional<Target> next_in_history(std::optional<std::size_t> from) const;
  std::optional<Target> previous_in_history(std::optional<std::size_t> from) const;
  // Whether the commit is among the listed rows.
  bool lists(const Oid& id) const;

 private:
  Corpus summaries_;  // summary, a NUL, the author
  std::shared_ptr<const Corpus> messages_;  // shared with the reader that folded them
  std::vector<std::string> ids_;  // full hexadecimal ids, sorted, with their list positions
  std::vector<std::size_t> id_rows_;
  std::string query_;
  std::string folded_;
  bool in_messages_ = false;
  std::vector<std::size_t> matches_;
  std::vector<Oid> beyond_;
};

}  // namespace varnel::search
