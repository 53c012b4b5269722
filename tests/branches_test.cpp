// Branch lists read through libgit2, and creating and switching branches through git.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/branches.h"
#include "core/git2.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;
using Names = std::vector<std::string>;

Result<Branches> load(const TestRepo& r) {
  auto repo = git2::discover(r.dir());
  if (!repo) return repo.error();
  return branches::load(repo->get());
}

Names lines(const std::string& text) {
  Names out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(BranchesLoad, ListsSortedByBytesAsGitDoes) {
  TestRepo r;
  const std::string first = r.commit("first");
  r.git({"branch", "Main"});
  r.git({"branch", "feature/a"});
  r.git({"branch", "zeta"});
  r.git({"update-ref", "refs/remotes/origin/main", first});
  r.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  r.git({"tag", "v2"});
  r.git({"tag", "-a", "-m", "one", "v1"});
  r.git({"tag", "V3"});
  r.git({"update-ref", "refs/stash", first});
  r.git({"notes", "add", "-m", "note", first});
  r.git({"update-ref", "refs/bisect/bad", first});
  r.git({"pack-refs", "--all"});
  r.git({"branch", "loose"});  // loose and packed references together

  auto b = load(r);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->locals, (Names{"Main", "feature/a", "loose", "main", "zeta"}));
  EXPECT_EQ(b->remotes, (Names{"origin/HEAD", "origin/main"}));
  EXPECT_EQ(b->tags, (Names{"V3", "v1", "v2"}));
  EXPECT_EQ(b->current, "main");
  // git's own listing, by full name in byte order, is the same.
  EXPECT_EQ(b->locals, lines(r.git({"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads"})));
  EXPECT_EQ(b->remotes, lines(r.git({"for-each-ref", "--format=%(refname:lstrip=2)", "refs/remotes"})));
  EXPECT_EQ(b->tags, lines(r.git({"for-each-ref", "--format=%(refname:lstrip=2)", "refs/tags"})));
}

TEST(BranchesLoad, CurrentFollowsHeadOnly) {
  TestRepo fresh;
  auto empty = load(fresh);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Branches{{}, {}, {}, "main", {}, {}}));  // the unborn branch is current, not listed

  TestRepo r;
  r.commit("first");
  r.git({"switch", "--quiet", "--detach", "main"});
  auto detached = load(r);
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(detached->current, std::nullopt);  // even though main points at the same commit
  EXPECT_EQ(detached->locals, Names{"main"});

  r.git({"symbolic-ref", "HEAD", "refs/heads/feature/new"});
  auto unborn = load(r);
  ASSERT_TRUE(unborn.ok());
  EXPECT_EQ(unborn->current, "feature/new");
  EXPECT_EQ(unborn->locals, Names{"main"});
}

TEST(BranchesLoad, UnreadableReferencesAreSkippedAndNamesDecoded) {
  TestRepo r;
  const std::string first = r.commit("first");
  r.write(".git/refs/heads/garbage", "this is not a reference\n");
  r.write(".git/refs/heads/caf\xE9", first + "\n");
  auto b = load(r);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->locals, (Names{"caf\uFFFD", "main"}));
  // The shown name leads back to the bytes git knows the branch by; other names pass unchanged.
  EXPECT_EQ(b->git_name("caf\uFFFD"), "caf\xE9");
  EXPECT_EQ(b->git_name("main"), "main");
  EXPECT_EQ(b->git_name("not-listed"), "not-listed");
}

TEST(BranchesCommands, CreateAndSwitch) {
  TestRepo r;
  r.commit_files("first", {{"f.txt", "1\n"}});
  ASSERT_TRUE(branches::create(r.dir(), "topic").ok());
  EXPECT_EQ(load(r)->current, "topic");
  EXPECT_EQ(load(r)->locals, (Names{"main", "topic"}));

  // An existing name fails with git's message, and nothing changes.
  auto again = branches::create(r.dir(), "main");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("already exists"), std::string::npos) << again.error().text();
  EXPECT_EQ(load(r)->current, "topic");

  ASSERT_TRUE(branches::switch_to(r.dir(), "main").ok());
  EXPECT_EQ(load(r)->current, "main");

  // A name that looks like an option is still a name after "--".
  auto dash = branches::switch_to(r.dir(), "--orphan");
  ASSERT_FALSE(dash.ok());
  EXPECT_EQ(load(r)->current, "main");
  EXPECT_EQ(load(r)->locals, (Names{"main", "topic"}));
}

TEST(BranchesCommands, SwitchRefusesToOverwriteChanges) {
  TestRepo r;
  r.commit_files("first", {{"f.txt", "1\n"}});
  r.git({"branch", "other"});
  r.commit_files("second", {{"f.txt", "2\n"}});
  r.write("f.txt", "local edit\n");
  const Branches before = *load(r);
  auto s = branches::switch_to(r.dir(), "other");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("would be overwritten"), std::string::npos) << s.error().text();
  EXPECT_EQ(*load(r), before);
  EXPECT_EQ(r.read("f.txt"), "local edit\n");
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(BranchesUpstream, AheadAndBehindAsRevListCountsThem) {
  TestRepo r;
  const std::string base = r.commit("base");
  r.git({"remote", "add", "origin", (r.dir() / "nowhere").string()});
  r.git({"update-ref", "refs/remotes/origin/main", base});
  r.git({"branch", "--set-upstream-to=origin/main"});
  // main: 2 ahead and 5 behind its upstream.
  for (int i = 0; i < 5; ++i) r.commit("theirs " + std::to_string(i));
  r.git({"update-ref", "refs/remotes/origin/main", r.head()});
  r.git({"reset", "--quiet", "--hard", base});
  r.commit("mine 1");
  r.commit("mine 2");
  // equal: level with its upstream; behind: only behind; local: tracks a local branch.
  r.git({"branch", "--track", "equal", "origin/main"});
  r.git({"branch", "behind", base});
  r.git({"branch", "--set-upstream-to=origin/main", "behind"});
  r.git({"branch", "--track", "local", "main"});
  // none: no upstream; gone: its upstream reference was deleted.
  r.git({"branch", "none"});
  r.git({"update-ref", "refs/remotes/origin/gone", base});
  r.git({"branch", "--track", "gone", "origin/gone"});
  r.git({"update-ref", "-d", "refs/remotes/origin/gone"});

  auto b = load(r);
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::map<std::string, Branches::Divergence> expected;
  for (const std::string& name : b->locals) {
    const auto counted = r.try_git({"rev-list", "--left-right", "--count", name + "..." + name + "@{upstream}"});
    if (counted.exit_code != 0) continue;  // no upstream, or its reference is gone
    std::istringstream in(counted.out);
    Branches::Divergence d;
    in >> d.ahead >> d.behind;
    expected[name] = d;
  }
  EXPECT_EQ(b->upstream, expected);
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(b->upstream.at("main"), (Branches::Divergence{2, 5}));
  EXPECT_EQ(b->upstream.at("behind"), (Branches::Divergence{0, 5}));
}

}  // namespace
}  // namespace varnel
