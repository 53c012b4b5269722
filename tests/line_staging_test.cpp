// Staging and unstaging chosen lines of a hunk. The oracle is computed apart from the patch: the
// target's text with exactly the chosen changes applied, line by line, from the file contents
// themselves. The work tree is never touched, and staging every line one at a time ends where
// `git add` of the file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/line_patch.h"
#include "core/worktree.h"
#include "tests/support/hunk_fixtures.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;
using testing::blob;
using namespace testing::hunks;
using worktree::Toward;

class IndexKeeper {
 public:
  explicit IndexKeeper(TestRepo& repo) : path_(repo.dir() / ".git" / "index"), saved_(file_bytes(path_)) {}
  void put_back() const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << saved_; }

 private:
  std::filesystem::path path_;
  std::string saved_;
};

TEST(LineStaging, RandomSelectionsApplyExactlyTheChosenLines) {
  std::mt19937 rng(14);
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    TestRepo repo;
    s.setup(repo);
    const IndexKeeper index(repo);
    const auto files = snapshot(repo.dir());
    const std::string work = file_bytes(repo.dir() / s.path);
    for (int trial = 0; trial < 6; ++trial) {
      index.put_back();
      const auto hunks = line_hunks(hunks_of(repo, Side::Unstaged, s.path));
      ASSERT_FALSE(hunks.empty());
      const Hunk& h = hunks[rng() % hunks.size()];
      const auto chosen = random_choice(h, rng);
      SCOPED_TRACE(h.header + " trial " + std::to_string(trial));
      const std::string expected = expected_text(blob(repo, ":" + s.path), work, h, chosen, Toward::Forward);

      auto patch = worktree::line_patch(h, chosen, Toward::Forward);
      ASSERT_TRUE(patch) << patch.error().text();
      auto applied = worktree::apply_hunk(repo.dir(), *patch, Side::Unstaged);
      ASSERT_TRUE(applied) << applied.error().text() << "\n" << *patch;
      EXPECT_EQ(blob(repo, ":" + s.path), expected) << *patch;
      EXPECT_EQ(snapshot(repo.dir()), files);
    }
  }
}

// The path in HEAD that git pairs with the staged `path`: the old name of a staged rename, else
// the path itself.
std::string staged_source(TestRepo& repo, const std::string& path) {
  const std::string z = repo.git({"diff", "--cached", "-M", "--name-status", "-z"});
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < z.size();) {
    const std::size_t end = z.find('\0', at);
    fields.push_back(z.substr(at, end - at));
    at = end == std::string::npos ? z.size() : end + 1;
  }
  for (std::size_t i = 0; i < fields.size();) {
    const bool two = !fields[i].empty() && (fields[i][0] == 'R' || fields[i][0] == 'C');
    if (two && i + 2 < fields.size() && fields[i + 2] == path) return fields[i + 1];
    i += two ? 3 : 2;
  }
  return path;
}

TEST(LineStaging, RandomSelectionsUnstageExactlyTheChosenLines) {
  std::mt19937 rng(41);
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    TestRepo repo;
    s.setup(repo);
    repo.git({"--literal-pathspecs", "add", "--", s.path});
    const IndexKeeper index(repo);
    const auto files = snapshot(repo.dir());
    for (int trial = 0; trial < 6; ++trial) {
      index.put_back();
      const auto hunks = line_hunks(hunks_of(repo, Side::Staged, s.path));
      ASSERT_FALSE(hunks.empty());
      const Hunk& h = hunks[rng() % hunks.size()];
      const auto chosen = random_choice(h, rng);
      SCOPED_TRACE(h.header + " trial " + std::to_string(trial));
      // A staged rename is shown against the path it was renamed from, as git diff --cached -M.
      const std::string expected = expected_text(blob(repo, "HEAD:" + staged_source(repo, s.path)),
                                                 blob(repo, ":" + s.path), h, chosen, Toward::Reverse);

      auto patch = worktree::line_patch(h, chosen, Toward::Reverse);
      ASSERT_TRUE(patch) << patch.error().text();
      auto applied = worktree::apply_hunk(repo.dir(), *patch, Side::Staged);
      ASSERT_TRUE(applied) << applied.error().text() << "\n" << *patch;
      EXPECT_EQ(blob(repo, ":" + s.path), expected) << *patch;
      EXPECT_EQ(snapshot(repo.dir()), files);
    }
  }
}

// One changed line at a time, the first or the last of the first hunk, until nothing is left.
TEST(LineStaging, EveryLineOneByOneEqualsTheWholeFile) {
  for (const auto& s : scenarios()) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (last ? " (last line each time)" : " (first line each time)"));
      TestRepo repo;
      s.setup(repo);
      const std::string added = entry_after_git_add(repo, s.path);
      const auto files = snapshot(repo.dir());
      int steps = 0;
      for (auto hunks = line_hunks(hunks_of(repo, Side::Unstaged, s.path)); !hunks.empty() && steps < 200;
           hunks = line_hunks(hunks_of(repo, Side::Unstaged, s.path)), ++steps) {
        const auto changes = change_lines(hunks.front());
        ASSERT_FALSE(changes.empty());
        auto patch = worktree::line_patch(hunks.front(), {last ? changes.back() : changes.front()}, Toward::Forward);
        ASSERT_TRUE(patch) << patch.error().text();
        auto applied = worktree::apply_hunk(repo.dir(), *patch, Side::Unstaged);
        ASSERT_TRUE(applied) << applied.error().text() << "\n" << *patch;
      }
      EXPECT_EQ(index_entry(repo, s.path), added);
      EXPECT_EQ(snapshot(repo.dir()), files);

      // And back, one line at a time from the end, to HEAD. (From the front this need not end:
      // taking back the removal of a last line without a line end while the added lines after it
      // stay must give that line a line end, which is a new change.)
      for (auto hunks = line_hunks(hunks_of(repo, Side::Staged, s.path)); !hunks.empty() && steps < 400;
           hunks = line_hunks(hunks_of(repo, Side::Staged, s.path)), ++steps) {
        const auto changes = change_lines(hunks.back());
        auto patch = worktree::line_patch(hunks.back(), {changes.back()}, Toward::Reverse);
        ASSERT_TRUE(patch) << patch.error().text();
        auto applied = worktree::apply_hunk(repo.dir(), *patch, Side::Staged);
        ASSERT_TRUE(applied) << applied.error().text() << "\n" << *patch;
      }
      // A staged rename stays staged: the new path holds what HEAD had at the old one.
      EXPECT_EQ(index_entry(repo, s.path), head_entry(repo, staged_source(repo, s.path)));
    }
  }
}

// The patch text itself where the end of the file is involved, and the refusals.
TEST(LinePatch, EndOfFileAndRefusals) {
  Hunk h;
  h.header = "@@ -9,2 +9,2 @@";
  h.patch_text = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -9,2 +9,2 @@ ctx\n a\n-last\n\\ No newline at end of file\n"
                 "+LAST\n\\ No newline at end of file\n";
  h.lines = {{LineKind::Context, "a"}, {LineKind::Removed, "last"}, {LineKind::NoNewline, "No newline at end of file"},
             {LineKind::Added, "LAST"}, {LineKind::NoNewline, "No newline at end of file"}};
  const std::string head = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";
  const std::string nl = "\\ No newline at end of file\n";
  struct Case {
    std::vector<std::size_t> chosen;
    Toward toward;
    std::string patch;
  };
  const Case cases[] = {
      // The unterminated old line stays and gains a line end before the added one.
      {{3}, Toward::Forward, head + "@@ -9,2 +9,3 @@ ctx\n a\n-last\n" + nl + "+last\n+LAST\n" + nl},
      {{1}, Toward::Forward, head + "@@ -9,2 +9,1 @@ ctx\n a\n-last\n" + nl},
      // Taking back the removal only: "last" returns before the kept "LAST", with a line end.
      {{1}, Toward::Reverse, head + "@@ -9,3 +9,2 @@ ctx\n a\n-last\n LAST\n" + nl},
      {{1, 3}, Toward::Forward, *h.patch_text},
  };
  for (const auto& c : cases) {
    auto p = worktree::line_patch(h, c.chosen, c.toward);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, c.patch);
  }
  auto none = worktree::line_patch(h, {0, 2}, Toward::Forward);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no changed line is selected");
  Hunk untracked = h;
  untracked.patch_text.reset();
  EXPECT_FALSE(worktree::line_patch(untracked, {1}, Toward::Forward));
}

}  // namespace
}  // namespace varnel
