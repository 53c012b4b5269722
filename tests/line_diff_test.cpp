// The line diff on small cases that each pin one rule of git's histogram diff, its classic
// fallback, the compaction with the indent heuristic and the hunk building; the expected texts
// are what git 2.39's `git diff --no-index --histogram -U3` prints (function names after "@@"
// left out). Then hostile inputs, checked against git itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/diff.h"
#include "core/line_diff.h"
#include "tests/support/git_notation.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::render_git;

// Concatenates s n times; n of zero or less gives an empty string, and repeat("x\n", 3) is
// "x\nx\nx\n".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Writes one line per number from `from` to `to`, with "x" after each number listed in marked, so
// numbers(1, 3, {2}) is "1\n2x\n3\n"; from greater than to gives an empty string, and a number
// listed twice gets "xx".
std::string numbers(int from, int to, std::initializer_list<int> marked = {}) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += std::to_string(i);
    for (int m : marked)
      if (m == i) out += "x";
    out += "\n";
  }
  return out;
}

// A named comparison: both inputs and the expected output, which is empty when the inputs have no
// difference.
struct Case {
  const char* name;
  std::string a, b, git;
};

TEST(LineDiff, SmallCasesMatchGit) {
  // t10b repeats the "\tc();" line; the expected hunk marks the first of the two as added, so with
  // equal choices the added line goes before the kept one, above the "if" that starts the deeper
  // block.
  const std::string t10a = "int f(void)\n{\n\tc();\n\tif (x) {\n\t\ta();\n\t}\n}\n";
  const std::string t10b = "int f(void)\n{\n\tc();\n\tc();\n\tif (x) {\n\t\ta();\n\t}\n}\n";
  const Case cases[] = {
      {"no prefix trimming", "x\nu\nx\n", "x\nx\nu\n", "@@ -1,3 +1,3 @@\n x\n+x\n u\n-x\n"},
      {"rarity beats length", "a\nb\nc\na\nb\nc\nU\n", "U\na\nb\nc\n",
       "@@ -1,7 +1,4 @@\n-a\n-b\n-c\n-a\n-b\n-c\n U\n+a\n+b\n+c\n"},
      {"equal runs: first found wins", "b\na\n", "a\nb\n", "@@ -1,2 +1,2 @@\n-b\n a\n+b\n"},
      {"lines covered by an explored run are skipped", "a\nb\nb\nb\nb\na\n", "b\na\nb\nb\n",
       "@@ -1,6 +1,4 @@\n-a\n-b\n-b\n-b\n b\n a\n+b\n+b\n"},
      {"occurrences inside the run are skipped", "b\na\nb\na\n", "a\nb\na\nb\na\nb\n",
       "@@ -1,4 +1,6 @@\n-b\n a\n b\n a\n+b\n+a\n+b\n"},
      {"run count is the lowest over the run", "b\na\nb\n", "b\na\nb\na\n", "@@ -1,3 +1,4 @@\n b\n a\n b\n+a\n"},
      {"65 copies fall back to the classic diff", repeat("x\n", 65), "x\nc\nx\nx\n",
       "@@ -1,65 +1,4 @@\n x\n" + repeat("-x\n", 62) + "+c\n x\n x\n"},
      {"64 copies still anchor", repeat("x\n", 64), "x\nc\nx\nx\n",
       "@@ -1,64 +1,4 @@\n" + repeat("-x\n", 62) + "+x\n+c\n x\n x\n"},
      {"aligned with the other side's group", "c\nc\n", "b\nc\n", "@@ -1,2 +1,2 @@\n-c\n+b\n c\n"},
      {"sliding merges two groups", "b\n", "a\nb\nb\n", "@@ -1 +1,3 @@\n+a\n+b\n b\n"},
      {"indent heuristic", t10a, t10b,
       "@@ -1,5 +1,6 @@\n int f(void)\n {\n+\tc();\n \tc();\n \tif (x) {\n \t\ta();\n"},
      {"blank lines before a deletion", "int f(void)\n{\n\n\n\n\tc();\n\tc();\n}\n", "int f(void)\n{\n\n\n\n\tc();\n}\n",
       "@@ -3,6 +3,5 @@\n \n \n \n-\tc();\n \tc();\n }\n"},
      {"a run of blank lines", "a\n\n\n\nb\n", "a\n\n\nb\n", "@@ -1,5 +1,4 @@\n a\n \n \n-\n b\n"},
      {"window of size + 1: stays at the bottom", "a\n" + repeat("    x\n", 10) + "    y\n",
       "a\n" + repeat("    x\n", 9) + "    y\n", "@@ -8,5 +8,4 @@\n     x\n     x\n     x\n-    x\n     y\n"},
      {"window of size + 1: top wins", "a\n    x\n    x\n    y\n", "a\n    x\n    y\n",
       "@@ -1,4 +1,3 @@\n a\n-    x\n     x\n     y\n"},
      {"gap of 6 joins, gap of 7 splits", numbers(1, 20), numbers(1, 20, {2, 9, 17}),
       "@@ -1,12 +1,12 @@\n 1\n-2\n+2x\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+9x\n 10\n 11\n 12\n"
       "@@ -14,7 +14,7 @@\n 14\n 15\n 16\n-17\n+17x\n 18\n 19\n 20\n"},
      {"final newline added", "a\nb\nc", "a\nb\nc\n",
       "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+c\n"},
      {"context without final newline", "a\nb\nc", "a\nB\nc",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n\\ No newline at end of file\n"},
      {"CR is content", "a\r\nb\n", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
      {"empty old side", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"empty new side", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"nothing in common", "p\nq\nr\n", "s\nt\n", "@@ -1,3 +1,2 @@\n-p\n-q\n-r\n+s\n+t\n"},
      {"equal", "same\n", "same\n", ""},
      {"both empty", "", "", ""},
  };
  // The case name goes into the failure message, so a mismatch names the rule it breaks.
  for (const auto& c : cases) EXPECT_EQ(render_git(line_diff::unified(c.a, c.b)), c.git) << c.name;
}

TEST(LineDiff, SplitKeepsTerminatorsAndAnUnterminatedTail) {
  using V = std::vector<std::string_view>;
  // Each line keeps its own "\n" and any "\r" before it, and a last piece without a line end is
  // still a line; an empty text has no lines, while "\n" alone is one line.
  EXPECT_EQ(line_diff::split_lines(""), V{});
  EXPECT_EQ(line_diff::split_lines("\n"), V{"\n"});
  EXPECT_EQ(line_diff::split_lines("a\r\nb"), (V{"a\r\n", "b"}));
  EXPECT_EQ(line_diff::split_lines("a\n\nb\n"), (V{"a\n", "\n", "b\n"}));
}

TEST(LineDiff, ChangesPairRemovedAndAddedLinesInFileOrder) {
  const auto a = line_diff::split_lines("1\n2\n3\n4\n5\n");
  const auto b = line_diff::split_lines("1\nX\n3\n5\n6\n");
  const auto ch = line_diff::edits(line_diff::mark(a, b));
  // The values read as zero-based start and count on the old side, then on the new: "2" at old
  // index 1 becomes "X", "4" at old index 3 goes with nothing added at new index 3, and "6" is
  // added at new index 4 where the old side ends at 5.
  const std::vector<line_diff::Edit> want = {{1, 1, 1, 1}, {3, 1, 3, 0}, {5, 0, 4, 1}};
  EXPECT_EQ(ch, want);
}

// Inputs that would blow up a naive diff, compared with what git prints for the same files.
TEST(LineDiff, HostileInputsMatchGit) {
  // Every line is the same, so the added line could be matched at any of 100,001 places; the hunk
  // must land where git puts it.
  const std::string same = repeat("same\n", 100000);
  // One line of 1,048,576 bytes without a line end, with only the byte at index 524,288 changed.
  std::string long_a(1 << 20, 'q'), long_b = long_a;
  long_b[long_b.size() / 2] = 'r';
  std::string big_a, big_b;
  // Lines are i mod 7 and 3i mod 7, so each side holds only seven distinct lines, each about 4,286
  // times over 30,000, far above the 64 copies at which the small cases still anchor.
  for (int i = 0; i < 30000; ++i) {
    big_a += std::to_string(i % 7) + "\n";
    big_b += std::to_string((i * 3) % 7) + "\n";
  }
  const Case cases[] = {
      {"100,000 identical lines against the same plus one", same, same + "same\n", ""},
      {"one identical line added in front", same, "same\n" + same, ""},
      {"one very long line changed", long_a, long_b, ""},
      {"large regions of a few distinct lines", big_a, big_b, ""},
  };
  testing::pin_git_environment();
  testing::TempDir tmp;
  for (const auto& c : cases) {
    // Binary mode writes the bytes unchanged; the temporary stream closes at the end of the
    // statement, so the file is complete before git runs.
    std::ofstream(tmp.path() / "a", std::ios::binary | std::ios::trunc) << c.a;
    std::ofstream(tmp.path() / "b", std::ios::binary | std::ios::trunc) << c.b;
    const auto r = testing::run_command(
        {"git", "diff", "--no-index", "--no-color", "--histogram", "-U3", "--", "a", "b"}, tmp.path());
    // git diff --no-index exits with 1 when the files differ, as they do in every case here; any
    // other code means git failed, and its error text is printed.
    ASSERT_EQ(r.exit_code, 1) << c.name << r.err;
    // Everything before the first hunk header is git's file header, which unified does not
    // produce, so the copy starts at at + 1.
    const std::size_t at = r.out.find("\n@@ -");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Drop the function-name text that git may append to hunk headers.
    std::string git;
    std::size_t pos = at + 1;
    while (pos < r.out.size()) {
      std::size_t nl = r.out.find('\n', pos);
      // If the output ends without a line end, the last line runs to the end of the output.
      if (nl == std::string::npos) nl = r.out.size() - 1;
      std::string line = r.out.substr(pos, nl + 1 - pos);
      // The search starts at index 3, past the opening "@@ ", so it finds the closing marker; "@@
      // -1,2 +1,3 @@ int f()\n" becomes "@@ -1,2 +1,3 @@\n".
      if (line.starts_with("@@ -")) line = line.substr(0, line.find(" @@", 3) + 3) + "\n";
      git += line;
      pos = nl + 1;
    }
    const std::string ours = render_git(line_diff::unified(c.a, c.b));
    // The sizes are compared first, and the texts only through EXPECT_TRUE, so a failure on
    // megabyte-long texts reports two numbers instead of printing both texts.
    EXPECT_EQ(ours.size(), git.size()) << c.name;
    EXPECT_TRUE(ours == git) << c.name;
  }
}

// diff::blobs: the same diff in the shared Hunk form, with this program's header notation.
TEST(Blobs, HeadersWriteBothCountsAndStartEmptySidesAtOne) {
  struct HeaderCase {
    std::string a, b;
    std::vector<std::string> headers;
  };
  const HeaderCase cases[] = {
      {"", "a\nb\n", {"@@ -1,0 +1,2 @@"}},
      {"a\nb\n", "", {"@@ -1,2 +1,0 @@"}},
      {"b\n", "a\nb\nb\n", {"@@ -1,1 +1,3 @@"}},
      {numbers(1, 20), numbers(1, 20, {2, 9, 17}), {"@@ -1,12 +1,12 @@", "@@ -14,7 +14,7 @@"}},
      {numbers(1, 20), numbers(1, 20, {2, 8}), {"@@ -1,11 +1,11 @@"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : diff::blobs(c.a, c.b)) {
      got.push_back(h.header);
      EXPECT_FALSE(h.patch_text);
    }
    EXPECT_EQ(got, c.headers) << c.a << "|" << c.b;
  }
}

TEST(Blobs, LinesAreDecodedAndTrimmedAtTheEnd) {
  // The line end, "\r" included, is dropped, the trailing blanks go to their own field, each of
  // the bytes 0xFF and 0xFE becomes U+FFFD, and the unterminated "last" is still an added line.
  const auto hunks = diff::blobs("keep\n  old \t\r\n", "keep\n  new\xFF\xFE  \nlast");
  ASSERT_EQ(hunks.size(), 1u);
  const std::vector<Line> want = {
      {LineKind::Context, "keep", ""},
      {LineKind::Removed, "  old", " \t"},
      {LineKind::Added, "  new\uFFFD\uFFFD", "  "},
      {LineKind::Added, "last", ""},
  };
  EXPECT_EQ(hunks[0].lines, want);
}

TEST(Blobs, FinalNewlineAndLineEndChangesShowTheSameTextRemovedAndAdded) {
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"x\nlast", "x\nlast\n"}, {"x\nlast\r\n", "x\nlast\n"}}) {
    // Only the final line end differs, yet the hunk shows "last" removed and added with equal text
    // and equal trailing blanks.
    const auto hunks = diff::blobs(a, b);
    ASSERT_EQ(hunks.size(), 1u);
    const std::vector<Line> want = {
        {LineKind::Context, "x", ""}, {LineKind::Removed, "last", ""}, {LineKind::Added, "last", ""}};
    EXPECT_EQ(hunks[0].lines, want);
  }
}

TEST(Blobs, TrailingBlanksAreKeptApartFromTheText) {
  // The text reads the same; what differs is kept for the view to mark.
  struct Case {
    std::string a, b;
    std::string removed, added;
  };
  const Case cases[] = {
      {"x\nlast  \n", "x\nlast\n", "  ", ""},
      {"x\nlast\n", "x\nlast\t\n", "", "\t"},
      {"x\nlast \r\n", "x\nlast\t \r\n", " ", "\t "},
      {"x\nlast\xC2\xA0\n", "x\nlast\n", "\xC2\xA0", ""},  // no-break space
  };
  // The "\r" of a CRLF line is not among the trailing blanks: "last \r\n" keeps only " ".
  for (const auto& c : cases) {
    const auto hunks = diff::blobs(c.a, c.b);
    ASSERT_EQ(hunks.size(), 1u);
    const std::vector<Line> want = {
        {LineKind::Context, "x", ""}, {LineKind::Removed, "last", c.removed}, {LineKind::Added, "last", c.added}};
    EXPECT_EQ(hunks[0].lines, want);
  }
}

TEST(Blobs, ZeroByteInTheFirst8000BytesOfEitherSideGivesOneBinaryHunk) {
  // The zero is at index 10,000, past the first 8,000 bytes, so this side counts as text.
  const std::string far_zero = std::string(10000, 'a') + '\0';
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b", 3), "text\n"},
      {"text\n", std::string("\0", 1)},
      {"text\n", std::string(7999, 'a') + '\0'},  // the last byte git looks at
  };
  // Index 7,999 is the 8,000th byte, so each case has a zero inside the checked range; each gives
  // a single hunk headed "binary file" with no lines.
  for (const auto& [a, b] : cases) {
    const auto hunks = diff::blobs(a, b);
    ASSERT_EQ(hunks.size(), 1u);
    EXPECT_EQ(hunks[0].header, "binary file");
    EXPECT_TRUE(hunks[0].lines.empty());
    EXPECT_FALSE(hunks[0].patch_text);
  }
  EXPECT_TRUE(diff::blobs(far_zero, far_zero).empty());  // unchanged: nothing to show
  EXPECT_TRUE(diff::blobs("", "").empty());
  // A zero byte beyond the first 8,000 bytes is text to git, and so to us.
  const auto text = diff::blobs("text\n", far_zero);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_TRUE(text[0].header.starts_with("@@"));
}

TEST(Collector, AppendsOneHunkPerHeaderWithItsLines) {
  // hunk takes old start, old count, new start and new count, as the header "@@ -10,3 +11,2 @@"
  // shows; each line goes to the hunk opened last, without its line end and with trailing blanks
  // split off, so "r \n" becomes "r" and " ".
  diff::Collector c;
  c.hunk(1, 0, 1, 2);
  c.line(LineKind::Added, "a\n");
  c.line(LineKind::Added, "b");
  c.hunk(10, 3, 11, 2);
  c.line(LineKind::Context, "k\n");
  c.line(LineKind::Removed, "r \n");
  c.line(LineKind::Context, "k\n");
  const auto hunks = c.take();
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0].header, "@@ -1,0 +1,2 @@");
  EXPECT_EQ(hunks[0].lines, (std::vector<Line>{{LineKind::Added, "a", ""}, {LineKind::Added, "b", ""}}));
  EXPECT_EQ(hunks[1].header, "@@ -10,3 +11,2 @@");
  EXPECT_EQ(hunks[1].lines, (std::vector<Line>{{LineKind::Context, "k", ""}, {LineKind::Removed, "r", " "},
                                               {LineKind::Context, "k", ""}}));
}

}  // namespace
}  // namespace varnel
