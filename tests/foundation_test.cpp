// Shared pieces: object ids, lossy UTF-8, Unicode trimming, git dates, repository discovery.
#include <gtest/gtest.h>

#include "core/git2.h"
#include "core/oid.h"
#include "core/text.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

// Exercises the shared helpers against fixed inputs: parsing and printing object ids, lossy UTF-8
// decoding, Unicode trimming, plural counts, and stripping terminal output down to what a terminal
// would finally show. It also checks git-style dates in a recorded minute offset and repository
// discovery. Each table-driven case streams its name into the failure message, so a failing row
// identifies itself.
TEST(Oid, HexRoundTripAndShortForm) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF01234567";
  auto id = Oid::parse(hex);
  ASSERT_TRUE(id);
  // Upper-case digits come back lower case, so the parsed id keeps no trace of the input's case;
  // short_hex is the first eight digits.
  EXPECT_EQ(id->hex(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(id->short_hex(), "01234567");
  EXPECT_FALSE(Oid::parse("0123"));
  EXPECT_FALSE(Oid::parse(std::string(39, 'a') + "g"));
  // Every neighbour of the digit ranges, a high byte and NUL are rejected wherever they stand,
  // in the high or the low nibble of a byte.
  for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xff', '\x80'}) {
    // Position 0 is the high nibble and 1 the low nibble of the first byte; 20 is the high nibble
    // of byte 10, and 39 the low nibble of the last.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{39}}) {
      std::string s = hex;
      s[at] = bad;
      // The byte is printed as an unsigned number so that NUL and high bytes stay readable in a
      // failure.
      EXPECT_FALSE(Oid::parse(s)) << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(DecodeUtf8, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  // Worked case: E0 needs a second byte of A0 to BF, so E0 alone is a maximal subpart and each 80
  // is a lone continuation, giving three replacements; E2 86 is a valid prefix cut short, so it
  // gives one.
  const Utf8Case cases[] = {
      {"ascii", "plain text\n", "plain text\n"},
      {"valid multibyte", "é → 😀 ●", "é → 😀 ●"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\x80", R + R},
      {"overlong C0", "\xC0\xAF", R + R},
      {"truncated 3-byte", "\xE2\x86", R},
      {"truncated 3-byte then ascii", "\xE2\x86x", R + "x"},
      {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
      {"E0 80 is not a prefix", "\xE0\x80\x80", R + R + R},
      {"F0 90 truncated", "\xF0\x90\x80", R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"latin-1 name", "caf\xE9.txt", "caf" + R + ".txt"},
      {"bad then valid", "\xFF\xC3\xA9", R + "é"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.in), c.out) << c.name;
    // Decoding must always produce valid UTF-8, whatever the input.
    EXPECT_TRUE(is_valid_utf8(decode_utf8(c.in))) << c.name;
  }
  // A lead byte with no continuation is invalid, while F4 8F BF BF, the highest scalar value
  // U+10FFFF, is valid.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  msg \n"), "msg");
  // No-break space, ideographic space and line separator count as white space, not only ASCII.
  EXPECT_EQ(trim("\u00A0\u3000name\u2028"), "name");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim_end("x\u00e9 "), "x\u00e9");
  EXPECT_EQ(trim_start("\u2003y "), "y ");
  EXPECT_EQ(trim_end("\xE2\x80"), "\xE2\x80");  // a broken tail is not white space
}

TEST(Counted, SingularForExactlyOne) {
  struct Case {
    std::size_t n;
    const char* number;
    const char* expected;
  };
  const Case cases[] = {{0, "0", "0 files"}, {1, "1", "1 file"}, {2, "2", "2 files"}, {11, "11", "11 files"},
                        {21, "21", "21 files"}, {12300, "12,300", "12,300 files"}};
  for (const auto& c : cases) {
    // The number text is used verbatim, so grouping such as "12,300" survives; only n == 1 is
    // singular, so 11 and 21 take the plural.
    EXPECT_EQ(counted(c.n, c.number, "file", "files"), c.expected);
    EXPECT_EQ(counted(c.n, "file", "files"), std::to_string(c.n) + (c.n == 1 ? " file" : " files"));
  }
}

TEST(Shown, TerminalCodesAndCarriageReturnRewritesAreGone) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A carriage return starts the line over, so only the last rewrite remains; a CR followed by LF
  // is just a line end, and bad UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"rebase progress", "Rebasing (1/3)\rRebasing (3/3)\r\x1b[KSuccessfully rebased and updated refs/heads/main.\n",
       "Successfully rebased and updated refs/heads/main.\n"},
      {"colours", "\x1b[31merror\x1b[m: \x1b[1;33mno\x1b[0m", "error: no"},
      {"erase to the end of line", "remote: done\x1b[K\nnext", "remote: done\nnext"},
      {"OSC title, BEL and ST", "\x1b]0;title\aa\x1b]8;;http://x\x1b\\b", "ab"},
      {"two-byte escape", "\x1b(Bplain", "plain"},
      {"CRLF is a line end", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"redraw ending in CR keeps the drawing", "Counting: 50%\rCounting: 100%, done.\r\n", "Counting: 100%, done.\n"},
      {"unfinished escape at the end", "text\x1b[12", "text"},
      {"lone ESC at the end", "text\x1b", "text"},
      {"not UTF-8", "caf\xE9\r\x1b[Kcaf\xE9!", "caf\xEF\xBF\xBD!"},
      {"plain text untouched", "a\tb\nc", "a\tb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.name;
}

TEST(GitDates, FormattedInTheRecordedOffset) {
  // 2024-01-08 08:03:00 UTC
  const std::int64_t t = 1704700980;
  // The offset is in minutes: 60 adds an hour, 08:03 UTC becoming 09:03 +0100.
  EXPECT_EQ(format_timestamp({t, 60}), "Mon Jan 8 09:03:00 2024 +0100");
  EXPECT_EQ(format_day({t, 60}), "2024-01-08");
  EXPECT_EQ(format_timestamp({t, -300}), "Mon Jan 8 03:03:00 2024 -0500");
  // An offset that crosses midnight moves the day.
  EXPECT_EQ(format_day({t, -9 * 60}), "2024-01-07");
  // -570 minutes is -9h30, so 08:03 falls back to 22:33 the previous day.
  EXPECT_EQ(format_timestamp({t, -9 * 60 - 30}), "Sun Jan 7 22:33:00 2024 -0930");
  EXPECT_EQ(format_timestamp({0, 0}), "Thu Jan 1 00:00:00 1970 +0000");
  // The third field marks a zero offset printed as -0000.
  EXPECT_EQ(format_timestamp({0, 0, true}), "Thu Jan 1 00:00:00 1970 -0000");
  EXPECT_EQ(format_day({-86400, 0}), "1969-12-31");
  // Out of the four-digit range: no date rather than a wrong one.
  EXPECT_FALSE(format_day({253402300800LL, 0}));  // year 10000
  // The extremes of the range give no value instead of overflowing.
  EXPECT_FALSE(format_timestamp({INT64_MAX, 0}));
  EXPECT_FALSE(format_timestamp({INT64_MIN, 0}));
}

TEST(Discover, FindsTheRepositoryFromASubdirectoryAndNamesTheDirectoryOnFailure) {
  testing::TestRepo repo;
  std::filesystem::create_directories(repo.dir() / "a" / "b");
  auto found = git2::discover(repo.dir() / "a" / "b");
  ASSERT_TRUE(found.ok()) << found.error().text();
  // Both sides are canonicalised so that symlinks or a trailing separator do not make equal
  // directories compare unequal.
  EXPECT_EQ(std::filesystem::canonical(git_repository_workdir(found->get())),
            std::filesystem::canonical(repo.dir()));

  testing::TempDir outside;
  auto missing = git2::discover(outside.path());
  ASSERT_FALSE(missing.ok());
  // The error names the canonical form of the starting directory.
  EXPECT_EQ(missing.error().text(), "Could not find a git repository in '" +
                                        std::filesystem::canonical(outside.path()).string() +
                                        "' or in any of its parents");
}

}  // namespace
}  // namespace varnel
