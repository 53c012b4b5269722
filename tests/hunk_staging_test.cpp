// Staging and unstaging single hunks must leave the index exactly where `git add` / `git reset`
// of the whole file would, one hunk at a time, and must never touch the work tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/text.h"
#include "core/worktree.h"
#include "tests/support/hunk_fixtures.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using namespace testing::hunks;

enum class Pick { First, Last };

// Applies one hunk at a time, reloading the diff after each, until the side shows none.
// Returns how many hunks were applied.
int apply_one_by_one(TestRepo& repo, Side side, const std::string& path, Pick pick) {
  int applied = 0;
  for (;;) {
    // A note line (a staged rename's similarity) is not a hunk to apply.
    auto hunks = hunks_of(repo, side, path);
    std::erase_if(hunks, [](const Hunk& h) { return !h.patch_text && h.lines.empty(); });
    if (hunks.empty()) return applied;
    const Hunk& hunk = pick == Pick::First ? hunks.front() : hunks.back();
    EXPECT_TRUE(hunk.patch_text) << hunk.header;
    if (!hunk.patch_text) return applied;
    auto applied_ok = worktree::apply_hunk(repo.dir(), *hunk.patch_text, side);
    EXPECT_TRUE(applied_ok) << applied_ok.error().text() << "\n" << *hunk.patch_text;
    if (!applied_ok || ++applied > 50) return applied;
  }
}

TEST(HunkStaging, StagingEveryHunkEqualsGitAdd) {
  for (const auto& s : scenarios()) {
    for (Pick pick : {Pick::First, Pick::Last}) {
      SCOPED_TRACE(std::string(s.name) + (pick == Pick::First ? " (first hunk each time)" : " (last hunk each time)"));
      TestRepo repo;
      s.setup(repo);
      EXPECT_GE(static_cast<int>(hunks_of(repo, Side::Unstaged, s.path).size()), s.min_hunks);
      const std::string expected = entry_after_git_add(repo, s.path);
      const auto files = snapshot(repo.dir());
      const std::string others = other_entries(repo, s.path);

      EXPECT_GE(apply_one_by_one(repo, Side::Unstaged, s.path, pick), s.min_hunks);
      EXPECT_EQ(index_entry(repo, s.path), expected);
      EXPECT_EQ(snapshot(repo.dir()), files) << "the work tree is never touched";
      EXPECT_EQ(other_entries(repo, s.path), others) << "no other file was touched";
      EXPECT_EQ(repo.git({"--literal-pathspecs", "diff", "--", s.path}), "") << "nothing left unstaged";
    }
  }
}

TEST(HunkStaging, UnstagingEveryHunkRestoresHead) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    TestRepo repo;
    s.setup(repo);
    repo.git({"--literal-pathspecs", "add", "--", s.path});
    const auto files = snapshot(repo.dir());
    ASSERT_NE(index_entry(repo, s.path), head_entry(repo, s.path));

    EXPECT_GE(apply_one_by_one(repo, Side::Staged, s.path, Pick::Last), 1);
    if (s.path == "new.txt") {
      // A staged rename's hunks are its edits: without them the move alone stays staged, as git
      // pairs it (new.txt holds what HEAD's old.txt held).
      EXPECT_EQ(index_entry(repo, s.path), head_entry(repo, "old.txt"));
      EXPECT_EQ(repo.git({"diff", "--cached", "-M", "--name-status"}), "R100\told.txt\tnew.txt\n");
    } else {
      EXPECT_EQ(index_entry(repo, s.path), head_entry(repo, s.path));
      EXPECT_EQ(repo.git({"--literal-pathspecs", "diff", "--cached", "--", s.path}), "");
    }
    EXPECT_EQ(snapshot(repo.dir()), files);
  }
}

// A chosen subset: exactly those lines move, line for line.
TEST(HunkStaging, ChosenHunksOnly) {
  TestRepo repo;
  const std::string base = numbered(1, 30);
  repo.commit_files("base", {{"f.txt", base}});
  const std::string first = replace_line(base, "line 2\n", "line two\n");
  const std::string first_and_third = replace_line(first, "line 28\n", "line 28\nadded\n");
  const std::string all = replace_line(first_and_third, "line 15\n", "");
  repo.write("f.txt", all);
  const auto files = snapshot(repo.dir());

  auto hunks = hunks_of(repo, Side::Unstaged, "f.txt");
  ASSERT_EQ(hunks.size(), 3u);
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *hunks[0].patch_text, Side::Unstaged));
  EXPECT_EQ(repo.git({"show", ":f.txt"}), first);
  hunks = hunks_of(repo, Side::Unstaged, "f.txt");
  ASSERT_EQ(hunks.size(), 2u);
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *hunks[1].patch_text, Side::Unstaged));
  EXPECT_EQ(repo.git({"show", ":f.txt"}), first_and_third);

  // The staged side now shows exactly those two hunks; unstaging the first leaves the third.
  auto staged = hunks_of(repo, Side::Staged, "f.txt");
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].lines[2], (Line{LineKind::Added, "line two"}));
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *staged[0].patch_text, Side::Staged));
  EXPECT_EQ(repo.git({"show", ":f.txt"}), replace_line(base, "line 28\n", "line 28\nadded\n"));
  EXPECT_EQ(snapshot(repo.dir()), files);
}

// A patch that no longer fits the index, or one git cannot apply, fails with git's own words and
// leaves the index as it was.
TEST(HunkStaging, RefusedPatchesChangeNothing) {
  TestRepo repo;
  const std::string base = numbered(1, 10);
  repo.commit_files("base", {{"f.txt", base}, {"c.txt", "base\n"}});
  repo.write("f.txt", replace_line(base, "line 5\n", "line five\n"));
  const auto stale = hunks_of(repo, Side::Unstaged, "f.txt");
  ASSERT_EQ(stale.size(), 1u);
  repo.git({"add", "f.txt"});  // the index moved on since the diff was loaded
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string before = file_bytes(index);

  auto refused = worktree::apply_hunk(repo.dir(), *stale[0].patch_text, Side::Unstaged);
  ASSERT_FALSE(refused);
  const auto by_hand = repo.try_git({"apply", "--cached", "-"}, *stale[0].patch_text);
  ASSERT_NE(by_hand.exit_code, 0);
  EXPECT_EQ(refused.error().text(), std::string(trim(by_hand.err)));
  EXPECT_EQ(refused.error().text(), "error: patch failed: f.txt:2\nerror: f.txt: patch does not apply");
  EXPECT_EQ(file_bytes(index), before);

  // Unstaging a hunk that is not staged is refused the same way.
  repo.git({"reset", "--quiet"});
  auto reverse = worktree::apply_hunk(repo.dir(), *stale[0].patch_text, Side::Staged);
  ASSERT_FALSE(reverse);
  EXPECT_NE(reverse.error().text().find("patch does not apply"), std::string::npos) << reverse.error().text();

  // A merge conflict: git's combined diff has hunks, but git will not apply them.
  repo.git({"switch", "--quiet", "-c", "side"});
  repo.commit_files("side", {{"c.txt", "side\n"}});
  repo.git({"switch", "--quiet", "main"});
  repo.commit_files("main", {{"c.txt", "main\n"}});
  repo.try_git({"merge", "side"});
  const auto changes = worktree::parse(*worktree::raw_status(repo.dir(), {}));
  ASSERT_EQ(changes.conflicts.size(), 1u);
  ASSERT_EQ(changes.conflicts[0].kind, ChangeKind::Conflicted);
  // The combined diff is shown, but offers no patch: git would refuse it.
  const auto conflicted = worktree::patch(repo.dir(), changes.conflicts[0], Side::Conflicted);
  ASSERT_TRUE(conflicted);
  ASSERT_FALSE(conflicted->empty());
  for (const Hunk& h : *conflicted) EXPECT_FALSE(h.patch_text) << h.header;
  const std::string conflict_index = file_bytes(index);
  const auto conflict_files = snapshot(repo.dir());
  const std::string combined = repo.git({"diff", "--", "c.txt"});
  ASSERT_NE(combined.find("@@@"), std::string::npos) << combined;
  auto no = worktree::apply_hunk(repo.dir(), combined, Side::Unstaged);
  ASSERT_FALSE(no);
  EXPECT_FALSE(no.error().text().empty());
  EXPECT_EQ(file_bytes(index), conflict_index);
  EXPECT_EQ(snapshot(repo.dir()), conflict_files);
}

TEST(HunkStaging, PatchOverAMegabyteIsWrittenWhole) {
  TestRepo repo;
  std::string base;
  for (int i = 0; i < 40000; ++i) base += "row " + std::to_string(i) + " of a long file\n";
  repo.commit_files("base", {{"big.txt", base}});
  std::string changed;
  for (int i = 0; i < 40000; ++i) changed += "ROW " + std::to_string(i) + " of a long file, changed\n";
  repo.write("big.txt", changed);
  const auto hunks = hunks_of(repo, Side::Unstaged, "big.txt");
  ASSERT_EQ(hunks.size(), 1u);
  ASSERT_GT(hunks[0].patch_text->size(), 2u << 20);
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *hunks[0].patch_text, Side::Unstaged));
  EXPECT_EQ(repo.git({"show", ":big.txt"}), changed);
  const auto staged = hunks_of(repo, Side::Staged, "big.txt");
  ASSERT_EQ(staged.size(), 1u);
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *staged[0].patch_text, Side::Staged));
  EXPECT_EQ(repo.git({"show", ":big.txt"}), base);
}

}  // namespace
}  // namespace varnel
