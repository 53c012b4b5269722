// The history walk, reference labels, path limiting with parent rewriting, and commit details,
// on throwaway repositories; git itself is the oracle wherever it answers the same question.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "core/git2.h"
#include "core/history.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::lines;
using testing::TestRepo;
using Ids = std::vector<std::string>;

git2::RepositoryPtr open(const TestRepo& r) {
  auto repo = git2::discover(r.dir());
  EXPECT_TRUE(repo.ok());
  return std::move(*repo);
}

std::vector<Commit> load_ok(const TestRepo& r, std::size_t limit = 32768, const Paths& paths = {}) {
  auto repo = open(r);
  auto commits = history::load(repo.get(), limit, paths);
  EXPECT_TRUE(commits.ok()) << (commits.ok() ? "" : commits.error().text());
  return commits.ok() ? *commits : std::vector<Commit>{};
}

Ids ids_of(const std::vector<Commit>& commits) {
  Ids out;
  for (const auto& c : commits) out.push_back(c.id.hex());
  return out;
}

const Commit* find(const std::vector<Commit>& commits, const std::string& id) {
  for (const auto& c : commits)
    if (c.id.hex() == id) return &c;
  return nullptr;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Writes a commit object byte for byte (any header, any bytes) and returns its id.
std::string raw_commit(TestRepo& r, const std::string& body) {
  return trimmed(r.git({"hash-object", "-t", "commit", "-w", "--literally", "--stdin"}, body));
}

std::string empty_tree(TestRepo& r) { return trimmed(r.git({"hash-object", "-t", "tree", "-w", "--stdin"}, "")); }

// A history with branches, merges, a remote-tracking branch and both kinds of tags; every
// committer time distinct, so the walk order is fully determined.
struct Fixture {
  TestRepo repo;
  std::string root, a, side1, side2, merge, tip, topic;
  Fixture() {
    root = repo.commit_files("root", {{"src/a.txt", "1\n"}, {"README", "r\n"}});
    a = repo.commit_files("main one", {{"src/a.txt", "2\n"}});
    repo.git({"switch", "--quiet", "-c", "side", root});
    side1 = repo.commit_files("side one", {{"other.txt", "s\n"}});
    side2 = repo.commit_files("side two", {{"src/b.txt", "b\n"}});
    repo.git({"switch", "--quiet", "main"});
    repo.git({"merge", "--quiet", "--no-ff", "--no-commit", "side"});
    merge = repo.commit("Merge side");
    tip = repo.commit_files("main tip", {{"README", "r2\n"}});
    repo.git({"switch", "--quiet", "-c", "topic", a});
    topic = repo.commit_files("topic work", {{"topic.txt", "t\n"}});
    repo.git({"switch", "--quiet", "main"});
    repo.git({"update-ref", "refs/remotes/origin/main", tip});
    repo.git({"tag", "light", tip});
    repo.git({"tag", "-a", "-m", "annotated", "v1", tip});
    repo.git({"tag", "-a", "-m", "old", "v0", root});
  }
};

TEST(HistoryLoad, WalkOrderAndTextsMatchGit) {
  Fixture f;
  const auto commits = load_ok(f.repo);
  EXPECT_EQ(ids_of(commits), lines(f.repo.git({"log", "--all", "--format=%H"})));
  const Ids texts = lines(f.repo.git({"log", "--all", "--date=short", "--format=%s|%an|%ad"}));
  ASSERT_EQ(texts.size(), commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i)
    EXPECT_EQ(commits[i].summary + "|" + commits[i].author + "|" + commits[i].date, texts[i]);
}

TEST(HistoryLoad, RefsInOrderOfFullNameOnThePeeledCommit) {
  Fixture f;
  const auto commits = load_ok(f.repo);
  const Commit* tip = find(commits, f.tip);
  ASSERT_TRUE(tip);
  // refs/heads/main < refs/remotes/origin/main < refs/tags/light < refs/tags/v1; HEAD never.
  EXPECT_EQ(tip->refs, (Ids{"main", "origin/main", "light", "v1"}));
  const Commit* root = find(commits, f.root);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->refs, Ids{"v0"});  // the annotated tag labels the commit, not the tag object
  EXPECT_EQ(find(commits, f.topic)->refs, Ids{"topic"});
  EXPECT_EQ(find(commits, f.side2)->refs, Ids{"side"});
  EXPECT_TRUE(find(commits, f.a)->refs.empty());
}

TEST(HistoryLoad, RowsComeFromTheWalkedParents) {
  Fixture f;
  const auto commits = load_ok(f.repo);
  history::Pairs pairs;
  auto repo = open(f.repo);
  for (const std::string& line : lines(f.repo.git({"log", "--all", "--format=%H %P"}))) {
    std::istringstream in(line);
    std::string id, p;
    in >> id;
    std::vector<Oid> parents;
    while (in >> p) parents.push_back(*Oid::parse(p));
    pairs.emplace_back(*Oid::parse(id), parents);
  }
  const auto rows = layout(pairs);
  ASSERT_EQ(rows.size(), commits.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(commits[i].row, rows[i]) << i;
}

TEST(HistoryLoad, LimitStopsTheWalk) {
  Fixture f;
  const Ids all = lines(f.repo.git({"log", "--all", "--format=%H"}));
  const auto three = load_ok(f.repo, 3);
  EXPECT_EQ(ids_of(three), Ids(all.begin(), all.begin() + 3));
  EXPECT_TRUE(load_ok(f.repo, 0).empty());
  // The third commit's parent was not walked: its lane stays open below the list.
  EXPECT_FALSE(three.back().row.outgoing.empty());
}

TEST(HistoryLoad, EqualCommitterTimesFirstQueuedFirstAsGit) {
  // Tips taken in reference-name order, then HEAD; among equal times, the one whose last child
  // was listed first, as git log --all --date-order lists them.
  TestRepo r;
  r.commit("base");
  setenv("GIT_COMMITTER_DATE", "@1800000000 +0000", 1);
  setenv("GIT_AUTHOR_DATE", "@1800000000 +0000", 1);
  r.git({"commit", "--quiet", "--allow-empty", "-m", "main one"});
  r.git({"commit", "--quiet", "--allow-empty", "-m", "main two"});
  r.git({"switch", "--quiet", "-c", "b", "HEAD~2"});
  r.git({"commit", "--quiet", "--allow-empty", "-m", "b one"});
  r.git({"switch", "--quiet", "-c", "a", "main~1"});
  r.git({"commit", "--quiet", "--allow-empty", "-m", "a one"});
  r.git({"switch", "--quiet", "--detach", "b"});
  r.git({"commit", "--quiet", "--allow-empty", "-m", "detached"});
  EXPECT_EQ(ids_of(load_ok(r)), lines(r.git({"log", "--all", "--date-order", "--format=%H"})));
}

TEST(HistoryLoad, UnbornHeadWithoutReferencesIsEmpty) {
  TestRepo r;
  auto repo = open(r);
  auto commits = history::load(repo.get(), 32768, {});
  ASSERT_TRUE(commits.ok());
  EXPECT_TRUE(commits->empty());
}

TEST(HistoryLoad, DetachedHeadIsWalkedWithoutLabels) {
  TestRepo r;
  const std::string first = r.commit("first");
  r.git({"switch", "--quiet", "--detach"});
  const std::string lone = r.commit("detached work");
  const auto commits = load_ok(r);
  EXPECT_EQ(ids_of(commits), (Ids{lone, first}));
  EXPECT_TRUE(commits[0].refs.empty());
  EXPECT_EQ(commits[1].refs, Ids{"main"});
}

TEST(HistoryLoad, BrokenReferencesAreSkipped) {
  Fixture f;
  const Ids expected = lines(f.repo.git({"log", "--all", "--format=%H"}));
  f.repo.write(".git/refs/heads/garbage", "not an id\n");
  f.repo.write(".git/refs/heads/missing", std::string(40, 'e') + "\n");  // a tip object that does not exist
  f.repo.write(".git/refs/heads/dangling", "ref: refs/heads/nowhere\n");
  const auto commits = load_ok(f.repo);
  EXPECT_EQ(ids_of(commits), expected);
  for (const auto& c : commits)
    for (const auto& name : c.refs) EXPECT_TRUE(name != "garbage" && name != "missing" && name != "dangling");
}

TEST(HistoryLoad, TagsOfBlobsAndTreesNameNoHistory) {
  Fixture f;
  const Ids expected = lines(f.repo.git({"log", "--all", "--format=%H"}));
  const std::string blob = trimmed(f.repo.git({"hash-object", "-w", "--stdin"}, "public key\n"));
  const std::string tree = trimmed(f.repo.git({"rev-parse", f.tip + "^{tree}"}));
  f.repo.git({"tag", "-a", "-m", "key", "key-blob", blob});
  f.repo.git({"tag", "tree-light", tree});
  f.repo.git({"tag", "-a", "-m", "tree", "tree-annotated", tree});
  for (bool packed : {false, true}) {
    if (packed) f.repo.git({"pack-refs", "--all"});
    const auto commits = load_ok(f.repo);
    EXPECT_EQ(ids_of(commits), expected) << (packed ? "packed" : "loose");
    EXPECT_EQ(find(commits, f.tip)->refs, (Ids{"main", "origin/main", "light", "v1"}));
  }
}

TEST(HistoryLoad, UnreadableTimeLeavesTheDateEmpty) {
  TestRepo r;
  const std::string tree = empty_tree(r);
  const std::string id = raw_commit(r, "tree " + tree +
                                           "\nauthor Ann <ann@example.com> soon +0000\n"
                                           "committer Ann <ann@example.com> 1700000000 +0000\n\nSubject here\n");
  r.git({"update-ref", "refs/heads/main", id});
  const auto commits = load_ok(r);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].date, "");
  EXPECT_EQ(commits[0].summary, "Subject here");
  EXPECT_EQ(commits[0].author, "Ann");
}

TEST(HistoryLoad, DatesInTheAuthorsOwnOffsetAndInvalidUtf8) {
  TestRepo r;
  const std::string tree = empty_tree(r);
  // 2024-03-05 02:30 UTC is still March 4th at -0500.
  const std::string id = raw_commit(r, "tree " + tree +
                                           "\nauthor Jos\xE9 <j@example.com> 1709605800 -0500\n"
                                           "committer Jos\xE9 <j@example.com> 1709605800 -0500\n\n"
                                           "caf\xE9 subject\n\nbody\n");
  r.git({"update-ref", "refs/heads/main", id});
  const auto commits = load_ok(r);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].date, "2024-03-04");
  EXPECT_EQ(commits[0].author, "Jos\uFFFD");
  EXPECT_EQ(commits[0].summary, "caf\uFFFD subject");
}

TEST(HistoryLoad, ErrorsOfTheWalkFailTheLoad) {
  TestRepo r;
  const std::string tree = empty_tree(r);
  const std::string sig = " A <a@example.com> 1700000000 +0000\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"missing parent", "tree " + tree + "\nparent " + std::string(40, 'd') + "\nauthor" + sig + "committer" + sig + "\nx\n"},
      {"author without an address", "tree " + tree + "\nauthor nobody 1700000000 +0000\ncommitter" + sig + "\nx\n"},
      {"no author", "tree " + tree + "\ncommitter" + sig + "\nx\n"},
  };
  for (const Case& c : cases) {
    const std::string id = raw_commit(r, c.body);
    r.git({"update-ref", "refs/heads/main", id});
    auto repo = open(r);
    auto commits = history::load(repo.get(), 32768, {});
    EXPECT_FALSE(commits.ok()) << c.name;
    if (!commits.ok()) {
      EXPECT_FALSE(commits.error().text().empty()) << c.name;
    }
  }
  // A parent that is a blob, not a commit, fails too.
  const std::string blob = trimmed(r.git({"hash-object", "-w", "--stdin"}, "data\n"));
  r.git({"update-ref", "refs/heads/main",
         raw_commit(r, "tree " + tree + "\nparent " + blob + "\nauthor" + sig + "committer" + sig + "\nx\n")});
  auto repo = open(r);
  EXPECT_FALSE(history::load(repo.get(), 32768, {}).ok());
}

TEST(Summary, FirstParagraphOnOneLine) {
  struct {
    std::string message;
    std::string summary;
  } cases[] = {
      {"Subject\n\nBody\n", "Subject"},
      {"Wrapped subject  \nsecond line\t\n\nBody", "Wrapped subject second line"},
      {"\n\n  \nAfter blank lines\n", "After blank lines"},
      {"  indented  \n", "indented"},
      {"crlf line\r\nnext\r\n\r\nbody\r\n", "crlf line next"},
      {"ends at a blank-looking line\n \t \nbody\n", "ends at a blank-looking line"},
      {"no newline", "no newline"},
      {"", ""},
      {"bad \xFF byte\n", "bad \uFFFD byte"},
      {"nbsp line\n\u00a0\nbody", "nbsp line"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::summary_of(c.message), c.summary) << c.message;
}

TEST(ShortName, CategoriesDropped) {
  EXPECT_EQ(history::short_name("refs/heads/feature/x"), "feature/x");
  EXPECT_EQ(history::short_name("refs/remotes/origin/main"), "origin/main");
  EXPECT_EQ(history::short_name("refs/tags/v1.0"), "v1.0");
  EXPECT_EQ(history::short_name("refs/stash"), "refs/stash");
  EXPECT_EQ(history::short_name("refs/notes/commits"), "refs/notes/commits");
  EXPECT_EQ(history::short_name("refs/heads/caf\xE9"), "caf\uFFFD");
}

// ---- Path limiting ----

// Kept commits with their rewritten parents, as "id p1 p2" lines in list order.
Ids limited(const std::vector<Commit>& commits) {
  // Recover the rewritten parents from the rows, as varnel-log does: each outgoing lane is
  // answered by the next row below whose node sits there with an incoming edge.
  Ids out;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    std::string line = commits[i].id.hex();
    for (std::uint32_t lane : commits[i].row.outgoing) {
      for (std::size_t j = i + 1; j < commits.size(); ++j) {
        if (commits[j].row.lane == lane && commits[j].row.has_incoming) {
          line += " " + commits[j].id.hex();
          break;
        }
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST(HistoryLimit, MatchesGitWhereBothSimplifyAlike) {
  // git's --simplify-merges also drops a rewritten parent that is an ancestor of another one,
  // which the rules here keep (see RulesWhereGitSimplifiesDifferently); on this history that case
  // never arises for the paths compared, so git's kept commits and rewritten parents are the
  // oracle. git orders its simplified output differently, so the lines are compared as sets; the
  // walk order itself is compared without a limit above.
  TestRepo r;
  r.commit_files("root", {{"src/a.txt", "1\n"}, {"srcfile", "x\n"}, {"doc.txt", "d\n"}});
  r.commit_files("src change", {{"src/a.txt", "2\n"}});
  r.commit_files("srcfile only", {{"srcfile", "y\n"}});
  r.git({"switch", "--quiet", "-c", "side"});
  r.commit_files("side touches src", {{"src/side.txt", "s\n"}});
  r.commit_files("side doc", {{"doc.txt", "e\n"}});
  r.git({"switch", "--quiet", "main"});
  r.commit_files("main touches src", {{"src/a.txt", "3\n"}});
  r.git({"merge", "--quiet", "--no-ff", "--no-commit", "side"});
  r.commit("merge both sides");  // src differs from both parents: kept
  r.git({"switch", "--quiet", "-c", "docs"});
  r.commit_files("docs only", {{"doc.txt", "f\n"}});
  r.git({"switch", "--quiet", "main"});
  r.git({"merge", "--quiet", "--no-ff", "--no-commit", "docs"});
  r.commit("merge docs");  // src as on both sides: left out
  r.commit_files("deep change", {{"src/deep/x.txt", "x\n"}});
  r.commit_files("after", {{"src/a.txt", "4\n"}, {"srcfile", "z\n"}});

  for (const Ids& limit : {Ids{"src"}, Ids{"srcfile"}, Ids{"src", "srcfile"}}) {
    std::vector<std::string> args{"log", "--all", "--date-order", "--format=%H %P", "--parents", "--"};
    args.insert(args.end(), limit.begin(), limit.end());
    Ids expected;
    for (std::string line : lines(r.git(args))) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      expected.push_back(line);
    }
    EXPECT_EQ(limited(load_ok(r, 32768, Paths::from_list(limit))), expected) << limit.front();
  }
}

TEST(HistoryLimit, AMergeEqualToOneParentIsWalkedThroughThatParentAlone) {
  // git's default simplification: a merge that takes one side's version is left out, and only
  // that side is followed for the path, so the other side's ancestors are reached (or not)
  // through it alone.
  TestRepo r;
  const std::string q = r.commit_files("Q", {{"f", "q\n"}});
  r.git({"switch", "--quiet", "-c", "side"});
  const std::string s = r.commit_files("S touches f", {{"f", "s\n"}});
  r.git({"switch", "--quiet", "main"});
  const std::string p = r.commit_files("P other", {{"g", "p\n"}});
  r.git({"merge", "--quiet", "--no-ff", "--no-commit", "side"});
  const std::string m = r.commit("M takes side's f");  // f equals S's: not kept
  const std::string c = r.commit_files("C touches f", {{"f", "c\n"}});
  const auto commits = load_ok(r, 32768, Paths::from_list({"f"}));
  // C's parent M equals S for f: it stands for S alone, and P (and Q through it) is not
  // followed from M.
  EXPECT_EQ(limited(commits), (Ids{c + " " + s, s + " " + q, q}));
  Ids expected;
  for (std::string line : lines(r.git({"log", "--all", "--date-order", "--format=%H %P", "--parents", "--", "f"}))) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    expected.push_back(line);
  }
  EXPECT_EQ(limited(commits), expected);
  (void)m;

  // Only P changes g: within a limit of three walked commits (C, M, P) it is kept; with two,
  // the path is touched only beyond the limit and nothing is left.
  EXPECT_EQ(ids_of(load_ok(r, 3, Paths::from_list({"g"}))), Ids{p});
  EXPECT_TRUE(load_ok(r, 2, Paths::from_list({"g"})).empty());
}

TEST(HistoryLimit, KeptCommitWithoutKeptAncestorsBecomesARoot) {
  TestRepo r;
  r.commit_files("first", {{"a", "1\n"}});
  r.commit_files("second", {{"a", "2\n"}});
  const std::string add = r.commit_files("adds b", {{"b", "1\n"}});
  const auto commits = load_ok(r, 32768, Paths::from_list({"b"}));
  ASSERT_EQ(ids_of(commits), Ids{add});
  EXPECT_TRUE(commits[0].row.outgoing.empty());
  EXPECT_EQ(commits[0].row.width, 1u);
}

TEST(HistoryLimit, ModeChangeTouchesADirectoryButNotTheFile) {
  TestRepo r;
  r.commit_files("add", {{"dir/run.sh", "echo\n"}});
  r.git({"update-index", "--chmod=+x", "dir/run.sh"});
  r.git({"commit", "--quiet", "-m", "mode only"});
  const std::string mode = r.head();
  EXPECT_EQ(load_ok(r, 32768, Paths::from_list({"dir/run.sh"})).size(), 1u);
  const auto dir = load_ok(r, 32768, Paths::from_list({"dir"}));
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].id.hex(), mode);
}

std::vector<Oid> oids(std::initializer_list<int> ns) {
  std::vector<Oid> out;
  for (int n : ns) {
    Oid o;
    o.bytes[0] = static_cast<std::uint8_t>(n);
    o.bytes[19] = 0xAB;
    out.push_back(o);
  }
  return out;
}

TEST(Simplify, ParentsBecomeNearestKeptAncestors) {
  // Newest first. 1 (kept) -> 2 -> 3 (kept); 4 (kept) merges [5, 6], both not kept, both -> 7
  // (kept); 8 (kept) merges [9 kept, 10 not kept -> 11 kept], 11 is also 9's parent.
  const auto id = [](int n) { return oids({n}).front(); };
  history::Pairs pairs = {
      {id(1), oids({2})},     {id(2), oids({3})},      {id(3), {}},           {id(4), oids({5, 6})},
      {id(5), oids({7})},     {id(6), oids({7})},      {id(7), oids({40})},   {id(8), oids({9, 10})},
      {id(9), oids({11})},    {id(10), oids({11})},    {id(11), {}},          {id(12), oids({13})},
      {id(13), {}},
  };
  const std::unordered_set<Oid, OidHash> touching = {id(1), id(3), id(4), id(7), id(8), id(9), id(11), id(12)};
  const auto result = history::simplify(pairs, touching);
  EXPECT_EQ(result.size(), touching.size());
  EXPECT_EQ(result.at(id(1)), oids({3}));
  EXPECT_EQ(result.at(id(3)), oids({}));
  EXPECT_EQ(result.at(id(4)), oids({7}));      // reached through both parents, listed once
  EXPECT_EQ(result.at(id(7)), oids({}));       // its parent was never walked
  EXPECT_EQ(result.at(id(8)), oids({9, 11}));  // 11 stays although 9 leads to it too
  EXPECT_EQ(result.at(id(12)), oids({}));      // no kept ancestor
  // A parent listed above its child (clock skew) has no replacement yet and is dropped.
  history::Pairs skew = {{id(20), {}}, {id(21), oids({20})}};
  EXPECT_EQ(history::simplify(skew, {id(21)}).at(id(21)), oids({}));
}

// ---- Details ----

TEST(HistoryDetails, SignaturesParentsAndMessage) {
  TestRepo r;
  const std::string tree = empty_tree(r);
  const std::string p1 = raw_commit(r, "tree " + tree + "\nauthor A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n\none\n");
  const std::string p2 = raw_commit(r, "tree " + tree + "\nauthor A <a@x> 2 +0000\ncommitter A <a@x> 2 +0000\n\ntwo\n");
  struct Case {
    const char* name;
    std::string headers;  // after tree and parents
    std::string message;
    std::string author;
    std::optional<std::string> committer;
    std::string shown_message;  // the message as details gives it
  };
  const std::string same = " Ann <ann@example.com> 1704701000 +0100\n";
  const Case cases[] = {
      {"same signature, no committer", "author" + same + "committer" + same, "Subject\n\nBody one.\n\nBody two.\n",
       "Ann <ann@example.com>  Mon Jan 8 09:03:20 2024 +0100", std::nullopt, "Subject\n\nBody one.\n\nBody two.\n"},
      {"committed a minute later", "author" + same + "committer Ann <ann@example.com> 1704701060 +0100\n", "x",
       "Ann <ann@example.com>  Mon Jan 8 09:03:20 2024 +0100", "Ann <ann@example.com>  Mon Jan 8 09:04:20 2024 +0100", "x"},
      {"negative offset, single-digit day", "author B <b@y> 1709605800 -0500\ncommitter B <b@y> 1709605800 -0500\n",
       "no final newline", "B <b@y>  Mon Mar 4 21:30:00 2024 -0500", std::nullopt, "no final newline"},
      {"unparseable time", "author C <c@z> never +0000\ncommitter C <c@z> 0 +0000\n", "m\n", "C <c@z>  ",
       "C <c@z>  Thu Jan 1 00:00:00 1970 +0000", "m\n"},
      {"invalid UTF-8", "author D\xFF <d\xFE@q> 0 +0000\ncommitter D\xFF <d\xFE@q> 0 +0000\n", "bad \xC3 text\n",
       "D\uFFFD <d\uFFFD@q>  Thu Jan 1 00:00:00 1970 +0000", std::nullopt, "bad \uFFFD text\n"},
  };
  auto repo = open(r);
  for (const Case& c : cases) {
    const std::string id =
        raw_commit(r, "tree " + tree + "\nparent " + p1 + "\nparent " + p2 + "\n" + c.headers + "\n" + c.message);
    auto d = history::details(repo.get(), *Oid::parse(id));
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
    EXPECT_EQ(d->author, c.author) << c.name;
    EXPECT_EQ(d->committer, c.committer) << c.name;
    EXPECT_EQ(d->message, c.shown_message) << c.name;
    EXPECT_EQ(d->parents, (Ids{p1.substr(0, 8), p2.substr(0, 8)})) << c.name;
  }
  auto root = history::details(repo.get(), *Oid::parse(p1));
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->parents.empty());
  EXPECT_EQ(root->message, "one\n");
  // Messages come whole and undecorated.
  auto multi = history::details(
      repo.get(), *Oid::parse(raw_commit(r, "tree " + tree + "\nauthor" + same + "committer" + same + "\nS\n\nB1\n\nB2")));
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi->message, "S\n\nB1\n\nB2");
  auto bad = history::details(repo.get(), *Oid::parse(raw_commit(r, "tree " + tree + "\nauthor" + same + "committer" +
                                                                         same + "\nbad \xC3 text\n")));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->message, "bad \uFFFD text\n");
}

TEST(HistoryDetails, Errors) {
  TestRepo r;
  const std::string tree = empty_tree(r);
  auto repo = open(r);
  auto missing = history::details(repo.get(), *Oid::parse(std::string(40, 'a')));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().text().empty());
  auto not_commit = history::details(repo.get(), *Oid::parse(tree));
  ASSERT_FALSE(not_commit.ok());
  EXPECT_FALSE(not_commit.error().text().empty());
  for (const std::string& headers : {std::string("author nobody\ncommitter A <a@x> 1 +0000\n"),
                                     std::string("author A <a@x> 1 +0000\ncommitter broken\n")}) {
    auto d = history::details(repo.get(), *Oid::parse(raw_commit(r, "tree " + tree + "\n" + headers + "\nm\n")));
    ASSERT_FALSE(d.ok()) << headers;
    EXPECT_EQ(d.error().text(), "object parsing failed");
  }
}

}  // namespace
}  // namespace varnel
