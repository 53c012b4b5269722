// Searching the loaded history: case-folded substring matches over summary and author, id
// prefixes, whole messages, narrowing as the query grows, and stepping through the matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/git2.h"
#include "core/history.h"
#include "core/search.h"
#include "core/session.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

struct Fixture {
  TestRepo repo;
  std::vector<Commit> commits;
  std::vector<std::string> messages;

  Fixture() {
    auto add = [&](const std::string& message, const std::string& author) {
      repo.commit_files(message, {{"f.txt", message}});
      if (!author.empty()) repo.git({"commit", "--amend", "--no-edit", "--author=" + author});
    };
    add("Fix parser crash on empty input", "");
    add("Add Über-feature for ÉCOLE", "Ölaf Ström <olaf@example.com>");
    add("Übersetzung: ΣΥΝΤΑΞΗ und Привет", "");
    add("Refactor walker\n\nThe old code hit a segfault when the tree was empty.", "Dana Fix <dana@example.com>");
    add("release 1.0", "");
    auto r = git2::discover(repo.dir());
    EXPECT_TRUE(r.ok());
    auto loaded = history::load(r->get(), 32768, {});
    EXPECT_TRUE(loaded.ok());
    commits = *loaded;
    auto m = search::messages(r->get(), commits);
    EXPECT_TRUE(m.ok());
    messages = *m;
  }

  std::vector<std::string> summaries(const std::vector<std::size_t>& rows) const {
    std::vector<std::string> out;
    for (std::size_t i : rows) out.push_back(commits[i].summary);
    return out;
  }
};

TEST(Search, QueriesMatchSummaryAuthorAndIdPrefixIgnoringCase) {
  Fixture f;
  ASSERT_EQ(f.commits.size(), 5u);
  // Newest first: release, Refactor, Übersetzung, Add, Fix.
  const std::string fix = "Fix parser crash on empty input";
  const std::string add = "Add Über-feature for ÉCOLE";
  const std::string ueb = "Übersetzung: ΣΥΝΤΑΞΗ und Привет";
  const std::string ref = "Refactor walker";
  const std::string rel = "release 1.0";
  const std::string id_add = f.commits[3].id.hex();
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fix", {ref, fix}},          // summary in another case, and the author "Dana Fix"
      {"FIX PARSER", {fix}},
      {"über", {ueb, add}},         // non-ASCII capitals fold
      {"ÜBER", {ueb, add}},
      {"école", {add}},
      {"σύνταξη", {}},              // accents are not stripped: only case folds
      {"συνταξη", {ueb}},
      {"привет", {ueb}},
      {"ölaf ström", {add}},        // the author's name
      {"olaf", {}},
      {"walker", {ref}},
      {"segfault", {}},             // the body is not searched in this mode
      {id_add.substr(0, 7), {add}}, // an id prefix
      {"ABC", {}},
      {"1.0", {rel}},
      {"", {}},
      {"no such thing", {}},
      {"crash\ninput", {}},         // never across lines
  };
  for (const auto& c : cases) {
    search::Search s;
    s.index(f.commits);
    s.update(c.query, false);
    EXPECT_EQ(f.summaries(s.matches()), c.expected) << "query: " << c.query;
  }

  // The upper-case id prefix matches too, and three digits are too short to be an id.
  search::Search s;
  s.index(f.commits);
  std::string upper = id_add.substr(0, 10);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  s.update(upper, false);
  EXPECT_EQ(f.summaries(s.matches()), std::vector<std::string>{add});
}

TEST(Search, WholeMessagesOnceLoaded) {
  Fixture f;
  search::Search s;
  s.index(f.commits);
  EXPECT_FALSE(s.has_messages());
  // Until the messages are there, the message mode searches summaries and authors.
  s.update("segfault", true);
  EXPECT_TRUE(s.matches().empty());
  s.update("dana", true);
  EXPECT_EQ(f.summaries(s.matches()), std::vector<std::string>{"Refactor walker"});
  s.set_messages(f.messages);
  EXPECT_TRUE(s.has_messages());
  s.update("segfault", true);
  EXPECT_EQ(f.summaries(s.matches()), std::vector<std::string>{"Refactor walker"});
  // Whole messages hold the summary too, but not the author.
  s.update("dana", true);
  EXPECT_TRUE(s.matches().empty());
  s.update("refactor", true);
  EXPECT_EQ(f.summaries(s.matches()), std::vector<std::string>{"Refactor walker"});
  // A new history forgets the messages.
  s.index(f.commits);
  EXPECT_FALSE(s.has_messages());
}

TEST(Search, GrowingAQueryGivesTheSameMatchesAsSearchingAfresh) {
  Fixture f;
  search::Search grown;
  grown.index(f.commits);
  // Typed one character at a time, including a detour through an id prefix and back to text.
  const std::string id = f.commits[2].id.hex();
  for (const std::string& full : {std::string("release 1.0"), std::string("über-f"), id.substr(0, 12),
                                  std::string("e")}) {
    for (std::size_t n = 1; n <= full.size(); ++n) {
      grown.update(full.substr(0, n), false);
      search::Search fresh;
      fresh.index(f.commits);
      fresh.update(full.substr(0, n), false);
      EXPECT_EQ(grown.matches(), fresh.matches()) << full.substr(0, n);
    }
  }
}

TEST(Search, NextAndPreviousWrapAround) {
  Fixture f;
  search::Search s;
  s.index(f.commits);
  EXPECT_EQ(s.next(std::nullopt), std::nullopt);
  s.update("e", false);  // every summary has an "e"
  ASSERT_EQ(s.matches(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  s.update("r", false);
  s.update("re", false);
  ASSERT_EQ(s.matches(), (std::vector<std::size_t>{0, 1, 3}));  // release, Refactor, Über-feature
  EXPECT_EQ(s.next(std::nullopt), 0u);
  EXPECT_EQ(s.next(0), 1u);
  EXPECT_EQ(s.next(1), 3u);
  EXPECT_EQ(s.next(2), 3u);  // from a row that is not a match
  EXPECT_EQ(s.next(3), 0u);  // wraps
  EXPECT_EQ(s.previous(std::nullopt), 3u);
  EXPECT_EQ(s.previous(3), 1u);
  EXPECT_EQ(s.previous(0), 3u);  // wraps
  EXPECT_TRUE(s.is_match(3));
  EXPECT_FALSE(s.is_match(2));
}

// The messages read on the worker search exactly as those read directly; a reload asked for while
// they are read cancels the read, and the messages of the new history are asked for afresh.
TEST(MessageJob, SearchesAsMessagesReadDirectlyAndAReloadCancelsIt) {
  Fixture f;
  Session s = std::move(Session::create(f.repo.dir(), Session::Mode::Background)).value();
  s.settle();
  ASSERT_EQ(s.commits.size(), f.commits.size());
  {
    testing::Gate gate(jobs::Topic::Messages);
    testing::Opener opener{gate};
    gate.attach(s);
    s.load_messages();
    gate.wait_until_held();
    EXPECT_TRUE(s.messages_loading());
    s.reload();
    gate.open();
    s.settle();
    EXPECT_FALSE(s.full_messages) << "the read for the replaced history is dropped";
    EXPECT_FALSE(s.messages_loading()) << "nothing is read for the new history until asked";
    s.runner()->hold({});  // the gate goes with this scope
  }
  s.load_messages();
  EXPECT_TRUE(s.messages_loading());
  s.settle();
  ASSERT_TRUE(s.full_messages && s.full_messages->folded);
  EXPECT_EQ(s.full_messages->load, s.history_loads);
  EXPECT_EQ(s.full_messages->rows, s.commits.size());
  EXPECT_FALSE(s.messages_loading());

  search::Search direct, job;
  direct.index(f.commits);
  direct.set_messages(f.messages);
  job.index(s.commits);
  job.set_messages(s.full_messages->folded);
  for (const char* q : {"segfault", "SEGFAULT", "refactor", "über", "привет", "old code hit", "dana", "1.0",
                               "zzz"}) {
    direct.update(q, true);
    job.update(q, true);
    EXPECT_EQ(job.matches(), direct.matches()) << q;
  }
  job.update("segfault", true);
  EXPECT_EQ(f.summaries(job.matches()), std::vector<std::string>{"Refactor walker"});
}

}  // namespace
}  // namespace varnel
