// Staging and unstaging single hunks must leave the index exactly where `git add` / `git reset`
// of the whole file would, one hunk at a time, and must never touch the work tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/text.h"
#include "core/worktree.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the work tree outside .git, with its bytes: the "checksum" compared before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = file_bytes(it->path());
  }
  return files;
}

// "mode id" of the path in the index (stage 0), or "" when it is not there.
std::string index_entry(TestRepo& repo, const std::string& path) {
  const std::string out = repo.git({"--literal-pathspecs", "ls-files", "--stage", "-z", "--", path});
  if (out.empty()) return "";
  return out.substr(0, out.find(' ', 7));  // "100644 <40 hex>"
}

// The same for HEAD.
std::string head_entry(TestRepo& repo, const std::string& path) {
  const std::string out = repo.git({"--literal-pathspecs", "ls-tree", "-z", "HEAD", "--", path});
  if (out.empty()) return "";
  return out.substr(0, 6) + " " + out.substr(out.find(' ', 7) + 1, 40);  // drop " blob"
}

// The whole index listing except `path`.
std::string other_entries(TestRepo& repo, const std::string& path) {
  const std::string out = repo.git({"ls-files", "--stage", "-z"});
  std::string others;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\0', pos);
    const std::string record = out.substr(pos, end - pos);
    if (record.substr(record.find('\t') + 1) != path) others += record + '\n';
    pos = end + 1;
  }
  return others;
}

// What `git add` of the file makes of the index entry; the index itself is put back afterwards.
std::string entry_after_git_add(TestRepo& repo, const std::string& path) {
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string saved = file_bytes(index);
  repo.git({"--literal-pathspecs", "add", "--", path});
  const std::string entry = index_entry(repo, path);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << saved;
  return entry;
}

const Entry* find_entry(const Changes& changes, Side side, const std::string& path) {
  for (const auto& e : changes.of(side)) {
    if (e.path == path && e.kind != ChangeKind::Untracked) return &e;
  }
  return nullptr;
}

// The hunks of `path` on `side`, from a fresh status, as the session loads them.
std::vector<Hunk> hunks_of(TestRepo& repo, Side side, const std::string& path) {
  auto status = worktree::raw_status(repo.dir(), {});
  EXPECT_TRUE(status);
  if (!status) return {};
  const Changes changes = worktree::parse(*status);
  const Entry* entry = find_entry(changes, side, path);
  if (!entry) return {};
  auto hunks = worktree::patch(repo.dir(), *entry, side);
  EXPECT_TRUE(hunks) << hunks.error().text();
  return hunks ? *hunks : std::vector<Hunk>{};
}

enum class Pick { First, Last };

// Applies one hunk at a time, reloading the diff after each, until the side shows none.
// Returns how many hunks were applied.
int apply_one_by_one(TestRepo& repo, Side side, const std::string& path, Pick pick) {
  int applied = 0;
  for (;;) {
    const auto hunks = hunks_of(repo, side, path);
    if (hunks.empty()) return applied;
    const Hunk& hunk = pick == Pick::First ? hunks.front() : hunks.back();
    EXPECT_TRUE(hunk.patch_text) << hunk.header;
    if (!hunk.patch_text) return applied;
    auto applied_ok = worktree::apply_hunk(repo.dir(), *hunk.patch_text, side);
    EXPECT_TRUE(applied_ok) << applied_ok.error().text() << "\n" << *hunk.patch_text;
    if (!applied_ok || ++applied > 50) return applied;
  }
}

std::string numbered(int from, int to, const std::string& eol = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + eol;
  return text;
}

std::string replace_line(std::string text, const std::string& old_line, const std::string& new_line) {
  const auto at = text.find(old_line);
  EXPECT_NE(at, std::string::npos) << old_line;
  return text.replace(at, old_line.size(), new_line);
}

struct Scenario {
  const char* name;
  std::string path;    // the file whose hunks are staged
  int min_hunks;       // the change really is cut into at least this many hunks
  // Makes the commit, then the working-tree (and possibly index) changes.
  std::function<void(TestRepo&)> setup;
};

std::vector<Scenario> scenarios() {
  const std::string base = numbered(1, 40);
  return {
      {"several hunks", "f.txt", 4,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}, {"other.txt", "other\n"}});
         std::string t = replace_line(base, "line 2\n", "line two\n");
         t = replace_line(t, "line 12\n", "");
         t = replace_line(t, "line 22\n", "line 22\nextra a\nextra b\n");
         t = replace_line(t, "line 40\n", "line forty\n");
         r.write("f.txt", t);
         r.write("other.txt", "other changed\n");
       }},
      {"changed last line without final newline", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base + "last"}});
         r.write("f.txt", replace_line(base, "line 3\n", "line three\n") + "LAST");
       }},
      {"final newline added and far change", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base + "last"}});
         r.write("f.txt", replace_line(base, "line 3\n", "") + "last\n");
       }},
      {"final newline removed", "f.txt", 1,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", base.substr(0, base.size() - 1));
       }},
      {"CRLF lines", "crlf.txt", 3,
       [](TestRepo& r) {
         const std::string crlf = numbered(1, 30, "\r\n");
         r.commit_files("base", {{"crlf.txt", crlf}});
         std::string t = replace_line(crlf, "line 2\r\n", "line two\r\n");
         t = replace_line(t, "line 15\r\n", "line 15\n");  // CRLF to LF only
         t = replace_line(t, "line 29\r\n", "line 29\r\nnew\r\n");
         r.write("crlf.txt", t);
       }},
      {"trailing white space", "ws.txt", 3,
       [base](TestRepo& r) {
         r.commit_files("base", {{"ws.txt", replace_line(base, "line 20\n", "line 20  \n")}});
         std::string t = replace_line(base, "line 2\n", "line 2 \t\n");
         t = replace_line(t, "line 30\n", "line 30   \nline 30b \n");
         r.write("ws.txt", t);  // line 20 loses its trailing spaces
       }},
      {"staged rename then modified", "new.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"old.txt", base}});
         r.git({"mv", "old.txt", "new.txt"});
         std::string t = replace_line(base, "line 5\n", "line five\n");
         t = replace_line(t, "line 35\n", "line thirty-five\n");
         r.write("new.txt", t);
       }},
      {"content that is not UTF-8", "latin1.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"latin1.txt", replace_line(base, "line 1\n", "caf\xE9\n")}});
         std::string t = replace_line(base, "line 1\n", "caf\xE9 cr\xE8me\n");
         t = replace_line(t, "line 30\n", "na\xEFve\n");
         r.write("latin1.txt", t);
       }},
      {"already partly staged", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", replace_line(base, "line 2\n", "line two\n"));
         r.git({"add", "f.txt"});
         std::string t = replace_line(base, "line 2\n", "line TWO\n");
         t = replace_line(t, "line 20\n", "line twenty\n");
         t = replace_line(t, "line 38\n", "");
         r.write("f.txt", t);
       }},
      {"emptied file", "f.txt", 1,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", "");
       }},
      {"intent to add", "ita.txt", 1,
       [](TestRepo& r) {
         r.commit_files("base", {{"keep.txt", "k\n"}});
         r.write("ita.txt", "one\ntwo\n");
         r.git({"add", "--intent-to-add", "ita.txt"});
       }},
      {"name with spaces, quotes and a leading dash", "-a \"b\" 'c'.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"-a \"b\" 'c'.txt", base}});
         r.write("-a \"b\" 'c'.txt", replace_line(replace_line(base, "line 1\n", "one\n"), "line 39\n", "x\n"));
       }},
  };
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
    // For the rename, HEAD has no new.txt: unstaging its hunks takes it out of the index.
    EXPECT_EQ(index_entry(repo, s.path), head_entry(repo, s.path));
    EXPECT_EQ(repo.git({"--literal-pathspecs", "diff", "--cached", "--", s.path}), "");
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
