#pragma once
// Finding commits in the loaded history as the user types: by summary, author name and id prefix,
// or by whole message. The texts are case-folded once per loaded history into one buffer, so a
// keystroke is a single scan of contiguous memory; a query that extends the previous one only
// re-checks the previous matches.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history.h"
#include "core/result.h"

struct git_repository;

namespace varnel::search {

// Simple case folding of UTF-8 text (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals
// to their small letters); everything else, including invalid bytes, passes through unchanged.
std::string fold(std::string_view text);

// The whole message of each commit, in list order, decoded as UTF-8. A commit that cannot be read
// gives an empty message; only a repository that cannot be read at all is an error.
Result<std::vector<std::string>> messages(git_repository* repo, const std::vector<Commit>& commits);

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
  // backwards. Nothing when there is no match.
  std::optional<std::size_t> next(std::optional<std::size_t> from) const;
  std::optional<std::size_t> previous(std::optional<std::size_t> from) const;

 private:
  Corpus summaries_;  // summary, a NUL, the author
  std::shared_ptr<const Corpus> messages_;  // shared with the reader that folded them
  std::vector<std::string> ids_;  // full hexadecimal ids, sorted, with their list positions
  std::vector<std::size_t> id_rows_;
  std::string query_;
  std::string folded_;
  bool in_messages_ = false;
  std::vector<std::size_t> matches_;
};

}  // namespace varnel::search
