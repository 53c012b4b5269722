// Repositories that a careless reader would crash on: broken and odd references, damaged objects,
// huge messages and commits, deep trees, submodules, symbolic links, names that are not UTF-8, and
// a work tree whose own path has spaces and non-Latin letters. In each the session opens (or shows
// the library's message), every view keeps working, and nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/session.h"
#include "core/text.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

// Visits every row and every file of the history list and steps both ways, as a user clicking
// through everything would. Returns how many of the files it opened had their diff loaded (each
// should: opening a file outside the loaded window moves the window to it).
std::size_t exercise(Session& s) {
  std::size_t loaded = 0;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    auto sel = s.selection_at(row);
    if (!sel) break;
    s.select(*sel);
    const auto order = s.file_order();
    for (const auto& f : order) {
      s.open_file(f);
      loaded += std::any_of(s.diffs.begin(), s.diffs.end(), [&](const FileDiff& d) { return d.file == f; });
    }
    s.step_file(Direction::Down);
    s.step_file(Direction::Up);
  }
  s.step(Direction::Up);
  s.step(Direction::Down);
  s.poll();
  s.reload();
  return loaded;
}

void write_raw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Session open_session(const fs::path& dir) {
  auto s = Session::create(dir);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return std::move(s).value();
}

TEST(Hostile, BrokenAndOddReferencesAreLeftOutOfTheWalk) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "a\n"}});
  const std::string tip = repo.commit_files("two", {{"a.txt", "b\n"}});
  const std::string blob = trimmed(repo.git({"rev-parse", "HEAD:a.txt"}));
  const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  const fs::path refs = repo.dir() / ".git" / "refs";
  write_raw(refs / "heads" / "missing", "0123456789abcdef0123456789abcdef01234567\n");
  write_raw(refs / "heads" / "on-blob", blob + "\n");
  write_raw(refs / "tags" / "on-tree", tree + "\n");
  repo.git({"tag", "-a", "-m", "a tag of a blob", "blob-tag", blob});
  write_raw(refs / "heads" / "loop-a", "ref: refs/heads/loop-b\n");
  write_raw(refs / "heads" / "loop-b", "ref: refs/heads/loop-a\n");
  write_raw(refs / "heads" / "garbage", "this is not a reference\n");

  Session s = open_session(repo.dir());
  ASSERT_EQ(s.commits.size(), 2u) << s.message;
  EXPECT_EQ(s.commits[0].id.hex(), tip);
  EXPECT_EQ(s.message, "2 commits");
  EXPECT_EQ(exercise(s), 2u);  // a.txt in each commit
  EXPECT_EQ(s.commits.size(), 2u);
}

TEST(Hostile, ATruncatedCommitObjectShowsTheLibraryMessageAndTheRestWorks) {
  TestRepo repo;
  // The root commit is damaged: HEAD still reads (git status works) but the walk reaches it.
  const std::string root = repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"a.txt", "b\n"}});
  repo.write("dirty.txt", "x\n");
  const fs::path object = repo.dir() / ".git" / "objects" / root.substr(0, 2) / root.substr(2);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  const auto size = fs::file_size(object);
  fs::resize_file(object, size / 2);

  auto created = Session::create(repo.dir());
  ASSERT_TRUE(created.ok());
  Session s = std::move(created).value();
  EXPECT_TRUE(s.commits.empty());
  EXPECT_NE(s.message.find("corrupt"), std::string::npos) << s.message;
  // The working tree still shows and stages.
  ASSERT_EQ(s.changes.unstaged.size(), 1u);
  EXPECT_EQ(exercise(s), 1u);
}

TEST(Hostile, HugeMessageManyFilesDeepTreesAndOddEntries) {
  TestRepo repo;
  // A 1 MB message with a long first paragraph.
  std::string message(1 << 20, 'm');
  for (std::size_t i = 100; i < message.size(); i += 101) message[i] = '\n';
  message[202] = '\n';  // a blank line ends the subject paragraph after two lines
  repo.write("msg.txt", message);
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  repo.git({"commit", "-q", "-F", (repo.dir() / "msg.txt").string()});
  repo.remove("msg.txt");

  // 20,000 files in one commit.
  for (int i = 0; i < 20000; ++i) repo.write("many/d" + std::to_string(i % 50) + "/f" + std::to_string(i), "x\n");
  // 100 directories deep.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "d" + std::to_string(i) + "/";
  repo.write(deep + "bottom.txt", "deep\n");
  // A symbolic link and a submodule entry.
  fs::create_symlink("a.txt", repo.dir() / "link");
  repo.git({"add", "-A"});
  repo.git({"update-index", "--add", "--cacheinfo", "160000,0123456789abcdef0123456789abcdef01234567,sub"});
  repo.git({"commit", "-q", "-m", "big"});
  // Case-only rename.
  repo.git({"mv", "a.txt", "A.txt"});
  repo.git({"commit", "-q", "-m", "case"});

  Session s = open_session(repo.dir());
  ASSERT_EQ(s.commits.size(), 3u) << s.message;
  EXPECT_TRUE(s.commits[2].summary == std::string(100, 'm') + " " + std::string(100, 'm'))
      << "summary of " << s.commits[2].summary.size() << " bytes";

  s.select(Selection::commit(1));
  EXPECT_EQ(s.commit_files.size(), 20003u);  // files, the deep one, the link, the submodule
  EXPECT_GT(s.more_files, 0u);                // the line budget stops long before the end
  bool saw_link = false, saw_sub = false;
  for (const auto& f : s.commit_files) {
    if (f.path == "link") saw_link = !f.new_id.has_value();
    if (f.path == "sub") saw_sub = !f.new_id.has_value();
  }
  EXPECT_TRUE(saw_link);
  EXPECT_TRUE(saw_sub);
  // Every file has one line to show or counts as one (the link and the submodule show none), so
  // the first 2048 files pass the budget of 2047 lines.
  EXPECT_EQ(s.diffs.size(), 2048u);
  EXPECT_EQ(s.more_files, 20003u - 2048u);
  // The submodule entry has no folder in the work tree (one unstaged deletion), then every file
  // of the three commits: the rename, the big one's, the first commit's a.txt.
  ASSERT_EQ(s.changes.unstaged.size(), 1u);
  EXPECT_EQ(exercise(s), 1u + 1u + 20003u + 1u);
}

TEST(Hostile, NamesMessagesAndRefsThatAreNotUtf8) {
  TestRepo repo;
  const std::string bad_name = "caf\xE9.txt";
  repo.write(bad_name, "latin-1 name\n");
  repo.git({"add", "-A"});
  // git commit would re-encode a Latin-1 message; write the raw object so the bytes stay bad.
  const std::string tree = trimmed(repo.git({"write-tree"}));
  const std::string raw = "tree " + tree + "\nauthor Ren\xE9 <r@example.com> 1700000000 +0000\n" +
                          "committer Ren\xE9 <r@example.com> 1700000000 +0000\n\nmessage \xFF\xFE with bad bytes\n";
  const std::string id = trimmed(repo.git({"hash-object", "-t", "commit", "-w", "--stdin"}, raw));
  repo.git({"update-ref", "HEAD", id});
  repo.git({"branch", "br\xE9"});
  repo.write(bad_name, "changed\n");

  Session s = open_session(repo.dir());
  ASSERT_EQ(s.commits.size(), 1u) << s.message;
  EXPECT_TRUE(is_valid_utf8(s.commits[0].summary));
  EXPECT_EQ(s.commits[0].summary, "message \xEF\xBF\xBD\xEF\xBF\xBD with bad bytes");
  EXPECT_EQ(s.commits[0].author, "Ren\xEF\xBF\xBD");
  bool branch_seen = false;
  for (const auto& b : s.branches.locals) branch_seen |= b == "br\xEF\xBF\xBD";
  EXPECT_TRUE(branch_seen);
  ASSERT_EQ(s.changes.unstaged.size(), 1u);
  EXPECT_TRUE(is_valid_utf8(s.changes.unstaged[0].label));
  EXPECT_EQ(exercise(s), 2u);  // the changed file, and the commit's one file
  // Staging maps the shown name back to the file's bytes: that file is staged, nothing else.
  s.select(Selection::side(Side::Unstaged));
  s.stage(Side::Unstaged, 0);
  EXPECT_EQ(s.message, "staged caf\uFFFD.txt");
  EXPECT_EQ(repo.git({"status", "--porcelain=v1", "-z"}), std::string("M  ") + bad_name + '\0');
  const std::string blob = trimmed(repo.git({"hash-object", "--", bad_name}));
  EXPECT_EQ(repo.git({"ls-files", "-s", "-z"}), "100644 " + blob + " 0\t" + bad_name + '\0');

  // Switching to the branch whose name is not UTF-8 hands git the name's own bytes.
  s.switch_to("br\uFFFD");
  EXPECT_EQ(s.message, "on br\uFFFD");
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/br\xE9");
  EXPECT_EQ(s.branches.current, std::optional<std::string>("br\uFFFD"));
}

TEST(Hostile, WorkTreeWithSpacesAndNonLatinLetters) {
  testing::TempDir parent;
  const fs::path dir = parent.path() / "my repo Ünïcødé Ελληνικά 日本";
  fs::create_directories(dir);
  testing::pin_git_environment();
  ASSERT_EQ(testing::run_command({"git", "-C", dir.string(), "init", "-q"}).exit_code, 0);
  write_raw(dir / "a b.txt", "x\n");
  ASSERT_EQ(testing::run_command({"git", "-C", dir.string(), "add", "-A"}).exit_code, 0);
  ASSERT_EQ(testing::run_command({"git", "-C", dir.string(), "commit", "-q", "-m", "c"}).exit_code, 0);
  write_raw(dir / "a b.txt", "y\n");

  Session s = open_session(dir / ".");
  EXPECT_EQ(s.name(), "my repo Ünïcødé Ελληνικά 日本");
  ASSERT_EQ(s.commits.size(), 1u) << s.message;
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  s.apply_hunk(Side::Unstaged, *s.diffs[0].hunks[0].patch_text);
  EXPECT_EQ(s.message, "staged hunk");
  EXPECT_EQ(s.changes.staged.size(), 1u);
  EXPECT_EQ(exercise(s), 2u);  // the staged file, and the commit's one file
}

}  // namespace
}  // namespace varnel
