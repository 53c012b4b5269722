// Working-tree status, file patches and the whole-file commands, against real git.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/git.h"
#include "core/git2.h"
#include "core/text.h"
#include "core/worktree.h"
#include "tests/support/repo.h"

namespace varnel {

// Google Test finds PrintTo by argument-dependent lookup in the printed type's namespace, which is
// why these sit in varnel and not in the anonymous namespace; a failing comparison of Line values
// then prints the kind as its integer value and the text.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << static_cast<int>(l.kind) << " " << l.text << "}"; }
// Label, path and kind between bars, so two entries that differ only in label or only in path are
// told apart in a failure message.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.label << " | " << e.path << " | " << static_cast<int>(e.kind) << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestRepo;

// Expected wherever the code under test has replaced bytes that are not UTF-8 in a shown text,
// while paths and patch bytes keep the original bytes.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Builds git's -z form: every field is followed by one NUL, the last one included, so z({"a",
// "b"}) is "a\0b\0" and an empty list gives an empty string.
std::string z(std::initializer_list<std::string> fields) {
  std::string text;
  // `f + '\0'` appends the NUL as a char; a string literal "\0" would append nothing.
  for (const auto& f : fields) text += f + '\0';
  return text;
}

// Every file of the work tree (outside .git) with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by path relative to `dir`, so two snapshots of one tree compare equal exactly when the
  // same files hold the same bytes.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // The .git entry is neither descended into nor recorded; the one caller checks the index and
    // HEAD on their own.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Folders and special files add no entry; is_regular_file follows a link, so a link to a
    // regular file records its target's bytes under the link's name.
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), dir).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// Read in binary mode, so the index can be compared byte for byte before and after an operation.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets PATH for its own lifetime and puts the old value back on destruction; the tests point it at
// an empty folder so that no git can be found.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // old_ stays empty when PATH was unset, and then the destructor unsets PATH rather than
    // leaving an empty one behind.
    if (const char* old = std::getenv("PATH")) old_ = old;
    // The last argument, 1, overwrites a PATH that is already set.
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      setenv("PATH", old_->c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------------
// parse

struct ParseCase {
  // Tags a failing case in the message.
  const char* name;
  // Raw status bytes as git prints them with -z.
  std::string text;
  // Expected index-side entries, in the order parse returns them.
  std::vector<Entry> staged;
  std::vector<Entry> unstaged;
};

// In each record byte 0 is the index column, byte 1 the work-tree column, and the path starts at
// byte 3; "MM" and "AD" show that one record can give an entry on each side.
TEST(Parse, RecordsBecomeEntriesOnTheirSides) {
  using K = ChangeKind;
  // Entries read as {label, path, kind, fourth field (empty here), old path}. A rename takes the
  // next non-empty field as its old path, even one that looks like a record, and labels itself
  // "old → new"; a copy has the same label but is Added with no old path; T counts as Modified;
  // "!!" and fields under three bytes give nothing.
  const ParseCase cases[] = {
      {"empty", "", {}, {}},
      {"untracked", z({"?? new.txt"}), {}, {{"new.txt", "new.txt", K::Untracked, {}}}},
      {"untracked ignores Y", z({"?M x"}), {}, {{"x", "x", K::Untracked, {}}}},
      {"index only", z({"M  a.txt"}), {{"a.txt", "a.txt", K::Modified, {}}}, {}},
      {"work tree only", z({" M a.txt"}), {}, {{"a.txt", "a.txt", K::Modified, {}}}},
      {"both", z({"MM a.txt"}), {{"a.txt", "a.txt", K::Modified, {}}}, {{"a.txt", "a.txt", K::Modified, {}}}},
      {"rename", z({"R  new.txt", "old.txt"}), {{"old.txt → new.txt", "new.txt", K::Renamed, {}, "old.txt"}}, {}},
      {"rename then modified",
       z({"RM new.txt", "old.txt"}),
       {{"old.txt → new.txt", "new.txt", K::Renamed, {}, "old.txt"}},
       {{"old.txt → new.txt", "new.txt", K::Modified, {}}}},
      {"copy", z({"C  copy.txt", "orig.txt"}), {{"orig.txt → copy.txt", "copy.txt", K::Added, {}}}, {}},
      {"work-tree rename of an intent-to-add file",
       z({" R new.txt", "old.txt"}),
       {},
       {{"old.txt → new.txt", "new.txt", K::Renamed, {}, "old.txt"}}},
      {"work-tree copy", z({" C copy.txt", "orig.txt"}), {}, {{"orig.txt → copy.txt", "copy.txt", K::Added, {}}}},
      {"rename is the last field", z({"R  new.txt"}), {{"new.txt", "new.txt", K::Renamed, {}}}, {}},
      {"rename without its NUL", "R  new.txt", {{"new.txt", "new.txt", K::Renamed, {}}}, {}},
      {"rename skips empty fields to its old path",
       z({"R  n", "", "", "o"}),
       {{"o → n", "n", K::Renamed, {}, "o"}},
       {}},
      {"old path is never a record", z({"R  n", "?? o"}), {{"?? o → n", "n", K::Renamed, {}, "?? o"}}, {}},
      {"deleted", z({"D  gone.txt"}), {{"gone.txt", "gone.txt", K::Deleted, {}}}, {}},
      {"type change", z({" T link"}), {}, {{"link", "link", K::Modified, {}}}},
      {"ignored", z({"!! build"}), {}, {}},
      {"added then deleted", z({"AD x"}), {{"x", "x", K::Added, {}}}, {{"x", "x", K::Deleted, {}}}},
      {"short and empty fields", z({"", "M", "MM", "", " M a"}), {}, {{"a", "a", K::Modified, {}}}},
      {"empty path", z({"M  "}), {{"", "", K::Modified, {}}}, {}},
      {"third byte not examined", z({"M _a"}), {{"a", "a", K::Modified, {}}}, {}},
      {"replacement characters stay", z({"?? caf" + R}), {}, {{"caf" + R, "caf" + R, K::Untracked, {}}}},
      {"spaces and newlines in names", z({" M a b\nc"}), {}, {{"a b\nc", "a b\nc", K::Modified, {}}}},
  };
  // Every case parses on its own; the name tags whichever side differs.
  for (const auto& c : cases) {
    const Changes changes = worktree::parse(c.text);
    EXPECT_EQ(changes.staged, c.staged) << c.name;
    EXPECT_EQ(changes.unstaged, c.unstaged) << c.name;
  }
}

TEST(Parse, UnmergedPathsAreConflictsOnlyWithGitsWords) {
  // The seven letter pairs git uses for an unmerged path; each is listed once, under conflicts,
  // and never as staged or unstaged (staging or unstaging it would drop git's record of it).
  const Changes changes = worktree::parse(
      z({"UU uu", "AA aa", "DD dd", "AU au", "UA ua", "DU du", "UD ud", "AD added-then-deleted", "M  plain"}));
  // The conflicts come sorted by path bytes, not in input order; AD is not among the unmerged
  // pairs, so it splits into a staged Added and an unstaged Deleted like any other record.
  const std::vector<Entry> expected{
      {"aa", "aa", ChangeKind::Conflicted, "both added"},     {"au", "au", ChangeKind::Conflicted, "added by us"},
      {"dd", "dd", ChangeKind::Conflicted, "both deleted"},   {"du", "du", ChangeKind::Conflicted, "deleted by us"},
      {"ua", "ua", ChangeKind::Conflicted, "added by them"},  {"ud", "ud", ChangeKind::Conflicted, "deleted by them"},
      {"uu", "uu", ChangeKind::Conflicted, "both modified"},
  };
  EXPECT_EQ(changes.conflicts, expected);
  // of(Side::Conflicted) returns the same list as the conflicts field.
  EXPECT_EQ(changes.of(Side::Conflicted), expected);
  EXPECT_EQ(changes.staged, (std::vector<Entry>{{"added-then-deleted", "added-then-deleted", ChangeKind::Added, {}},
                                                {"plain", "plain", ChangeKind::Modified, {}}}));
  EXPECT_EQ(changes.unstaged,
            (std::vector<Entry>{{"added-then-deleted", "added-then-deleted", ChangeKind::Deleted, {}}}));
}

// Comparison is by raw bytes: 'B' (0x42) sorts before any lower-case letter, '.' (0x2E) before '/'
// (0x2F) so a.b and a.txt precede a/b, and a name whose first byte is above 0x7F goes after z.
TEST(Parse, SortsByBytesAndKeepsEqualPathsInOrder) {
  const Changes changes = worktree::parse(
      z({" M a/b", " M a.b", " M a.txt", " M B.txt", " D dup", " M dup", "?? \xC3\xA9", " M z", "M  b", "A  a"}));
  std::vector<std::string> paths;
  for (const auto& e : changes.unstaged) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a.b", "a.txt", "a/b", "dup", "dup", "z", "\xC3\xA9"}));
  // The two dup records keep their input order, D before M, so equal paths are sorted stably.
  EXPECT_EQ(changes.unstaged[4].kind, ChangeKind::Deleted);
  EXPECT_EQ(changes.unstaged[5].kind, ChangeKind::Modified);
  // The index side is sorted on its own: "b" came before "a" in the input.
  ASSERT_EQ(changes.staged.size(), 2u);
  EXPECT_EQ(changes.staged[0].path, "a");
  EXPECT_EQ(changes.staged[1].path, "b");
  // A prefix sorts first.
  const Changes prefix = worktree::parse(z({"?? ab", "?? a"}));
  // "a" is a prefix of "ab" and sorts before it.
  EXPECT_EQ(prefix.unstaged[0].path, "a");
}

// ---------------------------------------------------------------------------------------------
// raw_status and workdir_of

TEST(RawStatus, IsGitsOutputUnchangedWithAndWithoutLimit) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}, {"old.txt", "old\n"}, {"moved.txt", "m\n"}});
  repo.write("a.txt", "a2\n");
  repo.write("dir/b.txt", "b2\n");
  repo.git({"add", "dir/b.txt"});
  repo.git({"mv", "old.txt", "new.txt"});
  repo.write("untracked.txt", "u\n");
  // A name that begins with a dash, used below as a limit that must reach git as a path and not as
  // an option.
  repo.write("-dash", "d\n");
  // Moved in the work tree, the new name added with -N: git prints a work-tree rename " R".
  fs::rename(repo.dir() / "moved.txt", repo.dir() / "moved2.txt");
  repo.git({"add", "-N", "moved2.txt"});
  // A limit is a file name, never a pattern: "file[1].txt" must not match file1.txt.
  repo.write("file1.txt", "1\n");
  repo.write("file[1].txt", "1\n");

  // An untracked folder two levels deep.
  repo.write("newdir/one", "1\n");
  repo.write("newdir/deeper/two", "2\n");
  // Untracked folders are listed file by file, as -uall lists them.
  const auto by_hand = repo.git({"status", "--porcelain=v1", "-z", "-uall"});
  // An empty limit lists the whole work tree, and the bytes must equal git's own -z output.
  auto text = worktree::raw_status(repo.dir(), {});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, by_hand);

  // In the hand-run command the limits follow "--"; raw_status must print exactly the same.
  auto limited = worktree::raw_status(repo.dir(), {"dir", "-dash"});
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, repo.git({"status", "--porcelain=v1", "-z", "-uall", "--", "dir", "-dash"}));
  auto literal = worktree::raw_status(repo.dir(), {"file[1].txt"});
  ASSERT_TRUE(literal);
  // Only the bracketed name comes back, as one NUL-terminated record.
  EXPECT_EQ(*literal, z({"?? file[1].txt"}));

  // Parsing sorts by path bytes: "-dash" (0x2D) first, and "file1.txt" before "file[1].txt" since
  // '1' is 0x31 and '[' is 0x5B.
  const Changes changes = worktree::parse(*text);
  using K = ChangeKind;
  EXPECT_EQ(changes.staged, (std::vector<Entry>{{"dir/b.txt", "dir/b.txt", K::Modified, {}},
                                                {"old.txt → new.txt", "new.txt", K::Renamed, {}, "old.txt"}}));
  EXPECT_EQ(changes.unstaged, (std::vector<Entry>{{"-dash", "-dash", K::Untracked, {}},
                                                  {"a.txt", "a.txt", K::Modified, {}},
                                                  {"file1.txt", "file1.txt", K::Untracked, {}},
                                                  {"file[1].txt", "file[1].txt", K::Untracked, {}},
                                                  {"moved.txt → moved2.txt", "moved2.txt", K::Renamed, {}, "moved.txt"},
                                                  {"newdir/deeper/two", "newdir/deeper/two", K::Untracked, {}},
                                                  {"newdir/one", "newdir/one", K::Untracked, {}},
                                                  {"untracked.txt", "untracked.txt", K::Untracked, {}}}));

  // The poll's variant lists the same.
  auto polled = worktree::raw_status(repo.dir(), {}, /*optional_locks=*/false);
  // The variant without optional locks lists the same bytes as the locking status.
  ASSERT_TRUE(polled);
  EXPECT_EQ(*polled, by_hand);
}

TEST(RawStatus, PollWithoutOptionalLocksNeverRewritesTheIndex) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  // Same content, new times: the index's stat data is stale and a locking status refreshes it.
  const auto stale = fs::last_write_time(repo.dir() / "a.txt") + std::chrono::hours(1);
  fs::last_write_time(repo.dir() / "a.txt", stale);
  const fs::path index = repo.dir() / ".git" / "index";
  // The index bytes before any status run, to compare against.
  const std::string before = file_bytes(index);

  // Without optional locks the stale stat data is left alone and the index file is unchanged. This
  // run must come first: after a refreshing run nothing stale would be left to leave alone.
  ASSERT_TRUE(worktree::raw_status(repo.dir(), {}, /*optional_locks=*/false));
  EXPECT_EQ(file_bytes(index), before);
  ASSERT_TRUE(worktree::raw_status(repo.dir(), {}, /*optional_locks=*/true));
  EXPECT_NE(file_bytes(index), before) << "a user-requested status refreshes git's stat cache";
}

TEST(RawStatus, OutsideAWorkTreeIsGitsMessage) {
  TempDir plain;
  auto text = worktree::raw_status(plain.path(), {});
  ASSERT_FALSE(text);
  auto by_hand = testing::run_command({"git", "-C", plain.path().string(), "status", "--porcelain=v1", "-z"});
  // The error text is git's standard error with surrounding whitespace trimmed, compared with the
  // same command run by hand.
  EXPECT_EQ(text.error().text(), std::string(trim(by_hand.err)));
  EXPECT_EQ(text.error().text(), "fatal: not a git repository (or any of the parent directories): .git");
}

TEST(WorkdirOf, WorkTreeOrNothingForBare) {
  // The git2 layer is initialised before discover opens a repository.
  git2::init();
  TestRepo repo;
  // Discovering from "dir/." still yields a work tree equivalent to the folder.
  auto opened = git2::discover(repo.dir() / ".");
  ASSERT_TRUE(opened);
  auto dir = worktree::workdir_of(opened->get());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::equivalent(*dir, repo.dir()));
  // No trailing '/' is left on the returned path.
  EXPECT_NE(dir->string().back(), '/');

  TestRepo bare(/*bare=*/true);
  auto opened_bare = git2::discover(bare.dir());
  ASSERT_TRUE(opened_bare);
  // A bare repository has no work tree, so workdir_of gives nothing.
  EXPECT_FALSE(worktree::workdir_of(opened_bare->get()));
}

// ---------------------------------------------------------------------------------------------
// split_hunks

TEST(SplitHunks, CutsAtHunkHeadersAndRepeatsTheFileHeader) {
  // A file header with mode lines and an index line; it must reappear in front of every hunk's
  // patch.
  const std::string header =
      "diff --git a/f b/f\n"
      "old mode 100644\n"
      "new mode 100755\n"
      "index 1111111..2222222\n"
      "--- a/f\n"
      "+++ b/f\n";
  // The header text ends in spaces, "-old  " and "+new\t" end in whitespace, and " same" ends with
  // CR LF.
  const std::string first = "@@ -1,2 +1,2 @@ fn main()  \n-old  \n+new\t\n same\r\n";
  // A hunk ending in git's no-newline marker, with no line feed after it.
  const std::string second = "@@ -9 +9 @@\n-x\n+y\n\\ No newline at end of file";
  const auto hunks = worktree::split_hunks(header + first + second);
  ASSERT_EQ(hunks.size(), 2u);
  // The header drops its trailing spaces.
  EXPECT_EQ(hunks[0].header, "@@ -1,2 +1,2 @@ fn main()");
  // The file header followed by this hunk's bytes unchanged, so each hunk can be applied by
  // itself.
  EXPECT_EQ(hunks[0].patch_text, header + first);
  // Trailing whitespace is kept in the third Line field apart from the text, while the CR of
  // "same\r" is in neither.
  EXPECT_EQ(hunks[0].lines, (std::vector<Line>{{LineKind::Removed, "old", "  "}, {LineKind::Added, "new", "\t"},
                                               {LineKind::Context, "same", ""}}));
  EXPECT_EQ(hunks[1].header, "@@ -9 +9 @@");
  EXPECT_EQ(hunks[1].patch_text, header + second);
  EXPECT_EQ(hunks[1].lines, (std::vector<Line>{{LineKind::Removed, "x"}, {LineKind::Added, "y"},
                                               {LineKind::NoNewline, " No newline at end of file"}}));
}

TEST(SplitHunks, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> headers;
  };
  // No header means no hunk, so an empty or binary-only diff yields an empty list; the "@@@"
  // header of a combined diff counts, a single "@" does not.
  const Case cases[] = {
      {"empty", "", {}},
      {"no hunks", "diff --git a/b b/b\nBinary files a/b and b/b differ\n", {}},
      {"combined diff of a conflict", "diff --cc f\n@@@ -1,1 -1,1 +1,5 @@@\n++<<<<<<< ours\n", {"@@@ -1,1 -1,1 +1,5 @@@"}},
      {"single @ is not a header", "@ x\n@@\n", {"@@"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    for (const auto& h : worktree::split_hunks(c.text)) headers.push_back(h.header);
    EXPECT_EQ(headers, c.headers) << c.name;
  }
  // Blank lines inside a hunk are context; invalid bytes are replaced in the texts only.
  const std::string raw = "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n\n-caf\xE9\n+caf\xC3\xA9\n";
  const auto hunks = worktree::split_hunks(raw);
  ASSERT_EQ(hunks.size(), 1u);
  // The blank line is context with empty text, and byte 0xE9 shows as U+FFFD in the Line text
  // only.
  EXPECT_EQ(hunks[0].lines, (std::vector<Line>{{LineKind::Context, ""}, {LineKind::Removed, "caf" + R},
                                               {LineKind::Added, "caf\xC3\xA9"}}));
  EXPECT_EQ(hunks[0].patch_text, raw) << "the patch keeps git's bytes";
}

// ---------------------------------------------------------------------------------------------
// patch

Entry entry_for(const std::string& path, ChangeKind kind) { return Entry{path, path, kind, {}}; }

// An untracked file becomes one hunk of added lines from "@@ -0,0 +1,3 @@", and it carries no
// patch text to apply.
TEST(Patch, UntrackedFiles) {
  TestRepo repo;
  repo.write("three.txt", "one\ntwo\nthree\n");
  auto hunks = worktree::patch(repo.dir(), entry_for("three.txt", ChangeKind::Untracked), Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 1u);
  EXPECT_EQ((*hunks)[0].header, "@@ -0,0 +1,3 @@");
  EXPECT_EQ((*hunks)[0].lines, (std::vector<Line>{{LineKind::Added, "one"}, {LineKind::Added, "two"},
                                                  {LineKind::Added, "three"}}));
  EXPECT_FALSE((*hunks)[0].patch_text);

  // What git decides from the first 8000 bytes is text: a zero byte past them is just a byte.
  std::string late_zero;
  // 2000 lines of 5 bytes are 10,000 bytes, so the zero byte lies past the first 8000; the hunk
  // counts 2001 lines, the last being the zero byte and its newline.
  for (int i = 0; i < 2000; ++i) late_zero += "line\n";
  repo.write("late-zero.txt", late_zero + '\0' + "\n");
  auto text = worktree::patch(repo.dir(), entry_for("late-zero.txt", ChangeKind::Untracked), Side::Unstaged);
  ASSERT_TRUE(text) << text.error().text();
  ASSERT_EQ(text->size(), 1u);
  EXPECT_EQ((*text)[0].header, "@@ -0,0 +1,2001 @@");

  // A symbolic link is its text, as git shows it, never the file it points to (here a binary
  // one, and a named pipe that would block whoever opened it).
  repo.write("blob.bin", std::string(100, 'a') + '\0' + "tail");
  ASSERT_EQ(::mkfifo((repo.dir() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("blob.bin", repo.dir() / "to-blob");
  fs::create_symlink("pipe", repo.dir() / "to-pipe");
  // "to-blob".substr(3) is "blob", so that link must show its target text "blob.bin"; "to-pipe"
  // must show "pipe".
  for (const std::string link : {"to-blob", "to-pipe"}) {
    auto shown = worktree::patch(repo.dir(), entry_for(link, ChangeKind::Untracked), Side::Unstaged);
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(shown->size(), 1u) << link;
    // One added line, the link's target text.
    EXPECT_EQ((*shown)[0].header, "@@ -0,0 +1 @@") << link;
    ASSERT_FALSE((*shown)[0].lines.empty()) << link;
    EXPECT_EQ((*shown)[0].lines[0], (Line{LineKind::Added, link.substr(3) == "blob" ? "blob.bin" : "pipe"})) << link;
  }

  // Decided without running git at all: binary content, special files that are never opened,
  // and a text file too large to pass whole through memory.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (repo.dir() / "sock").string();
  // sun_path is a fixed-size array, so the path and its NUL must fit before strcpy.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  {
    // The scope closes the stream so every byte is on disk before patch reads the file.
    std::ofstream big(repo.dir() / "big.txt", std::ios::binary);
    const std::string line(99, 'x');
    // Each line is 99 'x' plus a newline, 100 bytes.
    for (int i = 0; i < 90000; ++i) big << line << '\n';  // 9,000,000 bytes of text
  }
  TempDir no_git;
  // From here on git cannot be found on PATH, so each result below must come from the code's own
  // checks; the scope lasts to the end of the test.
  ScopedPath path(no_git.path().string());
  const std::pair<const char*, const char*> without_git[] = {
      {"blob.bin", "binary file"},
      {"pipe", "named pipe, not read"},
      {"sock", "socket, not read"},
      {"big.txt", "large file of 9000000 bytes, not shown"},
  };
  // Each gives a single hunk whose header says why nothing is shown: no lines and no patch text.
  for (const auto& [name, header] : without_git) {
    auto shown = worktree::patch(repo.dir(), entry_for(name, ChangeKind::Untracked), Side::Unstaged);
    ASSERT_TRUE(shown) << name << ": " << shown.error().text();
    EXPECT_EQ(*shown, (std::vector<Hunk>{Hunk{header, {}, std::nullopt}})) << name;
  }
}

// An untracked folder entry with its trailing slash: the call succeeds with no hunks rather than
// failing.
TEST(Patch, UntrackedThatCannotBeReadStillAsksGit) {
  TestRepo repo;
  repo.write("dir/inner.txt", "x\n");
  // An untracked folder is listed as "dir/": git prints nothing comparable for it.
  auto hunks = worktree::patch(repo.dir(), entry_for("dir/", ChangeKind::Untracked), Side::Unstaged);
  ASSERT_TRUE(hunks);
  EXPECT_TRUE(hunks->empty());
}

TEST(Patch, TrackedFilesOnBothSides) {
  TestRepo repo;
  std::string base;
  for (int i = 1; i <= 20; ++i) base += "line " + std::to_string(i) + "\n";
  repo.commit_files("base", {{"f.txt", base}, {"bin", std::string("\0\1\2", 3)}, {"mode.sh", "echo\n"}});

  std::string changed = base;
  changed.replace(changed.find("line 2\n"), 7, "line two  \n");
  changed.replace(changed.find("line 18\n"), 8, "line eighteen\n");
  repo.write("f.txt", changed);
  auto hunks = worktree::patch(repo.dir(), entry_for("f.txt", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 2u);
  const std::string diff = repo.git({"diff", "--", "f.txt"});
  // Everything before the first "@@" is the file header both hunks share.
  const std::string file_header = diff.substr(0, diff.find("@@"));
  EXPECT_EQ(file_header.rfind("diff --git a/f.txt b/f.txt\nindex ", 0), 0u);
  for (const auto& h : *hunks) {
    ASSERT_TRUE(h.patch_text);
    EXPECT_EQ(h.patch_text->rfind(file_header + h.header, 0), 0u);
    // One "@@ ... @@" pair is four '@'; no line of this file holds an '@'.
    EXPECT_EQ(std::count(h.patch_text->begin(), h.patch_text->end(), '@'), 4) << "one hunk each";
  }
  // The shared header once, then each patch without its copy of the header, rebuilds git's diff
  // exactly.
  EXPECT_EQ(file_header + (*hunks)[0].patch_text->substr(file_header.size()) +
                (*hunks)[1].patch_text->substr(file_header.size()),
            diff)
      << "together the hunks are git's diff, byte for byte";
  // Trailing spaces stay in the patch; the line keeps them apart from its text, for the view to mark.
  EXPECT_NE((*hunks)[0].patch_text->find("+line two  \n"), std::string::npos);
  EXPECT_EQ((*hunks)[0].lines[2], (Line{LineKind::Added, "line two", "  "}));

  // Staged side: HEAD against the index.
  EXPECT_TRUE(worktree::patch(repo.dir(), entry_for("f.txt", ChangeKind::Modified), Side::Staged)->empty());
  repo.git({"add", "f.txt"});
  auto staged = worktree::patch(repo.dir(), entry_for("f.txt", ChangeKind::Modified), Side::Staged);
  ASSERT_TRUE(staged);
  // After the add, HEAD against the index shows the same hunks, patch texts included, as the index
  // against the work tree did.
  EXPECT_EQ(*staged, *hunks);

  // A binary file says so (never "no textual change"); a mode-only change is git's mode line.
  repo.write("bin", std::string("\0\1\3", 3));
  // Only the owner's execute bit changes: a mode change without content.
  fs::permissions(repo.dir() / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  auto binary = worktree::patch(repo.dir(), entry_for("bin", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, (std::vector<Hunk>{Hunk{"binary file", {}, std::nullopt}}));
  auto none = worktree::patch(repo.dir(), entry_for("mode.sh", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  // git's old and new mode lines joined into one header.
  EXPECT_EQ((*none)[0].header, "old mode 100644, new mode 100755");
}

TEST(Patch, MissingFinalNewlineIsPartOfThePatch) {
  TestRepo repo;
  // Neither version ends in a newline.
  repo.commit_files("base", {{"f", "a\nb"}});
  repo.write("f", "a\nc");
  auto hunks = worktree::patch(repo.dir(), entry_for("f", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(hunks);
  ASSERT_EQ(hunks->size(), 1u);
  EXPECT_EQ((*hunks)[0].lines,
            (std::vector<Line>{{LineKind::Context, "a"},
                               {LineKind::Removed, "b"},
                               {LineKind::NoNewline, " No newline at end of file"},
                               {LineKind::Added, "c"},
                               {LineKind::NoNewline, " No newline at end of file"}}));
  // In the patch the marker keeps the line feed git prints after it.
  EXPECT_TRUE((*hunks)[0].patch_text->ends_with("+c\n\\ No newline at end of file\n"));
}

// A file replaced by a symbolic link: git prints a deletion and a creation for the one path.
TEST(Patch, TypeChangeGivesEachSectionItsOwnHeader) {
  TestRepo repo;
  repo.commit_files("base", {{"link", "content\n"}});
  repo.remove("link");
  fs::create_symlink("target", repo.dir() / "link");
  auto hunks = worktree::patch(repo.dir(), entry_for("link", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 2u);
  // The first section removes the file's text.
  EXPECT_EQ((*hunks)[0].lines, (std::vector<Line>{{LineKind::Removed, "content"}}));
  // The link's target text has no newline, hence its marker.
  EXPECT_EQ((*hunks)[1].lines, (std::vector<Line>{{LineKind::Added, "target"},
                                                  {LineKind::NoNewline, " No newline at end of file"}}));
  const std::string diff = repo.git({"diff", "--", "link"});
  // Searching from offset 1 skips the opening "diff --git" and finds the second section.
  const std::size_t second = diff.find("diff --git", 1);
  EXPECT_EQ(*(*hunks)[0].patch_text, diff.substr(0, second));
  EXPECT_EQ(*(*hunks)[1].patch_text, diff.substr(second));

  // The creation cannot go first (the file is still in the index); in order, both give git add.
  auto early = worktree::apply_hunk(repo.dir(), *(*hunks)[1].patch_text, Side::Unstaged);
  // Creating the link while the old file is still in the index fails with git apply's message.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "error: link: already exists in index");
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*hunks)[0].patch_text, Side::Unstaged));
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*hunks)[1].patch_text, Side::Unstaged));
  // Mode 120000 is git's mode for a symbolic link; its blob is the bare text "target", whose id is
  // the first 40 characters of hash-object's output.
  EXPECT_EQ(repo.git({"ls-files", "--stage", "--", "link"}),
            "120000 " + repo.git({"hash-object", "--stdin"}, "target").substr(0, 40) + " 0\tlink\n");
}

TEST(Patch, ConfigurationCannotBendThePatch) {
  TestRepo repo;
  repo.commit_files("base", {{"dir/x.txt", "one\n"}, {"x.txt", "top\n"}});
  // These settings would drop the a/ and b/ prefixes, colour the diff, or hand it to an outside
  // program; none may reach the patch.
  repo.git({"config", "diff.noprefix", "true"});
  repo.git({"config", "color.ui", "always"});
  repo.git({"config", "diff.external", "false"});
  repo.write("dir/x.txt", "two\n");
  auto hunks = worktree::patch(repo.dir(), entry_for("dir/x.txt", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 1u);
  EXPECT_EQ((*hunks)[0].patch_text->rfind("diff --git a/dir/x.txt b/dir/x.txt\n", 0), 0u);
  // Without the prefixes git apply would strip "dir/" and patch the top-level x.txt instead.
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*hunks)[0].patch_text, Side::Unstaged));
  // Only dir/x.txt took the change; the top-level x.txt keeps its committed text.
  EXPECT_EQ(repo.git({"show", ":dir/x.txt"}), "two\n");
  EXPECT_EQ(repo.git({"show", ":x.txt"}), "top\n");

  // A textconv driver turns the diff into a view of another text, which no patch can apply to
  // the real content: both sides' diffs show the bytes.
  repo.write(".gitattributes", "*.up diff=upper\n");
  // With this driver "two" and "TWO" would both read "TWO", and the first hunk would vanish.
  repo.git({"config", "diff.upper.textconv", "tr a-z A-Z <"});
  const std::string middle = "3\n4\n5\n6\n7\n8\n9\n10\n";
  const std::string committed = "one\ntwo\n" + middle + "eleven\n";
  repo.commit_files("shout", {{"f.up", committed}});
  repo.write("f.up", "one\nTWO\n" + middle + "11\n");
  auto up = worktree::patch(repo.dir(), entry_for("f.up", ChangeKind::Modified), Side::Unstaged);
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_EQ(up->size(), 2u);
  // The removed line is the committed lowercase "two": bytes were compared, not converted text.
  EXPECT_EQ((*up)[0].lines[1], (Line{LineKind::Removed, "two"}));
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*up)[0].patch_text, Side::Unstaged));
  // Only the first hunk reached the index: TWO is staged, eleven is still there.
  EXPECT_EQ(repo.git({"show", ":f.up"}), "one\nTWO\n" + middle + "eleven\n");
  auto staged = worktree::patch(repo.dir(), entry_for("f.up", ChangeKind::Modified), Side::Staged);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].lines[1], (Line{LineKind::Removed, "two"}));
  // Applying a staged hunk reverses it in the index, bringing back the committed content.
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*staged)[0].patch_text, Side::Staged));
  EXPECT_EQ(repo.git({"show", ":f.up"}), committed);
}

// Nothing the repository configures runs on its own: a new untracked file with a textconv driver
// is shown as its bytes, and the driver (which would leave a trace) never runs.
TEST(Patch, UntrackedFilesNeverRunATextconvDriver) {
  TestRepo repo;
  // The driver touches this file whenever it runs; it sits inside .git, out of the work tree's
  // status.
  const auto trace = repo.dir() / ".git" / "textconv-ran";
  repo.write(".gitattributes", "*.tr diff=trace\n");
  // The path is quoted so the shell keeps it as one word.
  repo.git({"config", "diff.trace.textconv", "touch '" + trace.string() + "'; tr a-z A-Z <"});
  repo.commit_files("base", {{"keep.txt", "k\n"}});
  repo.write("new.tr", "quiet\n");
  // The driver works: git diff with textconv leaves the trace.
  repo.try_git({"diff", "--no-index", "--textconv", "--", "/dev/null", "new.tr"});
  ASSERT_TRUE(fs::exists(trace)) << "the driver is set up";
  // Removed so that only the call below could create it again.
  fs::remove(trace);

  auto hunks = worktree::patch(repo.dir(), entry_for("new.tr", ChangeKind::Untracked), Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 1u);
  // Lowercase: the file's own bytes, not the driver's uppercase output.
  EXPECT_EQ((*hunks)[0].lines.at(0), (Line{LineKind::Added, "quiet"}));
  EXPECT_FALSE(fs::exists(trace)) << "the textconv driver ran";
}

TEST(Patch, ErrorsAreGitsMessage) {
  TestRepo repo;
  repo.commit_files("base", {{"f", "x\n"}});
  for (auto side : {Side::Staged, Side::Unstaged}) {
    // A path outside the repository, tried on both sides.
    auto hunks = worktree::patch(repo.dir(), entry_for("../outside", ChangeKind::Modified), side);
    ASSERT_FALSE(hunks);
    const std::string& text = hunks.error().text();
    // rfind(..., 0) == 0 tests for a prefix: the text starts with git's fatal message.
    EXPECT_EQ(text.rfind("fatal: ../outside: '../outside' is outside repository at '", 0), 0u) << text;
    EXPECT_EQ(text, std::string(trim(text))) << "trimmed";
  }
}

// ---------------------------------------------------------------------------------------------
// stage_file, unstage_file, commit

TEST(WholeFile, StageUnstageAndCommit) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"gone.txt", "g\n"}});
  repo.write("a.txt", "a2\n");
  repo.remove("gone.txt");
  repo.write("new.txt", "n\n");

  // A modified, a deleted and a new file each go into the index by path.
  for (const char* path : {"a.txt", "gone.txt", "new.txt"}) ASSERT_TRUE(worktree::stage_file(repo.dir(), path)) << path;
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), "M  a.txt\nD  gone.txt\nA  new.txt\n");
  // Unstaging returns all three to the work-tree column, the new file to untracked.
  for (const char* path : {"a.txt", "gone.txt", "new.txt"}) ASSERT_TRUE(worktree::unstage_file(repo.dir(), path)) << path;
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M a.txt\n D gone.txt\n?? new.txt\n");

  auto missing = worktree::stage_file(repo.dir(), "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fatal: pathspec 'nope.txt' did not match any files");

  // Nothing staged: git explains on standard output only, in a listing whose last line says
  // what went wrong, and that line is what the user sees.
  auto nothing = worktree::commit(repo.dir(), "msg");
  ASSERT_FALSE(nothing);
  // The same commit run by hand; its trimmed standard output ends in the line the user is shown.
  auto by_hand = repo.try_git({"commit", "-m", "msg"});
  const std::string out(trim(by_hand.out));
  // rfind('\n') + 1 is the start of the last line; with no newline at all npos + 1 wraps to 0 and
  // the whole output is taken.
  EXPECT_EQ(nothing.error().text(), out.substr(out.rfind('\n') + 1));
  EXPECT_EQ(nothing.error().text(), "no changes added to commit (use \"git add\" and/or \"git commit -a\")");

  // Something is staged now, so only the empty message can make the next commit fail.
  ASSERT_TRUE(worktree::stage_file(repo.dir(), "a.txt"));
  auto empty = worktree::commit(repo.dir(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Aborting commit due to empty commit message.");

  // Starts like an option and holds a shell substitution; it must be stored as written and run
  // nothing.
  const std::string message = "-m is not an option here\n\nbody $(touch pwned)";
  auto done = worktree::commit(repo.dir(), message);
  ASSERT_TRUE(done) << done.error().text();
  // The first line of git's output names the branch, the short id and the subject.
  EXPECT_EQ(done->substr(0, done->find('\n')),
            "[main " + repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7) + "] -m is not an option here");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), message + "\n\n");
  EXPECT_FALSE(fs::exists(repo.dir() / "pwned"));
}

// Names that look like options, shell or pathspec patterns reach git as themselves and never
// touch another file.
TEST(WholeFile, HostileNamesRoundTrip) {
  const std::vector<std::string> names{
      "-n",        "--force",       "with space.txt", "quote\"s'.txt", "$(touch pwned).txt", "semi;colon.txt",
      "new\nline", "日本語.txt",    "[ab].txt",       "*",             ":(exclude)a.txt",    "back\\slash",
      "tab\there", "\xD0\xBA\xD0\xB8\xD1\x80.txt"};
  TestRepo repo;
  repo.commit_files("bystanders", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  // Its unstaged change must survive every stage and unstage below.
  repo.write("a.txt", "a changed\n");  // a bystander with its own unstaged change
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // name refers into the vector, so &name - names.data() is its index and each file gets its own
    // content.
    const std::string content = "content of file " + std::to_string(&name - names.data());
    repo.write(name, content + "\n");
    auto changes = worktree::parse(*worktree::raw_status(repo.dir(), {}));
    // Found by exact path in the parsed status.
    auto it = std::find_if(changes.unstaged.begin(), changes.unstaged.end(), [&](const Entry& e) { return e.path == name; });
    ASSERT_NE(it, changes.unstaged.end());
    EXPECT_EQ(it->kind, ChangeKind::Untracked);
    auto untracked = worktree::patch(repo.dir(), *it, Side::Unstaged);
    ASSERT_TRUE(untracked) << untracked.error().text();
    ASSERT_EQ(untracked->size(), 1u);
    EXPECT_EQ((*untracked)[0].lines, (std::vector<Line>{{LineKind::Added, content}}));

    ASSERT_TRUE(worktree::stage_file(repo.dir(), name));
    // Exactly this one path is staged; -z ends it with a NUL.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", "-z"}), name + '\0') << "only this file is staged";
    auto staged = worktree::patch(repo.dir(), Entry{name, name, ChangeKind::Added, {}}, Side::Staged);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(staged->size(), 1u);
    // The staged new file shows the same added lines it had while untracked.
    EXPECT_EQ((*staged)[0].lines, (*untracked)[0].lines);

    // Unstage the whole hunk, then the whole file.
    ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*staged)[0].patch_text, Side::Staged));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", "-z"}), "");
    ASSERT_TRUE(worktree::stage_file(repo.dir(), name));
    ASSERT_TRUE(worktree::unstage_file(repo.dir(), name));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", "-z"}), "");

    // Tracked and modified: a hunk staged through its own patch.
    repo.git({"--literal-pathspecs", "add", "--", name});
    repo.git({"--literal-pathspecs", "commit", "--quiet", "-m", "add", "--", name});
    repo.write(name, "changed " + content + "\n");
    auto modified = worktree::patch(repo.dir(), Entry{name, name, ChangeKind::Modified, {}}, Side::Unstaged);
    ASSERT_TRUE(modified) << modified.error().text();
    ASSERT_EQ(modified->size(), 1u);
    // Staging the modified file's one hunk puts its new content in the index.
    ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*modified)[0].patch_text, Side::Unstaged));
    EXPECT_EQ(repo.git({"show", ":" + name}), "changed " + content + "\n");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", "-z"}), name + '\0');
    // Committed so the next name starts with nothing staged.
    repo.git({"commit", "--quiet", "-m", "change"});
  }
  // The bystander's index entry still holds its committed text.
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "a\n") << "the bystander's change was never staged";
  EXPECT_EQ(repo.read("a.txt"), "a changed\n");
  EXPECT_FALSE(fs::exists(repo.dir() / "pwned"));
}

// A name that is not UTF-8 shows U+FFFD in the status, yet every command acts on that file, and
// only on it. When two files decode to the same text, nothing is guessed.
TEST(WholeFile, NamesThatAreNotUtf8) {
  TestRepo repo;
  // A name with a byte that is not UTF-8.
  const std::string latin = "caf\xE9.txt";
  // That name as shown once the byte is replaced; a file with exactly this name is committed too.
  const std::string shown = "caf" + R + ".txt";
  repo.commit_files("base", {{shown, "a real U+FFFD name\n"}, {latin, "one\n"}});
  // Only the file with the raw byte changes, so the status has a single entry.
  repo.write(latin, "two\n");

  auto changes = worktree::parse(*worktree::raw_status(repo.dir(), {}));
  ASSERT_EQ(changes.unstaged.size(), 1u);
  const Entry entry = changes.unstaged[0];
  EXPECT_EQ(entry, (Entry{shown, shown, ChangeKind::Modified, {}}));

  auto hunks = worktree::patch(repo.dir(), entry, Side::Unstaged);
  ASSERT_TRUE(hunks) << hunks.error().text();
  ASSERT_EQ(hunks->size(), 1u);
  EXPECT_EQ((*hunks)[0].lines, (std::vector<Line>{{LineKind::Removed, "one"}, {LineKind::Added, "two"}}));
  ASSERT_TRUE(worktree::apply_hunk(repo.dir(), *(*hunks)[0].patch_text, Side::Unstaged));
  // The hunk reached the real file's index entry, not its look-alike.
  EXPECT_EQ(repo.git({"show", ":" + latin}), "two\n");
  ASSERT_TRUE(worktree::unstage_file(repo.dir(), entry.path));
  // Given the shown path, unstage_file restores the real file's committed content.
  EXPECT_EQ(repo.git({"show", ":" + latin}), "one\n");
  ASSERT_TRUE(worktree::stage_file(repo.dir(), entry.path));
  EXPECT_EQ(repo.git({"show", ":" + latin}), "two\n");
  EXPECT_EQ(repo.git({"show", ":" + shown}), "a real U+FFFD name\n") << "the look-alike is untouched";
  repo.git({"commit", "--quiet", "-m", "two"});

  // Now two changed files decode to the same name: refuse, touch neither.
  repo.write(latin, "three\n");
  // Now both real names match the shown path.
  repo.write(shown, "changed too\n");
  // Saved to show that the refusals below leave the index untouched.
  const std::string index_before = file_bytes(repo.dir() / ".git" / "index");
  for (auto side : {Side::Unstaged, Side::Staged}) {
    auto ambiguous = worktree::patch(repo.dir(), entry, side);
    ASSERT_FALSE(ambiguous);
    // On both sides patch refuses with a message about more than one file.
    EXPECT_NE(ambiguous.error().text().find("more than one file"), std::string::npos);
  }
  EXPECT_FALSE(worktree::stage_file(repo.dir(), entry.path));
  EXPECT_FALSE(worktree::unstage_file(repo.dir(), entry.path));
  EXPECT_EQ(file_bytes(repo.dir() / ".git" / "index"), index_before);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");

  // An untracked one is read and shown from its real name.
  const std::string other = "na\xEFve.txt";
  repo.write(other, "x\n");
  // An untracked name that is not UTF-8, given only as its decoded text; patch still finds and
  // reads the real file.
  auto untracked = worktree::patch(repo.dir(), Entry{decode_utf8(other), decode_utf8(other), ChangeKind::Untracked, {}},
                                   Side::Unstaged);
  ASSERT_TRUE(untracked) << untracked.error().text();
  ASSERT_EQ(untracked->size(), 1u);
  EXPECT_EQ((*untracked)[0].lines, (std::vector<Line>{{LineKind::Added, "x"}}));
}

TEST(WholeFile, WithoutGitEveryOperationFailsAndNothingChanges) {
  TestRepo repo;
  repo.commit_files("base", {{"f.txt", "a\n"}, {"s.txt", "s\n"}});
  repo.write("f.txt", "b\n");
  repo.write("s.txt", "s2\n");
  repo.git({"add", "s.txt"});
  repo.write("u.txt", "u\n");
  // Taken while git is still on PATH, so a real patch text is there to apply below.
  const auto hunks = *worktree::patch(repo.dir(), entry_for("f.txt", ChangeKind::Modified), Side::Unstaged);
  const std::string index_before = file_bytes(repo.dir() / ".git" / "index");
  const std::string head_before = repo.head();
  // Every work-tree file, to check that none changed either.
  const auto files_before = snapshot(repo.dir());

  TempDir no_git;
  {
    // PATH comes back at the closing brace, before the checks below run git again.
    ScopedPath path(no_git.path().string());
    // Each failed operation below carries only this text when git cannot be started.
    const std::string enoent = "No such file or directory";
    auto expect_enoent = [&](const Error& e, const char* what) { EXPECT_EQ(e.text(), enoent) << what; };
    expect_enoent(worktree::raw_status(repo.dir(), {}).error(), "status");
    expect_enoent(worktree::raw_status(repo.dir(), {}, false).error(), "poll");
    expect_enoent(worktree::patch(repo.dir(), entry_for("f.txt", ChangeKind::Modified), Side::Unstaged).error(), "diff");
    expect_enoent(worktree::patch(repo.dir(), entry_for("s.txt", ChangeKind::Modified), Side::Staged).error(), "diff --cached");
    expect_enoent(worktree::patch(repo.dir(), entry_for("u.txt", ChangeKind::Untracked), Side::Unstaged).error(), "no-index");
    expect_enoent(worktree::apply_hunk(repo.dir(), *hunks[0].patch_text, Side::Unstaged).error(), "apply");
    expect_enoent(worktree::apply_hunk(repo.dir(), *hunks[0].patch_text, Side::Staged).error(), "apply --reverse");
    expect_enoent(worktree::stage_file(repo.dir(), "f.txt").error(), "add");
    expect_enoent(worktree::unstage_file(repo.dir(), "s.txt").error(), "reset");
    expect_enoent(worktree::commit(repo.dir(), "msg").error(), "commit");
    // A direct git::run fails the same way.
    expect_enoent(git::run(repo.dir(), {"switch", "--create", "b"}).error(), "switch");
  }
  // The index, HEAD and every work-tree file are as they were.
  EXPECT_EQ(file_bytes(repo.dir() / ".git" / "index"), index_before);
  EXPECT_EQ(repo.head(), head_before);
  EXPECT_EQ(snapshot(repo.dir()), files_before);
}

}  // namespace
}  // namespace varnel
