// The command-line path limit: turning arguments into work-tree paths, and matching displayed paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the body with the current directory set to `dir`, restoring it afterwards.
template <class F>
void in_directory(const fs::path& dir, F&& body) {
  // The current directory is process-wide, and Paths::create resolves relative arguments against
  // it, so each case sets it here and puts the old one back after the body.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

// Parent folders are made first, so any nested path can be touched in one call.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x\n";
}

// A listed folder admits itself and anything below a slash, but not a mere prefix ("srcfile") or a
// later component ("lib/src"), and case counts. A rename shown as "a → b" is admitted when any
// side matches, and only with blanks around the arrow.
TEST(PathsMatches, DirectoriesFilesAndRenames) {
  const Paths src = Paths::from_list({"src"});
  struct {
    const char* text;
    bool admitted;
  } cases[] = {
      {"src", true},
      {"src/main.rs", true},
      {"src/deep/er/file", true},
      {"srcfile", false},
      {"lib/src", false},
      {"sr", false},
      {"", false},
      {"lib/x \u2192 src/x", true},
      {"src/x \u2192 lib/x", true},
      {"lib/x \u2192 lib/y", false},
      {"lib/x\u2192src/x", false},  // the separator needs its blanks
      {"a \u2192 b \u2192 src", true},
      {"Src/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(src.matches(c.text), c.admitted) << c.text;

  // A default Paths has no limit, so every text matches, the empty one too.
  EXPECT_TRUE(Paths().matches("anything"));
  EXPECT_TRUE(Paths().matches(""));
  const Paths two = Paths::from_list({"docs/readme.md", "lib"});
  EXPECT_TRUE(two.matches("lib/a.c"));
  EXPECT_TRUE(two.matches("docs/readme.md"));
  // A listed file admits only its exact text. Its parent folder "docs" is refused because it is
  // not listed itself.
  EXPECT_FALSE(two.matches("docs/readme.md.orig"));
  EXPECT_FALSE(two.matches("docs"));
}

TEST(PathsCreate, ArgumentsResolvedAgainstTheWorkTree) {
  TempDir tmp;
  const fs::path root = tmp.path() / "repo";
  touch(root / "sub" / "a.txt");
  touch(root / "x");
  touch(root / "src" / "main.c");
  fs::create_directories(root / "sub" / "inner");
  // The link points at another folder of the same tree, so resolving it must still land inside the
  // root.
  fs::create_symlink(root / "src", root / "link");  // a link inside the tree to another folder
  touch(tmp.path() / "outside.txt");

  struct Case {
    const char* name;
    fs::path cwd;
    std::vector<fs::path> args;
    std::vector<std::string> expected;
  };
  // A missing path given from a subdirectory is taken from the root ("d/f.txt" from sub stays
  // "d/f.txt"). The root itself, empty arguments and anything outside or climbing out add nothing.
  const Case cases[] = {
      {"root itself gives no limit", root, {"."}, {}},
      {"dot in a subdirectory", root / "sub", {"."}, {"sub"}},
      {"parent-relative existing file", root / "sub", {"../x"}, {"x"}},
      {"missing file from a subdirectory is taken from the root", root / "sub", {"d/f.txt"}, {"d/f.txt"}},
      {"absolute path inside", tmp.path(), {root / "src" / "main.c"}, {"src/main.c"}},
      {"outside the work tree", root, {tmp.path() / "outside.txt", "../outside.txt"}, {}},
      {"symbolic link resolved to its target", root, {"link/main.c", "link"}, {"src/main.c", "src"}},
      {"order and duplicates kept", root, {"x", "src", "x"}, {"x", "src", "x"}},
      {"missing path climbing out", root / "sub", {"../../nowhere", "gone/../../up"}, {}},
      {"trailing separator", root, {"src/", "missing/"}, {"src", "missing"}},
      {"missing absolute path inside stays as written", tmp.path(), {root / "new" / "file"}, {"new/file"}},
      {"empty argument", root, {""}, {}},
  };
  for (const Case& c : cases) {
    in_directory(c.cwd, [&] { EXPECT_EQ(Paths::create(root, c.args).list(), c.expected) << c.name; });
  }
}

TEST(PathsCreate, BareRepositoryAndUnusableWorkTreeGiveNoLimit) {
  TempDir tmp;
  touch(tmp.path() / "f");
  in_directory(tmp.path(), [&] {
    // No work tree (nullopt) or one that does not exist gives an empty limit.
    EXPECT_TRUE(Paths::create(std::nullopt, {"f"}).empty());
    EXPECT_TRUE(Paths::create(tmp.path() / "does-not-exist", {"f"}).empty());
  });
}

TEST(PathsCreate, WorkTreeReachedThroughASymbolicLink) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  touch(real / "dir" / "f.txt");
  fs::create_directory_symlink(real, tmp.path() / "alias");
  // The directory is entered by its real path while the root is given through the alias.
  // "dir/f.txt" comes out only if both sides are compared with links resolved.
  in_directory(real / "dir", [&] {
    EXPECT_EQ(Paths::create(tmp.path() / "alias", {"f.txt"}).list(), std::vector<std::string>{"dir/f.txt"});
  });
}

TEST(PathsCreate, NamesThatAreNotUtf8AreLeftOut) {
  TempDir tmp;
  const fs::path root = tmp.path() / "repo";
  // The lone byte 0xE9 is not valid UTF-8, so only that argument is dropped.
  touch(root / "caf\xE9.txt");
  touch(root / "ok.txt");
  in_directory(root, [&] {
    EXPECT_EQ(Paths::create(root, {"caf\xE9.txt", "ok.txt"}).list(), std::vector<std::string>{"ok.txt"});
  });
}

}  // namespace
}  // namespace varnel
