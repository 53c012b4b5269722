// Blame read from git's porcelain output, checked line by line against git's plain `blame -l`
// output, the file's content at that commit and the commits' own authors, dates and summaries.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/blame.h"
#include "core/session.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Compares our blame of `path` at `at` with what git says about the same file and commit.
void expect_equals_git(TestRepo& r, const std::string& at, const std::string& path) {
  SCOPED_TRACE(path + " at " + at);
  auto b = blame::run(r.dir(), path, *Oid::parse(at));
  ASSERT_TRUE(b.ok()) << b.error().text();
  const auto plain = split_lines(r.git({"blame", "-l", at, "--", path}));
  const auto content = split_lines(r.git({"show", at + ":" + path}));
  ASSERT_EQ(b->lines.size(), plain.size());
  ASSERT_EQ(b->lines.size(), content.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // A boundary commit (here the root) is marked "^" and its id shortened by one digit.
    const bool boundary = plain[i][0] == '^';
    const std::string shown = plain[i].substr(boundary ? 1 : 0, boundary ? 39 : 40);
    const BlameCommit& c = b->commits[b->lines[i].commit];
    const std::string id = c.id.hex();
    EXPECT_EQ(id.substr(0, shown.size()), shown) << "line " << i + 1;
    EXPECT_EQ(c.boundary, boundary) << "line " << i + 1;
    EXPECT_EQ(b->line_text(i), content[i]) << "line " << i + 1;
    const auto meta = split_lines(r.git({"log", "-1", "--format=%an%n%as%n%s%n%at", id}));
    EXPECT_EQ(c.author, meta[0]);
    EXPECT_EQ(c.date, meta[1]);
    EXPECT_EQ(c.summary, meta[2]);
    EXPECT_EQ(c.time, std::stoll(meta[3]));
  }
  // Groups are runs of lines from one commit.
  for (std::size_t i = 1; i < b->lines.size(); ++i)
    EXPECT_EQ(b->starts_group(i), b->lines[i].commit != b->lines[i - 1].commit);
}

TEST(Blame, EqualsGitAcrossRootCommitRenameCrlfAndMerge) {
  TestRepo r;
  const std::string root = r.commit_files("root", {{"a.txt", "one\ntwo\nthree\nfour\n"}, {"crlf.txt", "x\r\ny\r\n"}});
  expect_equals_git(r, root, "a.txt");  // every line from the root commit

  r.commit_files("two changed", {{"a.txt", "one\nTWO\nthree\nfour\n"}, {"crlf.txt", "x\r\nY\r\nz\r\n"}});
  r.git({"mv", "a.txt", "b.txt"});
  r.commit("renamed");
  const std::string after = r.commit_files("four changed", {{"b.txt", "one\nTWO\nthree\nFOUR\n"}});
  expect_equals_git(r, after, "b.txt");  // lines before the rename keep their commits
  expect_equals_git(r, after, "crlf.txt");

  auto b = blame::run(r.dir(), "b.txt", *Oid::parse(after));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->commits[b->lines[0].commit].path, "a.txt");
  EXPECT_EQ(b->commits[b->lines[3].commit].path, "b.txt");
  auto crlf = blame::run(r.dir(), "crlf.txt", *Oid::parse(after));
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ(crlf->line_text(1), "Y\r");

  // A merge whose resolution changes a line itself.
  r.git({"switch", "--quiet", "-c", "side"});
  r.commit_files("side first", {{"b.txt", "ONE\nTWO\nthree\nFOUR\n"}});
  r.git({"switch", "--quiet", "main"});
  r.commit_files("main third", {{"b.txt", "one\nTWO\nTHREE\nFOUR\n"}});
  r.git({"merge", "--quiet", "--no-commit", "side"});
  r.write("b.txt", "ONE\nmerged\nTHREE\nFOUR\n");
  const std::string merge = r.commit("merge side");
  expect_equals_git(r, merge, "b.txt");
}

Session background(TestRepo& r) { return std::move(Session::create(r.dir(), Session::Mode::Background)).value(); }

// The blame runs on the worker: the view names the file at once, and the lines that arrive are
// those of a blame run directly (which the test above holds to git's).
TEST(BlameJob, ArrivesAsRunDirectlyForACommitAndTheWorkTree) {
  TestRepo r;
  const std::string base = r.commit_files("base", {{"f.txt", "a\nb\n"}, {"g.txt", "g\n"}});
  const std::string next = r.commit_files("next", {{"f.txt", "a\nB\nc\n"}});
  r.write("f.txt", "a\nnew\nB\nc\n");
  Session s = background(r);
  s.settle();

  s.blame("f.txt", *Oid::parse(next));
  ASSERT_TRUE(s.blamed);
  EXPECT_EQ(s.blamed->path, "f.txt");
  EXPECT_FALSE(s.blamed->blame) << "no lines before git has answered";
  s.settle();
  ASSERT_TRUE(s.blamed && s.blamed->blame);
  auto direct = blame::run(r.dir(), "f.txt", *Oid::parse(next));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*s.blamed->blame, *direct);
  EXPECT_EQ(s.blamed->blame->lines.size(), 3u);

  s.blame("f.txt", std::nullopt);
  s.settle();
  ASSERT_TRUE(s.blamed && s.blamed->blame);
  const Blame& b = *s.blamed->blame;
  ASSERT_EQ(b.lines.size(), 4u);
  EXPECT_EQ(b.commits[b.lines[1].commit].id, Oid{});
  EXPECT_EQ(b.commits[b.lines[1].commit].author, "Not Committed Yet");
  EXPECT_EQ(b.commits[b.lines[0].commit].summary, "base");
  EXPECT_EQ(b.commits[b.lines[2].commit].summary, "next");
  EXPECT_TRUE(b.starts_group(1) && b.starts_group(2) && !b.starts_group(3));
  EXPECT_EQ(s.message.find("fatal"), std::string::npos);
}

// git's refusal reaches the message line and closes the blame, for a path and for a commit.
TEST(BlameJob, GitsErrorGoesToTheMessageLine) {
  TestRepo r;
  r.commit_files("base", {{"f.txt", "a\n"}});
  Session s = background(r);
  s.settle();
  const struct {
    std::string path;
    std::optional<Oid> at;
  } cases[] = {{"missing.txt", std::nullopt}, {"f.txt", Oid::parse(std::string(40, '1'))}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"blame", "--porcelain"};
    if (c.at) args.push_back(c.at->hex());
    args.insert(args.end(), {"--", c.path});
    const testing::CommandResult git = r.try_git(args);
    ASSERT_NE(git.exit_code, 0);
    s.message.clear();
    s.blame(c.path, c.at);
    s.settle();
    EXPECT_FALSE(s.blamed) << c.path;
    EXPECT_EQ(s.message, git.err.substr(0, git.err.find_last_not_of('\n') + 1));
    EXPECT_EQ(s.message.substr(0, 6), "fatal:");
  }
}

// A newer blame replaces the older one, whose answer never shows; a closed blame drops its late
// answer. The worker is held inside the first blame while the window moves on.
TEST(BlameJob, NewerRequestWinsAndClosingDropsTheLateAnswer) {
  TestRepo r;
  r.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b1\nb2\n"}});
  Session s = background(r);
  s.settle();
  {
    testing::Gate gate(jobs::Topic::Blame);
    testing::Opener opener{gate};
    gate.attach(s);
    s.blame("a.txt", std::nullopt);
    gate.wait_until_held();
    s.blame("b.txt", std::nullopt);
    s.select(Selection::commit(0));  // a blamed line's click: the blame stays
    gate.open();
    s.settle();
    EXPECT_TRUE(s.details);
    ASSERT_TRUE(s.blamed && s.blamed->blame);
    EXPECT_EQ(s.blamed->path, "b.txt");
    ASSERT_EQ(s.blamed->blame->lines.size(), 2u);
    EXPECT_EQ(s.blamed->blame->line_text(1), "b2");
    EXPECT_EQ(s.message.find("cancel"), std::string::npos) << s.message;
    s.runner()->hold({});  // the gate goes with this scope
  }
  {
    testing::Gate gate(jobs::Topic::Blame);
    testing::Opener opener{gate};
    gate.attach(s);
    s.blame("a.txt", std::nullopt);
    gate.wait_until_held();
    s.close_blame();
    gate.open();
    s.settle();
    EXPECT_FALSE(s.blamed);
    s.runner()->hold({});
    // A blame opened again after a close shows its own answer only.
    s.blame("a.txt", std::nullopt);
    s.settle();
    ASSERT_TRUE(s.blamed && s.blamed->blame);
    EXPECT_EQ(s.blamed->blame->line_text(0), "a");
  }
  // Another repository opened: the blame of this one goes, with an answer still on its way.
  TestRepo other;
  other.commit_files("elsewhere", {{"a.txt", "other\n"}});
  s.blame("a.txt", std::nullopt);
  s.open(other.dir());
  s.settle();
  EXPECT_FALSE(s.blamed);
}

// A blamed line's commit that is not listed yet is looked for further down: the history is walked
// on until it is listed, then selected; one that never comes is named in the message line.
TEST(BlameJob, SelectingAnUnlistedCommitWalksOnUntilItIsListed) {
  TestRepo r;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(r.commit_files("c" + std::to_string(i), {{"f.txt", std::to_string(i) + "\n"}}));
  // A commit no reference reaches.
  r.git({"switch", "--quiet", "-c", "gone"});
  const std::string unreachable = r.commit_files("gone", {{"g.txt", "g\n"}});
  r.git({"switch", "--quiet", "main"});
  r.git({"branch", "-D", "gone"});
  Session s = background(r);
  s.history_limit = 3;
  s.reload();
  s.settle();
  ASSERT_EQ(s.commits.size(), 3u);
  ASSERT_TRUE(s.more_below());

  EXPECT_FALSE(s.select_id(*Oid::parse(ids[1])));
  EXPECT_TRUE(s.seeking());
  s.settle();
  EXPECT_FALSE(s.seeking());
  ASSERT_TRUE(s.selection && s.selection->as_commit());
  EXPECT_EQ(s.commits[s.selection->as_commit()->index].id.hex(), ids[1]);
  EXPECT_EQ(s.commits.size(), 9u) << "walked only as far as needed";

  // Listed already: selected at once.
  EXPECT_TRUE(s.select_id(*Oid::parse(ids[8])));
  EXPECT_EQ(s.selection, Selection::commit(0));

  s.reload();
  s.settle();
  s.select_id(*Oid::parse(unreachable));
  s.settle();
  EXPECT_FALSE(s.seeking());
  EXPECT_FALSE(s.more_below());
  EXPECT_EQ(s.message, unreachable.substr(0, 8) + " is not in the history shown");
}

TEST(Blame, MalformedOutputIsAnError) {
  for (const std::string& bad : {std::string("not blame\n"),
                                 std::string("0123456789012345678901234567890123456789 1 1 1\nauthor x\n"),
                                 std::string("0123456789012345678901234567890123456789 x 1 1\n\ty\n")}) {
    auto b = blame::parse(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().text(), "unexpected output from git blame");
  }
  // Content lines that look like headers stay content.
  auto b = blame::parse("0123456789012345678901234567890123456789 4 1 2\nauthor A\nauthor-time 0\nauthor-tz -0000\n"
                        "summary s\nfilename f\n\tauthor B\n0123456789012345678901234567890123456789 5 2\n\t\n");
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->lines.size(), 2u);
  EXPECT_EQ(b->line_text(0), "author B");
  EXPECT_EQ(b->line_text(1), "");
  EXPECT_EQ(b->lines[1].original, 5u);
  EXPECT_EQ(b->commits.size(), 1u);
  EXPECT_EQ(b->commits[0].author, "A");
  EXPECT_EQ(b->commits[0].date, "1970-01-01");
}

// git's output arrives in pieces that may end anywhere, even inside a line or a multi-byte
// character: every cut gives the same blame as the whole output at once.
TEST(Blame, OutputInPiecesParsesAsAWhole) {
  TestRepo r;
  r.commit_files("root", {{"f.txt", "one\ntwo\n"}});
  r.commit_files("Ünïcode", {{"f.txt", "one\nzwei \xC3\xBC\n\xFF bad byte\r\nthree\n"}});
  const std::string out = r.git({"blame", "--porcelain", "--", "f.txt"});
  auto whole = blame::parse(out);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->lines.size(), 4u);
  EXPECT_EQ(whole->line_text(2), "\xEF\xBF\xBD bad byte\r") << "an invalid byte decodes as U+FFFD";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{41}, std::size_t{64}, out.size()}) {
    blame::Parser p;
    for (std::size_t at = 0; at < out.size(); at += piece) p.feed(std::string_view(out).substr(at, piece));
    auto b = std::move(p).finish();
    ASSERT_TRUE(b.ok()) << piece;
    EXPECT_EQ(*b, *whole) << "pieces of " << piece;
  }
  // Output cut inside a record is malformed however it arrived.
  blame::Parser cut;
  cut.feed(std::string_view(out).substr(0, out.find('\t')));
  EXPECT_FALSE(std::move(cut).finish().ok());
}

}  // namespace
}  // namespace varnel
