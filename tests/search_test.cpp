// Searching the history: case-folded substring matches over summary and author, id prefixes,
// whole messages, narrowing as the query grows, stepping through the matches, and the walk over
// the commits beyond the loaded rows, compared with git log's own filters on a long history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/git2.h"
#include "core/history.h"
#include "core/search.h"
#include "core/session.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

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
    // The walk beyond the listed rows matches commit by commit, by the same rules.
    const search::Query q(c.query, false);
    std::vector<std::size_t> one_by_one;
    for (std::size_t i = 0; i < f.commits.size(); ++i)
      if (q.matches(f.commits[i])) one_by_one.push_back(i);
    EXPECT_EQ(one_by_one, s.matches()) << "query: " << c.query;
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
  // The raw commit objects, as the walk beyond the listed rows reads them one by one.
  std::vector<std::string> raw;
  for (const Commit& c : f.commits) raw.push_back(f.repo.git({"cat-file", "commit", c.id.hex()}));
  const std::string id_prefix = f.commits[1].id.hex().substr(0, 6);
  for (const std::string q : {"segfault", "SEGFAULT", "refactor", "über", "привет", "old code hit", "dana", "1.0",
                              "zzz", id_prefix.c_str()}) {
    direct.update(q, true);
    job.update(q, true);
    EXPECT_EQ(job.matches(), direct.matches()) << q;
    const search::Query query(q, true);
    std::vector<std::size_t> one_by_one;
    for (std::size_t i = 0; i < f.commits.size(); ++i)
      if (query.matches(f.commits[i].id, raw[i])) one_by_one.push_back(i);
    EXPECT_EQ(one_by_one, direct.matches()) << q;
  }
  job.update("segfault", true);
  EXPECT_EQ(f.summaries(job.matches()), std::vector<std::string>{"Refactor walker"});
}

// Matches beyond the listed rows follow the listed ones: Enter past the last listed match goes to
// the first one beyond (by id), backwards past the first to the last one beyond; a longer list
// takes in the ones it now lists.
TEST(Search, MatchesBeyondTheListedRowsComeAfterThemAndJoinThemWhenListed) {
  Fixture f;  // newest first: release, Refactor, Übersetzung, Add, Fix
  const std::vector<Commit> first_two(f.commits.begin(), f.commits.begin() + 2);
  search::Search s;
  s.index(first_two);
  s.update("e", false);  // every summary has an "e"
  ASSERT_EQ(s.matches(), (std::vector<std::size_t>{0, 1}));
  using T = search::Search::Target;
  // A walk reports the listed ones too when the list grew meanwhile: they are not counted twice.
  const std::vector<Oid> walked = {f.commits[1].id, f.commits[2].id, f.commits[3].id, f.commits[4].id};
  s.add_beyond(walked);
  EXPECT_EQ(s.beyond(), (std::vector<Oid>{f.commits[2].id, f.commits[3].id, f.commits[4].id}));
  EXPECT_EQ(s.total(), 5u);
  struct Step {
    std::optional<std::size_t> from;
    bool backwards;
    T expected;
  };
  for (const Step& st : std::vector<Step>{
           {std::nullopt, false, T(std::size_t{0})},
           {0, false, T(std::size_t{1})},
           {1, false, T(f.commits[2].id)},  // past the last listed match
           {std::nullopt, true, T(f.commits[4].id)},  // backwards from nowhere: the oldest match
           {1, true, T(std::size_t{0})},
           {0, true, T(f.commits[4].id)},  // backwards past the first
       }) {
    const auto got = st.backwards ? s.previous_in_history(st.from) : s.next_in_history(st.from);
    EXPECT_EQ(got, std::optional<T>(st.expected)) << (st.from ? static_cast<int>(*st.from) : -1) << st.backwards;
  }
  EXPECT_TRUE(s.lists(f.commits[1].id));
  EXPECT_FALSE(s.lists(f.commits[2].id));

  // Walked on: three more rows listed, the same query; one match is still beyond.
  const std::vector<Commit> four(f.commits.begin(), f.commits.begin() + 4);
  s.index(four);
  s.update("e", false);
  EXPECT_EQ(s.matches(), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(s.beyond(), (std::vector<Oid>{f.commits[4].id}));
  EXPECT_EQ(s.total(), 5u);
  EXPECT_EQ(s.next_in_history(3), std::optional<T>(T(f.commits[4].id)));
  s.index(f.commits);
  EXPECT_TRUE(s.beyond().empty());
  // Without any match beyond, stepping wraps within the list as before.
  s.update("e", false);
  EXPECT_EQ(s.next_in_history(4), std::optional<T>(T(std::size_t{0})));
  EXPECT_EQ(s.previous_in_history(0), std::optional<T>(T(std::size_t{4})));
  s.clear_beyond();
  s.update("zzz", false);
  EXPECT_EQ(s.next_in_history(std::nullopt), std::nullopt);
}

// A long history in one git fast-import run, with the shapes real ones have: a main line with
// side branches merged back, commits sharing one committer second, a child committed an hour
// before its parent, a thousand tags. Words to find: "needle" in some summaries in every case
// form, "haystack" only in some bodies, seven authors whose emails share nothing with their names,
// and in the oldest commit alone "primordial" (summary), "genesis marker" (body) and the author
// "Zed Zebra". The file docs/guide.txt changes in one commit of thirteen, and in the oldest.
constexpr int kLongHistory = 40000;

const std::filesystem::path& long_history() {
  static testing::TestRepo* repo = [] {
    auto* r = new testing::TestRepo();  // with a work tree: a path limit needs one
    static const char* const kAuthors[] = {"Ann Alder", "Bob Birch", "Cleo Cedar", "Dan Dogwood",
                                           "Eve Elm",   "Fay Fir",   "Gil Gum"};
    static const char* const kNeedles[] = {"needle", "NEEDLE", "Needle", "nEeDlE"};
    std::string s;
    long long time = 1600000000;
    for (int mark = 1; mark <= kLongHistory; ++mark) {
      const bool side = mark % 50 >= 40 && mark % 50 <= 44;  // five commits on a side branch
      const bool merge = mark % 50 == 45;
      if (mark % 3 != 0) time += 60;  // every third commit shares its parent's second
      long long when = time;
      if (mark % 997 == 0) when -= 3600;  // committed an hour before its parent
      std::string subject, body;
      std::string author = std::string(kAuthors[mark % 7]) + " <u" + std::to_string(mark % 7) + "@example.org>";
      if (mark == 1) {
        subject = "primordial soup";
        body = "The genesis marker of this history.";
        author = "Zed Zebra <z@example.org>";
      } else if (merge) {
        subject = "merge side " + std::to_string(mark / 50);
      } else {
        subject = "change " + std::to_string(mark);
        if (mark % 37 == 0) subject += std::string(" ") + kNeedles[(mark / 37) % 4] + " in the summary";
        if (mark % 89 == 0) body = "Found under the haystack.";
      }
      const std::string message = body.empty() ? subject + "\n" : subject + "\n\n" + body + "\n";
      s += std::string("commit refs/heads/") + (side ? "side" : "main") + "\nmark :" + std::to_string(mark) + "\n";
      s += "author " + author + " " + std::to_string(when) + " +0000\n";
      s += "committer Cy Committer <c@example.org> " + std::to_string(when) + " +0000\n";
      s += "data " + std::to_string(message.size()) + "\n" + message;
      if (mark > 1) {
        // The side branch forks from the main line's last commit before it.
        const int parent = mark % 50 == 40 ? mark - 1 : merge ? mark - 6 : mark - 1;
        s += "from :" + std::to_string(parent) + "\n";
      }
      if (merge) s += "merge :" + std::to_string(mark - 1) + "\n";
      if (mark == 1 || mark % 13 == 0) {
        const std::string text = "guide " + std::to_string(mark) + "\n";
        s += "M 100644 inline docs/guide.txt\ndata " + std::to_string(text.size()) + "\n" + text;
      }
      s += "\n";
      if (mark % 40 == 0) s += "reset refs/tags/t" + std::to_string(mark) + "\nfrom :" + std::to_string(mark) + "\n\n";
    }
    r->git({"fast-import", "--quiet"}, s);
    return r;
  }();
  return repo->dir();
}

// git log --all's ids with the extra arguments (the query's equivalent filter).
std::vector<std::string> git_ids(const std::vector<std::string>& filter, const std::vector<std::string>& paths = {});

// Summary mode's equivalent: git log takes --grep and --author together as both at once, so the
// commits whose message or author matches are the union of two runs.
std::vector<std::string> git_summary_or_author(const std::string& query, const std::vector<std::string>& paths = {}) {
  const auto by_message = git_ids({"-i", "-F", "--grep=" + query}, paths);
  const auto by_author = git_ids({"-i", "-F", "--author=" + query}, paths);
  std::vector<std::string> both;
  std::set_union(by_message.begin(), by_message.end(), by_author.begin(), by_author.end(), std::back_inserter(both));
  return both;
}

std::vector<std::string> git_ids(const std::vector<std::string>& filter, const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {"git", "-C", long_history().string(), "log", "--all", "--format=%H"};
  argv.insert(argv.end(), filter.begin(), filter.end());
  if (!paths.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), paths.begin(), paths.end());
  }
  const auto r = testing::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto ids = testing::lines(r.out);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids Varnel finds for `query`: the listed rows at once, then the walk beyond them.
struct Found {
  std::vector<std::string> ids;  // sorted
  std::size_t listed = 0;        // how many were among the listed rows
  std::size_t total = 0;         // what the counter says
};
Found varnel_ids(Session& s, const std::string& query, bool in_messages) {
  search::Search search;
  search.index(s.commits);
  if (in_messages) {
    s.load_messages();
    s.settle();
    EXPECT_TRUE(s.full_messages && s.full_messages->folded);
    if (s.full_messages && s.full_messages->folded) search.set_messages(s.full_messages->folded);
  }
  search.update(query, in_messages);
  s.search_beyond(query, in_messages);
  s.settle();
  EXPECT_TRUE(s.beyond && s.beyond->done) << query;
  if (s.beyond) search.add_beyond(s.beyond->found);
  Found f;
  for (std::size_t row : search.matches()) f.ids.push_back(s.commits[row].id.hex());
  for (const Oid& id : search.beyond()) f.ids.push_back(id.hex());
  f.listed = search.matches().size();
  f.total = search.total();
  std::sort(f.ids.begin(), f.ids.end());
  return f;
}

TEST(SearchBeyond, CountsEqualGitLogsFiltersOverTheWholeHistory) {
  Session s = testing::must_open(long_history(), Session::Mode::Background);
  s.settle();
  ASSERT_EQ(s.commits.size(), Session::kHistoryLimit);
  ASSERT_TRUE(s.more_below());
  const std::string root = testing::chomp(
      testing::run_command({"git", "-C", long_history().string(), "rev-list", "--max-parents=0", "--all"}).out);
  ASSERT_EQ(root.size(), 40u);
  std::string upper_root = root.substr(0, 9);
  for (char& c : upper_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string query;
    bool in_messages;
    std::size_t at_least;  // guards against a fixture that matches nothing
  };
  const std::vector<Case> cases = {
      // Summary mode: summary or author name (no email here holds a name, no body a "needle").
      {"needle", false, 1000},
      {"Bob Birch", false, 5000},
      {"primordial", false, 1},
      {"zed zebra", false, 1},
      // Message mode: the whole message, not the author.
      {"HAYSTACK", true, 400},
      {"genesis marker", true, 1},
  };
  std::optional<Found> primordial;
  for (const Case& c : cases) {
    const Found found = varnel_ids(s, c.query, c.in_messages);
    if (c.query == "primordial") primordial = found;
    const auto expected = c.in_messages ? git_ids({"-i", "-F", "--grep=" + c.query}) : git_summary_or_author(c.query);
    EXPECT_GE(expected.size(), c.at_least) << c.query;
    EXPECT_EQ(found.total, expected.size()) << c.query;
    EXPECT_EQ(found.ids, expected) << c.query;
  }
  // The oldest commit's words are found only beyond the listed rows.
  ASSERT_TRUE(primordial);
  EXPECT_EQ(primordial->ids, std::vector<std::string>{root});
  EXPECT_EQ(primordial->listed, 0u);
  // The oldest commit's id prefix, typed in capitals. (Which texts each mode searches, and ids in
  // message mode, are checked commit by commit against the listed rows' search above: each walk
  // here costs a walk of 40,000 commits.)
  const Found by_id = varnel_ids(s, upper_root, false);
  std::vector<std::string> expected;
  for (const std::string& id : git_ids({}))
    if (id.starts_with(root.substr(0, 9))) expected.push_back(id);
  EXPECT_EQ(by_id.ids, expected);
  EXPECT_EQ(by_id.ids, std::vector<std::string>{root});
}

// With a path limit the search covers what the history list shows: the commits touching the path.
TEST(SearchBeyond, APathLimitedHistoryIsSearchedAsItIsListed) {
  auto opened = Session::limited({long_history() / "docs/guide.txt"}, Session::Mode::Waiting);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Session s = std::move(opened).value();
  ASSERT_TRUE(s.more_below());
  // Every commit the list shows once walked to its end (which commits of side branches a path
  // limit keeps is the history's own business): the matches are git's among those.
  Session whole = std::move(Session::limited({long_history() / "docs/guide.txt"}, Session::Mode::Waiting)).value();
  whole.history_limit = 1u << 20;
  whole.reload();
  ASSERT_FALSE(whole.more_below());
  std::set<std::string> shown;
  for (const Commit& c : whole.commits) shown.insert(c.id.hex());
  const auto among_shown = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids)
      if (shown.count(id)) out.push_back(id);
    return out;
  };
  const Found needle = varnel_ids(s, "needle", false);
  const auto expected = among_shown(git_summary_or_author("needle"));
  EXPECT_GE(expected.size(), 50u);
  EXPECT_EQ(needle.ids, expected);
  EXPECT_GT(needle.total, needle.listed) << "some matches lie beyond the listed rows";
  const Found oldest = varnel_ids(s, "primordial", false);
  EXPECT_EQ(oldest.ids, among_shown(git_ids({"-i", "-F", "--grep=primordial"})));
  EXPECT_EQ(oldest.total, 1u);
}

// A newer query replaces the walk of the older one, parts and all; a reload does not wait for the
// walk, and cancels it.
TEST(SearchBeyond, ANewerQuerySupersedesTheWalkAndAReloadCancelsIt) {
  Session s = testing::must_open(long_history(), Session::Mode::Background);
  s.settle();
  ASSERT_TRUE(s.more_below());
  {
    testing::Gate gate(jobs::Topic::Search);
    testing::Opener opener{gate};
    gate.attach(s);
    const auto first = s.search_beyond("primordial", false);
    gate.wait_until_held();  // the first walk has started
    const auto second = s.search_beyond("haystack", true);
    EXPECT_NE(first, second);
    gate.open();
    s.settle();
    ASSERT_TRUE(s.beyond);
    EXPECT_EQ(s.beyond->serial, second);
    EXPECT_TRUE(s.beyond->done);
    // Only the second query's matches (the oldest commit has no "haystack").
    const auto expected = git_ids({"-i", "-F", "--grep=haystack"});
    for (const Oid& id : s.beyond->found)
      EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), id.hex())) << id.hex();
    EXPECT_FALSE(s.beyond->found.empty());
    s.runner()->hold({});
  }
  {
    testing::Gate gate(jobs::Topic::Search);
    testing::Opener opener{gate};
    testing::Watchdog watchdog{gate};
    gate.attach(s);
    s.search_beyond("primordial", false);
    gate.wait_until_held();
    // The walk runs on a worker of its own: a reload is read and applied while it is held.
    const std::size_t loads = s.history_loads;
    s.reload();
    while (s.history_loads == loads) {
      auto apply = s.runner()->wait_next();
      ASSERT_TRUE(apply);
      (*apply)(s);
    }
    gate.open();
    s.settle();
    ASSERT_TRUE(s.beyond);
    EXPECT_FALSE(s.beyond->done) << "the walk for the replaced history was cancelled";
    EXPECT_TRUE(s.beyond->found.empty());
    s.runner()->hold({});
  }
  // A history listed whole needs no walk.
  s.history_limit = 1u << 20;
  s.reload();
  s.settle();
  ASSERT_FALSE(s.more_below());
  s.search_beyond("primordial", false);
  EXPECT_TRUE(s.beyond && s.beyond->done && s.beyond->found.empty());
}

}  // namespace
}  // namespace varnel
