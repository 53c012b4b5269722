// The actions on a history commit and the history of one file. Each action runs in one repository
// through the session and by hand with git in an identical twin (fixed dates make the ids equal);
// the references, HEAD, the index and the work tree must then be the same in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/session.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::must_open;

// main: base, "one changed"; branch side: "add g"; branch clash: "one clashes" (conflicts with main).
struct Ids {
  std::string base, main_tip, side, clash;
};
Ids build(TestRepo& r) {
  Ids ids;
  ids.base = r.commit_files("base", {{"f.txt", "1\n2\n3\n"}});
  r.git({"branch", "side"});
  r.git({"branch", "clash"});
  ids.main_tip = r.commit_files("one changed", {{"f.txt", "one\n2\n3\n"}});
  r.git({"switch", "--quiet", "side"});
  ids.side = r.commit_files("add g", {{"g.txt", "g\n"}});
  r.git({"switch", "--quiet", "clash"});
  ids.clash = r.commit_files("one clashes", {{"f.txt", "uno\n2\n3\n"}});
  r.git({"switch", "--quiet", "main"});
  return ids;
}

Oid oid(const std::string& hex) { return *Oid::parse(hex); }

// Everything an action can change, as git prints it.
std::string state(TestRepo& r) {
  return r.git({"for-each-ref", "--format=%(refname) %(objectname) %(objecttype)"}) +
         r.try_git({"rev-parse", "--symbolic-full-name", "HEAD"}).out + r.git({"rev-parse", "HEAD"}) +
         r.git({"status", "--porcelain=v1"}) + r.git({"diff", "HEAD"}) +
         std::to_string(fs::exists(r.dir() / ".git" / "CHERRY_PICK_HEAD")) +
         std::to_string(fs::exists(r.dir() / ".git" / "REVERT_HEAD"));
}

TEST(CommitActions, EachActionEqualsTheGitCommandByHand) {
  struct Case {
    const char* name;
    std::function<void(Session&, const Ids&)> action;
    std::function<std::vector<std::string>(const Ids&)> by_hand;
    std::function<std::string(const Ids&)> message;
  };
  const std::vector<Case> cases = {
      {"branch", [](Session& s, const Ids& i) { s.branch_at("  topic ", oid(i.base)); },
       [](const Ids& i) { return std::vector<std::string>{"branch", "topic", i.base}; },
       [](const Ids&) { return std::string("created topic"); }},
      {"lightweight tag", [](Session& s, const Ids& i) { s.tag_at("v1", oid(i.side), "  "); },
       [](const Ids& i) { return std::vector<std::string>{"tag", "v1", i.side}; },
       [](const Ids&) { return std::string("created tag v1"); }},
      {"annotated tag", [](Session& s, const Ids& i) { s.tag_at("v2", oid(i.base), "first release\n\nnotes"); },
       [](const Ids& i) { return std::vector<std::string>{"tag", "-a", "-m", "first release\n\nnotes", "v2", i.base}; },
       [](const Ids&) { return std::string("created tag v2"); }},
      {"detached checkout", [](Session& s, const Ids& i) { s.checkout_detached(oid(i.base)); },
       [](const Ids& i) { return std::vector<std::string>{"checkout", "--quiet", i.base}; },
       // The test configuration turns git's detached-HEAD advice off; see below for it on.
       [](const Ids& i) { return "HEAD is now at " + i.base.substr(0, 7) + " base"; }},
      {"cherry-pick", [](Session& s, const Ids& i) { s.cherry_pick(oid(i.side)); },
       [](const Ids& i) { return std::vector<std::string>{"cherry-pick", i.side}; },
       [](const Ids&) { return std::string(); }},
      {"revert", [](Session& s, const Ids& i) { s.revert(oid(i.main_tip)); },
       [](const Ids& i) { return std::vector<std::string>{"revert", "--no-edit", i.main_tip}; },
       [](const Ids&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo mine, theirs;
    const Ids ids = build(mine);
    ASSERT_EQ(build(theirs).side, ids.side);
    Session s = must_open(mine.dir());
    c.action(s, ids);
    const auto by_hand = theirs.try_git(c.by_hand(ids));
    ASSERT_EQ(by_hand.exit_code, 0) << by_hand.err;
    EXPECT_EQ(state(mine), state(theirs));
    const std::string expected = c.message(ids);
    if (expected.empty()) {
      // A new commit: git's first output line names the branch and the new commit.
      const std::string head = mine.head();
      EXPECT_EQ(s.message.rfind("[main " + head.substr(0, 7), 0), 0u) << s.message;
    } else {
      EXPECT_EQ(s.message, expected);
    }
    // The session shows the repository as it now is.
    EXPECT_EQ(s.head, oid(mine.head()));
    EXPECT_EQ(s.commits.size(), std::stoul(mine.git({"rev-list", "--all", "--count"})));
  }
}

TEST(CommitActions, ConflictsAndRefusalsShowGitsMessageAndLeaveTheRepositoryAsGitDoes) {
  // A cherry-pick and a revert that stop on a conflict.
  for (const bool pick : {true, false}) {
    SCOPED_TRACE(pick ? "cherry-pick" : "revert");
    TestRepo mine, theirs;
    const Ids ids = build(mine);
    build(theirs);
    if (!pick) {
      // Reverting the base's line change conflicts once main changed the same line again.
      for (TestRepo* r : {&mine, &theirs}) r->commit_files("one again", {{"f.txt", "ONE\n2\n3\n"}});
    }
    Session s = must_open(mine.dir());
    const std::vector<std::string> argv =
        pick ? std::vector<std::string>{"cherry-pick", ids.clash} : std::vector<std::string>{"revert", "--no-edit", ids.main_tip};
    if (pick)
      s.cherry_pick(oid(ids.clash));
    else
      s.revert(oid(ids.main_tip));
    const auto by_hand = theirs.try_git(argv);
    ASSERT_NE(by_hand.exit_code, 0);
    EXPECT_EQ(state(mine), state(theirs));
    EXPECT_EQ(s.message.rfind(pick ? "error: could not apply" : "error: could not revert", 0), 0u) << s.message;
    // The conflicted file is listed among the conflicts (and nowhere else), so the user sees
    // what to resolve.
    ASSERT_EQ(s.changes.conflicts.size(), 1u);
    EXPECT_EQ(s.changes.conflicts[0].kind, ChangeKind::Conflicted);
    EXPECT_TRUE(s.changes.unstaged.empty());
    EXPECT_TRUE(s.changes.staged.empty());
  }

  // Refusals change nothing and say why in git's words.
  TestRepo r;
  const Ids ids = build(r);
  Session s = must_open(r.dir());
  const std::string before = state(r);
  s.branch_at("side", oid(ids.base));
  EXPECT_EQ(s.message, "fatal: a branch named 'side' already exists");
  s.branch_at("-x", oid(ids.base));  // never read as an option
  EXPECT_EQ(s.message, "fatal: '-x' is not a valid branch name");
  s.tag_at("bad..name", oid(ids.base), "");
  EXPECT_EQ(s.message, "fatal: 'bad..name' is not a valid tag name.");
  s.cherry_pick(oid(ids.main_tip));  // already on main: nothing to pick
  EXPECT_NE(s.message.find("The previous cherry-pick is now empty"), std::string::npos) << s.message;
  r.git({"cherry-pick", "--abort"});
  EXPECT_EQ(state(r), before);
  r.write("f.txt", "local\n");
  s.checkout_detached(oid(ids.base));
  EXPECT_EQ(s.message.rfind("error: Your local changes to the following files would be overwritten", 0), 0u) << s.message;
  EXPECT_EQ(r.read("f.txt"), "local\n");
  s.message = "untouched";
  s.branch_at("   ", oid(ids.base));
  EXPECT_EQ(s.message, "untouched");

  // With git's advice on, its first two paragraphs reach the message line, each on one line.
  r.write("f.txt", "one\n2\n3\n");
  r.git({"config", "advice.detachedHead", "true"});
  s.checkout_detached(oid(ids.base));
  EXPECT_EQ(s.message, "Note: switching to '" + ids.base +
                           "'. You are in 'detached HEAD' state. You can look around, make experimental changes and "
                           "commit them, and you can discard any commits you make in this state without impacting "
                           "any branches by switching back to a branch.");
}

TEST(FileHistory, EqualsStartingWithThePathAndGoesBack) {
  TestRepo r;
  r.commit_files("base", {{"dir/f.txt", "1\n"}, {"g.txt", "g\n"}});
  r.commit_files("g only", {{"g.txt", "g2\n"}});
  r.commit_files("f too", {{"dir/f.txt", "2\n"}, {"g.txt", "g3\n"}});
  r.git({"switch", "--quiet", "-c", "side", "HEAD~2"});
  r.commit_files("f on side", {{"dir/f.txt", "side\n"}});
  r.git({"switch", "--quiet", "main"});
  r.commit_files("g again", {{"g.txt", "g4\n"}});

  auto limited = Session::limited({r.dir() / "dir" / "f.txt"});
  ASSERT_TRUE(limited.ok());
  Session s = must_open(r.dir());
  const std::vector<Commit> full = s.commits;
  const std::string full_message = s.message;
  s.limit_to("dir/f.txt");
  EXPECT_TRUE(s.file_history());
  EXPECT_EQ(s.message, limited->message);
  EXPECT_EQ(s.message, "3 commits touching dir/f.txt");
  ASSERT_EQ(s.commits.size(), limited->commits.size());
  for (std::size_t i = 0; i < s.commits.size(); ++i) {
    EXPECT_EQ(s.commits[i].id, limited->commits[i].id);
    EXPECT_EQ(s.commits[i].row, limited->commits[i].row);
  }
  // A second file replaces the limit; going back restores the whole history.
  s.limit_to("g.txt");
  EXPECT_EQ(s.message, "4 commits touching g.txt");
  s.clear_limit();
  EXPECT_FALSE(s.file_history());
  EXPECT_EQ(s.message, full_message);
  ASSERT_EQ(s.commits.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(s.commits[i].id, full[i].id);

  // A session started limited goes back to its own limit, not to everything.
  Session from_g = std::move(limited).value();
  from_g.limit_to("g.txt");
  from_g.clear_limit();
  EXPECT_EQ(from_g.message, "3 commits touching dir/f.txt");
}

}  // namespace
}  // namespace varnel
