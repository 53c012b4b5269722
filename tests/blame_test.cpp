// Blame read from git's porcelain output, checked line by line against git's plain `blame -l`
// output, the file's content at that commit and the commits' own authors, dates and summaries.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/blame.h"
#include "core/session.h"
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
    EXPECT_EQ(b->lines[i].text, content[i]) << "line " << i + 1;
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
  EXPECT_EQ(crlf->lines[1].text, "Y\r");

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

TEST(Blame, WorkTreeFileShowsUncommittedLines) {
  TestRepo r;
  r.commit_files("base", {{"f.txt", "a\nb\n"}});
  r.write("f.txt", "a\nnew\nb\n");
  Session s = std::move(Session::create(r.dir())).value();
  auto b = s.blame("f.txt", std::nullopt);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->lines.size(), 3u);
  EXPECT_EQ(b->commits[b->lines[1].commit].id, Oid{});
  EXPECT_EQ(b->commits[b->lines[1].commit].author, "Not Committed Yet");
  EXPECT_EQ(b->commits[b->lines[0].commit].summary, "base");
  EXPECT_TRUE(b->starts_group(1) && b->starts_group(2));

  // A file git does not know gives git's message and no blame.
  s.message.clear();
  EXPECT_FALSE(s.blame("missing.txt", std::nullopt));
  EXPECT_EQ(s.message, "fatal: no such path 'missing.txt' in HEAD");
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
  EXPECT_EQ(b->lines[0].text, "author B");
  EXPECT_EQ(b->lines[1].text, "");
  EXPECT_EQ(b->lines[1].original, 5u);
  EXPECT_EQ(b->commits.size(), 1u);
  EXPECT_EQ(b->commits[0].author, "A");
  EXPECT_EQ(b->commits[0].date, "1970-01-01");
}

}  // namespace
}  // namespace varnel
