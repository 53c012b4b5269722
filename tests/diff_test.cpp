// The changed files of a commit and their hunks, on small fixture repositories. Where git answers
// the same question (which files changed, as what), its `git diff --name-status` is the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/diff.h"
#include "core/git2.h"
#include "core/text.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

// Joins a rename's old and new path. The expected lists below show that FileChange::path of a
// rename already holds "old → new" with this separator, so git_summary must build its rename lines
// the same way for the two lists to compare equal.
const char* kArrow = " \u2192 ";

// Maps each kind to the letter `git diff --name-status` prints, so summary lines can be compared
// with git_summary's. Any other kind becomes "?", which git never prints, so an unexpected kind
// shows up as a mismatch.
std::string kind_letter(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added: return "A";
    case ChangeKind::Deleted: return "D";
    case ChangeKind::Modified: return "M";
    case ChangeKind::Renamed: return "R";
    default: return "?";
  }
}

class DiffRepo : public ::testing::Test {
 protected:
  // Discovers the repository the first time it is needed and keeps it in handle_. Every later
  // changes() and patch() call in the same test then works on that one open repository.
  git_repository* open() {
    if (!handle_) {
      auto r = git2::discover(repo.dir());
      EXPECT_TRUE(r) << r.error().text();
      handle_ = std::move(*r);
    }
    return handle_.get();
  }

  // Parses the hex id and lists the commit's changes. On an error it records a non-fatal failure
  // with the library's text and returns an empty list, so the test carries on. The default Paths()
  // limits nothing, as the four-entry count in the path-limit test shows.
  std::vector<FileChange> changes(const std::string& commit, const Paths& paths = Paths()) {
    auto r = diff::changes(open(), *Oid::parse(commit), paths);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<FileChange>{};
  }

  // "A path" / "R old → new" lines, in list order.
  std::vector<std::string> summary(const std::vector<FileChange>& list) {
    std::vector<std::string> out;
    // A rename's path already reads "old → new", so no extra joining is needed here.
    for (const auto& fc : list) out.push_back(kind_letter(fc.kind) + " " + fc.path);
    return out;
  }

  // What git reports for the same commit against its first parent, under the repository's own
  // configuration, sorted the way the list is sorted.
  std::vector<std::string> git_summary(const std::string& commit) {
    // rev-list --parents prints the commit id followed by its parents' ids, each 40 hex characters
    // and separated by spaces. A root commit prints 41 bytes (id plus newline), so base stays the
    // empty tree. One parent or more gives at least 81 bytes, and the first parent sits at offset
    // 41.
    const std::string parents = repo.git({"rev-list", "--parents", "-n1", commit});
    std::string base = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";  // the empty tree
    if (parents.size() >= 81) base = parents.substr(41, 40);
    // Each output line is "M\tpath", or "R100\told\tnew" for a rename or copy. Only line[0] is
    // kept as the status, so similarity scores such as 100 are dropped.
    const std::string out = repo.git({"diff", "--name-status", "--no-color", base, commit});
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
      const std::size_t nl = out.find('\n', pos);
      std::string line = out.substr(pos, nl - pos);
      pos = nl + 1;
      const std::size_t t1 = line.find('\t');
      const char status = line[0];
      std::string rest = line.substr(t1 + 1);
      // Copies are folded into "R" as well, because the "copies" case expects diff::changes to
      // report a copy such as src.txt → copy.txt as Renamed.
      if (status == 'R' || status == 'C') {
        const std::size_t t2 = rest.find('\t');
        lines.push_back("R " + rest.substr(0, t2) + kArrow + rest.substr(t2 + 1));
      } else {
        lines.push_back(std::string(1, status) + " " + rest);
      }
    }
    // Sorts by everything after the two-character "X " prefix, which is the path (the old path for
    // a rename), in plain byte order. For example, "a.txt" sorts before "a2.txt" because '.'
    // (0x2E) < '2' (0x32). "src.txt" sorts before "src.txt → copy.txt" because it is a prefix of
    // it.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
    return lines;
  }

  // Unlike changes(), no error text is printed. A failed patch yields an empty vector, just as a
  // change with no hunks does.
  std::vector<Hunk> patch(const FileChange& fc) {
    auto r = diff::patch(open(), fc);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Hunk>{};
  }

  // gtest builds a new fixture for every TEST_F, so each test starts from its own fresh TestRepo.
  TestRepo repo;

 private:
  // Owns the repository that open() hands out as a raw pointer. Those pointers are valid only
  // while the fixture lives.
  git2::RepositoryPtr handle_;
};

std::string lines(int n, const std::string& tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += tag + " line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(DiffRepo, RootCommitListsEveryFileAsAddedWithOnlyANewId) {
  const std::string root = repo.commit_files("root", {{"b.txt", "one\ntwo\n"}, {"a/c.txt", "x\n"}});
  const auto list = changes(root);
  EXPECT_EQ(summary(list), (std::vector<std::string>{"A a/c.txt", "A b.txt"}));
  for (const auto& fc : list) {
    EXPECT_FALSE(fc.old_id);
    EXPECT_TRUE(fc.new_id);
  }
  // list[1] is b.txt, because "a/c.txt" sorts before "b.txt".
  const auto hunks = patch(list[1]);
  ASSERT_EQ(hunks.size(), 1u);
  // The expected header puts the empty old side at start 1 with count 0.
  EXPECT_EQ(hunks[0].header, "@@ -1,0 +1,2 @@");
  EXPECT_EQ(hunks[0].lines, (std::vector<Line>{{LineKind::Added, "one"}, {LineKind::Added, "two"}}));
}

// Byte order is what is checked here. "B.txt" comes before "a.txt" (0x42 < 0x61), and "a.txt"
// comes before "a/b.txt" ('.' < '/'). The new folder a/ appears only through its file.
TEST_F(DiffRepo, KindsIdsAndByteOrderAndNoDirectories) {
  repo.commit_files("base", {{"keep.txt", "k\n"}, {"gone.txt", "g\n"}, {"mod.txt", "1\n2\n3\n"}});
  const std::string c = repo.commit_files(
      "change", {{"mod.txt", "1\nTWO\n3\n"}, {"B.txt", "b\n"}, {"a.txt", "a\n"}, {"a/b.txt", "ab\n"}});
  // The deletion is committed separately, so c lists no deletion and c2 lists only gone.txt.
  repo.remove("gone.txt");
  const std::string c2 = repo.commit("remove");

  const auto list = changes(c);
  EXPECT_EQ(summary(list), (std::vector<std::string>{"A B.txt", "A a.txt", "A a/b.txt", "M mod.txt"}));
  EXPECT_EQ(summary(list), git_summary(c));
  const FileChange& mod = list[3];
  // rev-parse ends its output with a newline; substr(0, 40) keeps just the hex id of the blob in
  // the parent (c^) and in c.
  EXPECT_EQ(mod.old_id->hex(), repo.git({"rev-parse", c + "^:mod.txt"}).substr(0, 40));
  EXPECT_EQ(mod.new_id->hex(), repo.git({"rev-parse", c + ":mod.txt"}).substr(0, 40));
  const auto hunks = patch(mod);
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].header, "@@ -1,3 +1,3 @@");

  const auto removed = changes(c2);
  ASSERT_EQ(summary(removed), (std::vector<std::string>{"D gone.txt"}));
  EXPECT_TRUE(removed[0].old_id);
  EXPECT_FALSE(removed[0].new_id);
  const auto gone = patch(removed[0]);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].header, "@@ -1,1 +1,0 @@");
}

TEST_F(DiffRepo, RenamesFollowTheDefaultConfiguration) {
  const std::string body = lines(40, "body");
  repo.commit_files("base", {{"old/same.txt", body}, {"old/edit.txt", lines(40, "edit")}, {"other.txt", "o\n"}});
  repo.remove("old/same.txt");
  repo.remove("old/edit.txt");
  repo.write("new/same.txt", body);
  std::string edited = lines(40, "edit");
  edited.replace(0, 4, "EDIT");
  repo.write("new/edit.txt", edited);
  const std::string c = repo.commit("move");

  const auto list = changes(c);
  EXPECT_EQ(summary(list), (std::vector<std::string>{std::string("R old/edit.txt") + kArrow + "new/edit.txt",
                                                      std::string("R old/same.txt") + kArrow + "new/same.txt"}));
  EXPECT_EQ(summary(list), git_summary(c));
  EXPECT_TRUE(patch(list[1]).empty());  // moved without change
  const auto hunks = patch(list[0]);
  ASSERT_EQ(hunks.size(), 1u);
  // One changed line plus three unchanged lines after it gives 4 lines on each side.
  EXPECT_EQ(hunks[0].header, "@@ -1,4 +1,4 @@");
  EXPECT_EQ(hunks[0].lines[0], (Line{LineKind::Removed, "edit line 0"}));
  EXPECT_EQ(hunks[0].lines[1], (Line{LineKind::Added, "EDIT line 0"}));
}

// The keys of the diff section, each compared with what git makes of them.
TEST_F(DiffRepo, RenameConfigurationKeysHoldAsGitReadsThem) {
  repo.commit_files("base", {{"a.txt", lines(30, "a")},
                             {"b.txt", lines(30, "b")},
                             {"c.txt", lines(30, "c")},
                             {"src.txt", lines(30, "s")}});
  // Two exact moves, two moves with an edit, and a copy of a modified file.
  repo.git({"mv", "a.txt", "a2.txt"});
  repo.git({"mv", "b.txt", "b2.txt"});
  repo.remove("c.txt");
  std::string c_edit = lines(30, "c");
  c_edit.replace(0, 1, "C");
  repo.write("c2.txt", c_edit);
  // copy.txt is a byte copy of src.txt's committed content, while src.txt itself gains a line.
  // Copy detection can therefore find src.txt as the source of copy.txt, and without it copy.txt
  // is only Added.
  repo.write("copy.txt", lines(30, "s"));
  repo.write("src.txt", lines(30, "s") + "more\n");
  const std::string c = repo.commit("moves");

  struct ConfigCase {
    const char* renames;  // nullptr: unset
    const char* limit;
    std::vector<std::string> want;
  };
  const std::string R = "R ";
  const ConfigCase cases[] = {
      {nullptr, nullptr,
       {R + "a.txt" + kArrow + "a2.txt", R + "b.txt" + kArrow + "b2.txt", R + "c.txt" + kArrow + "c2.txt",
        "A copy.txt", "M src.txt"}},
      {"false", nullptr, {"D a.txt", "A a2.txt", "D b.txt", "A b2.txt", "D c.txt", "A c2.txt", "A copy.txt", "M src.txt"}},
      {"copies", nullptr,
       {R + "a.txt" + kArrow + "a2.txt", R + "b.txt" + kArrow + "b2.txt", R + "c.txt" + kArrow + "c2.txt",
        "M src.txt", R + "src.txt" + kArrow + "copy.txt"}},
      // With a limit of 1 the similarity search is skipped, but exact moves are still found.
      {"true", "1",
       {R + "a.txt" + kArrow + "a2.txt", R + "b.txt" + kArrow + "b2.txt", "D c.txt", "A c2.txt", "A copy.txt",
        "M src.txt"}},
  };
  // Each case starts with both keys unset. `config --unset` exits non-zero when the key is absent,
  // as it is on the first round, which is why these calls go through try_git.
  for (const auto& cc : cases) {
    repo.try_git({"config", "--unset", "diff.renames"});
    repo.try_git({"config", "--unset", "diff.renameLimit"});
    if (cc.renames) repo.git({"config", "diff.renames", cc.renames});
    if (cc.limit) repo.git({"config", "diff.renameLimit", cc.limit});
    // open() keeps one repository for all four rounds. For each case to match, diff::changes has
    // to see the configuration written just before it runs.
    const auto got = summary(changes(c));
    const auto git = git_summary(c);
    const std::string label =
        std::string("renames=") + (cc.renames ? cc.renames : "unset") + " limit=" + (cc.limit ? cc.limit : "unset");
    EXPECT_EQ(got, git) << label;
    // got is checked against both git's answer and a fixed expectation, so a change in either one
    // is reported.
    EXPECT_EQ(got, cc.want) << label;
  }
}

// With nothing configured the limit is git's 1,000, and it bounds the whole search: 250 moved
// and edited files are all found, also those whose source sorts after the 200th.
TEST_F(DiffRepo, DefaultRenameLimitCoversHundredsOfEditedMoves) {
  std::string stream;
  std::string first, second;
  for (int f = 0; f < 250; ++f) {
    // The names run from f1000.txt to f1249.txt, all with four digits, so byte order matches
    // creation order.
    const std::string name = "f" + std::to_string(1000 + f) + ".txt";
    // Each body repeats its own file name, so every edited file is most like its own source and
    // like no other.
    const std::string body = lines(20, name);
    const std::string edited = body + "edited\n";
    // "data N" must give the exact byte count of the body that follows. The trailing "\n" is the
    // optional line feed fast-import accepts after data.
    first += "M 100644 inline old/" + name + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    second += "D old/" + name + "\nM 100644 inline zz/" + name + "\ndata " + std::to_string(edited.size()) + "\n" +
              edited + "\n";
  }
  // "data 2\n1\n" is the two-byte commit message "1\n".
  stream += "commit refs/heads/main\nmark :1\ncommitter A <a@example.com> 1700000000 +0000\ndata 2\n1\n" + first + "\n";
  // "from :1" makes the first commit the parent. Each file is then deleted under old/ and written
  // again under zz/ with one extra line.
  stream += "commit refs/heads/main\nmark :2\ncommitter A <a@example.com> 1700000060 +0000\ndata 2\n2\nfrom :1\n" +
            second + "\n";
  repo.git({"fast-import", "--quiet"}, stream);
  const std::string c = repo.git({"rev-parse", "main"}).substr(0, 40);
  const auto list = changes(c);
  ASSERT_EQ(list.size(), 250u);
  for (const auto& fc : list) EXPECT_EQ(fc.kind, ChangeKind::Renamed) << fc.path;
  EXPECT_EQ(summary(list), git_summary(c));
}

TEST_F(DiffRepo, MergeListsOnlyItsChangesAgainstTheFirstParent) {
  repo.commit_files("base", {{"main.txt", "m\n"}, {"side.txt", "s\n"}});
  // main's own commit becomes the merge's first parent, so only side.txt, which came from the
  // other branch, differs from it.
  repo.git({"switch", "-q", "-c", "side"});
  repo.commit_files("side work", {{"side.txt", "s\nside\n"}});
  repo.git({"switch", "-q", "main"});
  repo.commit_files("main work", {{"main.txt", "m\nmain\n"}});
  repo.git({"merge", "-q", "--no-edit", "side"});
  const std::string merge = repo.head();
  const auto list = changes(merge);
  EXPECT_EQ(summary(list), (std::vector<std::string>{"M side.txt"}));
  EXPECT_EQ(summary(list), git_summary(merge));
}

TEST_F(DiffRepo, BinarySymlinkSubmoduleAndModeChanges) {
  // The NUL byte makes the content binary, so its patch is a single "binary file" hunk with no
  // lines.
  repo.commit_files("base", {{"bin.dat", std::string("a\0b", 3)}, {"run.sh", "echo\n"}});
  repo.write("bin.dat", std::string("a\0c", 3));
  repo.git({"add", "bin.dat"});
  // Sets mode 100755 in the index only; the commit below is built from the index.
  repo.git({"update-index", "--chmod=+x", "run.sh"});
  repo.git({"commit", "-q", "-m", "binary and mode"});
  const std::string c1 = repo.head();
  const auto l1 = changes(c1);
  ASSERT_EQ(summary(l1), (std::vector<std::string>{"M bin.dat", "M run.sh"}));
  const auto bin = patch(l1[0]);
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].header, "binary file");
  EXPECT_TRUE(bin[0].lines.empty());
  EXPECT_TRUE(l1[1].old_id && l1[1].new_id);  // 100644 and 100755 are both regular files
  // A mode change alone is git's mode line, not "no change".
  const auto mode = patch(l1[1]);
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].header, "old mode 100644, new mode 100755");
  EXPECT_TRUE(mode[0].lines.empty());

  const std::string blob = repo.git({"rev-parse", "HEAD:run.sh"}).substr(0, 40);
  // Both entries are added to the index only, with no file on disk. link is a symbolic link whose
  // target is run.sh's blob. sub is a gitlink to the current HEAD commit.
  repo.git({"update-index", "--add", "--cacheinfo", "120000," + blob + ",link"});
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + repo.head() + ",sub"});
  repo.git({"commit", "-q", "-m", "link and submodule"});
  const auto l2 = changes(repo.head());
  ASSERT_EQ(summary(l2), (std::vector<std::string>{"A link", "A sub"}));
  for (const auto& fc : l2) {
    EXPECT_FALSE(fc.old_id) << fc.path;
    EXPECT_FALSE(fc.new_id) << fc.path;
    EXPECT_TRUE(patch(fc).empty()) << fc.path;
  }
}

TEST_F(DiffRepo, PathLimitKeepsRenamesWithEitherSideInside) {
  repo.commit_files("base", {{"src/x", lines(20, "x")}, {"lib/y", lines(20, "y")}, {"srcfile", "f\n"}, {"src/z", "z\n"}});
  repo.git({"mv", "src/x", "lib/x"});
  repo.git({"mv", "lib/y", "src/y"});
  repo.write("srcfile", "f2\n");
  repo.write("src/z", "z2\n");
  const std::string c = repo.commit("shuffle");
  // "src" matches src/x, src/y and src/z but not srcfile, so it works as a folder limit, not a
  // string prefix. lib/y → src/y is kept for its new side and src/x → lib/x for its old side.
  // Sorted by old path, lib/y comes first.
  EXPECT_EQ(summary(changes(c, Paths::from_list({"src"}))),
            (std::vector<std::string>{std::string("R lib/y") + kArrow + "src/y",
                                      std::string("R src/x") + kArrow + "lib/x", "M src/z"}));
  EXPECT_EQ(summary(changes(c, Paths::from_list({"srcfile"}))), (std::vector<std::string>{"M srcfile"}));
  EXPECT_EQ(changes(c).size(), 4u);
}

TEST_F(DiffRepo, NonUtf8PathsAreDecoded) {
  // 0xE9 on its own is not valid UTF-8, so the path comes back with U+FFFD in its place.
  const std::string c = repo.commit_files("latin-1", {{"caf\xE9.txt", "x\n"}});
  const auto list = changes(c);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "caf\uFFFD.txt");
}

TEST_F(DiffRepo, MissingParentIsTheEmptyTreeAndBadIdsAreErrors) {
  repo.commit_files("one", {{"a.txt", "a\n"}});
  repo.commit_files("two", {{"b.txt", "b\n"}});
  // A shallow clone holds the tip but not its parent.
  testing::TempDir clone;
  const auto r = testing::run_command(
      {"git", "clone", "-q", "--depth", "1", "file://" + repo.dir().string(), clone.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto shallow = git2::discover(clone.path());
  ASSERT_TRUE(shallow);
  // The tip has the same id in the clone. Its missing parent makes the commit list both files as
  // Added.
  auto list = diff::changes(shallow->get(), *Oid::parse(repo.head()), Paths());
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> paths;
  for (const auto& fc : *list) paths.push_back(kind_letter(fc.kind) + " " + fc.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A a.txt", "A b.txt"}));

  // An id made of forty 7s is expected to name no object, so changes() fails with a non-empty
  // message. A blob's id (checked next) fails too, since it is not a commit.
  auto missing = diff::changes(open(), *Oid::parse(std::string(40, '7')), Paths());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
  const std::string blob = repo.git({"rev-parse", "HEAD:a.txt"}).substr(0, 40);
  EXPECT_FALSE(diff::changes(open(), *Oid::parse(blob), Paths()));

  // A blob that cannot be read counts as empty.
  FileChange ghost{"ghost.txt", ChangeKind::Modified, Oid::parse(std::string(40, '7')), Oid::parse(blob)};
  const auto hunks = patch(ghost);
  ASSERT_EQ(hunks.size(), 1u);
  // The unreadable old side is read as empty and the new side is a.txt's blob "a\n", which gives
  // one added line.
  EXPECT_EQ(hunks[0].header, "@@ -1,0 +1,1 @@");
}

}  // namespace
}  // namespace varnel
