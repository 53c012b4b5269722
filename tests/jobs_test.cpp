// The session's background work: results applied in the order asked, superseded reads dropped,
// writes one at a time, polls never beside our own work, and closing while git runs. A gate on the
// worker holds a job back on purpose, so every interleaving here is forced, never timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/history.h"
#include "core/session.h"
#include "tests/support/gate.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using jobs::Topic;
using testing::Gate;
using testing::must_open;
using testing::Opener;
using testing::TestRepo;
using testing::Watchdog;

// What the user sees of a session, for comparing a background run with a synchronous one.
struct Seen {
  std::vector<Oid> commits;
  std::vector<std::string> locals;
  std::optional<std::string> current;
  std::vector<std::string> unstaged, staged;
  std::optional<Oid> head;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen_of(const Session& s) {
  Seen v;
  for (const Commit& c : s.commits) v.commits.push_back(c.id);
  v.locals = s.branches.locals;
  v.current = s.branches.current;
  for (const Entry& e : s.changes.unstaged) v.unstaged.push_back(e.path);
  for (const Entry& e : s.changes.staged) v.staged.push_back(e.path);
  v.head = s.head;
  return v;
}

// Checks that the details and files on screen belong to the selected commit: a stale selection's
// result must never show.
void check_shown_is_selected(const Session& s) {
  if (!s.details) return;
  ASSERT_TRUE(s.selection && s.selection->as_commit()) << "details without a selected commit";
  const Oid id = s.commits.at(s.selection->as_commit()->index).id;
  auto expected = history::details(s.repository(), id);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*s.details, *expected) << "details of another commit than the selected one";
}

// Applies the results one by one, checking after each what is on screen.
void drain_checking_selection(Session& s) {
  while (auto apply = s.runner()->wait_next()) {
    (*apply)(s);
    check_shown_is_selected(s);
  }
}

// Applies results as they come until `done` holds, checking after each what is on screen. For a
// test that holds one worker at a gate: the results it waits for must come from the other.
template <typename Done>
void apply_until(Session& s, Done done) {
  while (!done()) {
    auto apply = s.runner()->wait_next();
    ASSERT_TRUE(apply) << "the runner went idle first";
    (*apply)(s);
    check_shown_is_selected(s);
  }
}

void add_history(TestRepo& repo, int commits) {
  for (int i = 0; i < commits; ++i)
    repo.commit_files("commit " + std::to_string(i), {{"f" + std::to_string(i % 5), std::to_string(i)}});
}

// A commit of two files too long to be read together: the second is read when it is opened.
void commit_two_long_files(TestRepo& repo) {
  std::string long_text;
  for (std::size_t i = 0; i <= Session::kLineBudget; ++i) long_text += std::to_string(i) + "\n";
  repo.commit_files("two long files", {{"long1.txt", long_text}, {"long2.txt", long_text}});
}

// `n` commits made in one fast-import run: a main line with a side branch merged back every
// twenty commits, so that rows carry lanes. The trees stay empty: the work tree is clean.
void import_history(TestRepo& repo, int n) {
  std::string s;
  long long time = 1700000000;
  for (int mark = 1; mark <= n; ++mark) {
    const bool side = mark % 20 == 10;
    s += std::string("commit refs/heads/") + (side ? "side" : "main") + "\nmark :" + std::to_string(mark) + "\n";
    s += "committer Ann <a@example.com> " + std::to_string(time += 60) + " +0000\n";
    const std::string msg = "change " + std::to_string(mark) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (mark > 1) s += "from :" + std::to_string(side ? mark - 1 : mark % 20 == 11 ? mark - 2 : mark - 1) + "\n";
    if (mark % 20 == 11) s += "merge :" + std::to_string(mark - 1) + "\n";
    s += "\n";
  }
  repo.git({"fast-import", "--quiet"}, s);
}

TEST(Jobs, BackgroundSessionReturnsAtOnceAndSettlesToTheSynchronousState) {
  TestRepo repo;
  add_history(repo, 6);
  repo.write("new.txt", "x\n");
  repo.write("f1", "changed\n");
  repo.git({"add", "f1"});

  Session s = must_open(repo.dir(), Session::Mode::Background);
  // Nothing is applied until the window's thread takes the results.
  EXPECT_TRUE(s.busy());
  s.settle();
  EXPECT_FALSE(s.busy());

  Session sync = must_open(repo.dir(), Session::Mode::Waiting);
  Session inline_run = must_open(repo.dir(), Session::Mode::Inline);
  EXPECT_EQ(seen_of(s), seen_of(sync));
  EXPECT_EQ(seen_of(inline_run), seen_of(sync));
  EXPECT_EQ(s.message, sync.message);
  EXPECT_EQ(s.commits.size(), 6u);
  EXPECT_EQ(inline_run.runner(), nullptr);
}

TEST(Jobs, RapidSelectionsEndOnTheLastOneAndNeverShowAStaleCommit) {
  TestRepo repo;
  add_history(repo, 12);
  Gate gate(Topic::View);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  Opener opener{gate};
  gate.attach(s);

  s.select(Selection::commit(0));
  gate.wait_until_held();  // the first selection's read has started and waits
  // A burst of selections and key steps while it is held: each replaces the one before.
  for (std::size_t i = 1; i < 8; ++i) s.select(Selection::commit(i));
  s.step(Direction::Down, 2);
  s.step(Direction::Up);
  ASSERT_EQ(s.selection, Selection::commit(8));
  EXPECT_FALSE(s.details) << "the details panel waits for the selected commit's own details";
  gate.open();
  drain_checking_selection(s);

  Session sync = must_open(repo.dir(), Session::Mode::Waiting);
  sync.select(Selection::commit(8));
  ASSERT_TRUE(s.details);
  EXPECT_EQ(*s.details, *sync.details);
  ASSERT_EQ(s.commit_files.size(), sync.commit_files.size());
  ASSERT_EQ(s.diffs.size(), sync.diffs.size());
  for (std::size_t i = 0; i < s.diffs.size(); ++i) EXPECT_EQ(s.diffs[i].hunks, sync.diffs[i].hunks);
  EXPECT_EQ(s.opened, sync.opened);
  // Only the first (held) read and the last one ran to the end; the others were dropped unstarted.
  std::size_t views = 0;
  for (Topic t : gate.seen()) views += t == Topic::View;
  EXPECT_EQ(views, 2u);
}

TEST(Jobs, HistoryIsShownAsItIsWalkedAndEndsAsTheWholeLoad) {
  TestRepo repo;
  import_history(repo, 1500);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  std::vector<std::size_t> sizes;
  std::optional<Oid> picked;
  while (auto apply = s.runner()->wait_next()) {
    (*apply)(s);
    sizes.push_back(s.commits.size());
    // A row already shown is selected while the rest is still being walked.
    if (!picked && s.commits.size() > 5) {
      ASSERT_LT(s.commits.size(), 1500u) << "the first rows came before the whole list";
      picked = s.commits[5].id;
      s.select(Selection::commit(5));
    }
  }
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << "the list only grows";

  // The final list is the one a synchronous load gives, rows and lanes included.
  auto whole = history::load(s.repository(), Session::kHistoryLimit, Paths());
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(s.commits.size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    ASSERT_EQ(s.commits[i].id, (*whole)[i].id) << i;
    ASSERT_EQ(s.commits[i].row, (*whole)[i].row) << i;
  }
  EXPECT_EQ(s.message, "1500 commits");
  EXPECT_EQ(s.history_loads, 1u);
  ASSERT_EQ(s.selection, Selection::commit(5));
  ASSERT_TRUE(s.details);
  EXPECT_EQ(*s.details, *history::details(s.repository(), *picked));
  EXPECT_EQ(s.head_index, std::optional<std::size_t>(0));
}

// Scrolled to its end, a history cut at the limit walks on: three steps give the rows and lanes of
// one walk of everything.
TEST(Jobs, MoreBelowWalksOnAndEndsAsOneLongerWalk) {
  TestRepo repo;
  import_history(repo, 1300);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.history_limit = 500;
  s.reload();
  s.settle();
  EXPECT_EQ(s.commits.size(), 500u);
  EXPECT_TRUE(s.more_below());
  EXPECT_EQ(s.message, "500 commits (more below)");
  s.select(Selection::commit(499));
  s.settle();
  const Oid selected = s.commits[499].id;
  const std::size_t loads = s.history_loads;

  s.load_more();
  s.load_more();  // asked again while the first is under way: walks on once
  s.settle();
  EXPECT_EQ(s.commits.size(), 1000u);
  EXPECT_EQ(s.message, "1000 commits (more below)");
  s.load_more();
  s.settle();
  EXPECT_FALSE(s.more_below());
  EXPECT_EQ(s.message, "1300 commits");
  s.load_more();  // nothing is left: nothing happens
  s.settle();

  auto whole = history::load(s.repository(), 100000, Paths());
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(s.commits.size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    ASSERT_EQ(s.commits[i].id, (*whole)[i].id) << i;
    ASSERT_EQ(s.commits[i].row, (*whole)[i].row) << i;
  }
  EXPECT_EQ(s.selection, Selection::commit(499));
  EXPECT_EQ(s.commits[499].id, selected);
  EXPECT_EQ(s.history_loads, loads) << "walking on is no new load";
}

TEST(Jobs, ReloadDuringALoadDropsTheOlderLoad) {
  TestRepo repo;
  add_history(repo, 4);
  Gate gate(Topic::Reload);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  s.select(Selection::commit(1));
  s.settle();
  const Oid selected = s.commits[1].id;
  const std::size_t loads = s.history_loads;

  Opener opener{gate};
  gate.attach(s);
  s.reload();
  gate.wait_until_held();
  // The repository moves on while the first load is under way; the second load sees it.
  repo.commit_files("outside", {{"outside.txt", "o\n"}});
  s.reload();
  gate.open();
  drain_checking_selection(s);

  EXPECT_EQ(s.history_loads, loads + 1) << "the superseded load must not be applied";
  Session sync = must_open(repo.dir(), Session::Mode::Waiting);
  EXPECT_EQ(seen_of(s), seen_of(sync));
  EXPECT_EQ(s.message, "5 commits");
  // The selected commit stays selected by id across the reload.
  ASSERT_TRUE(s.selection && s.selection->as_commit());
  EXPECT_EQ(s.commits[s.selection->as_commit()->index].id, selected);
}

TEST(Jobs, CommitDuringALoadRunsAfterItAndEndsAsTheSynchronousCommit) {
  TestRepo repo;
  add_history(repo, 3);
  repo.write("a.txt", "a\n");
  Gate gate(Topic::Reload);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  s.stage(Side::Unstaged, 0);
  s.settle();
  ASSERT_EQ(s.changes.staged.size(), 1u);

  Opener opener{gate};
  gate.attach(s);
  s.reload();
  gate.wait_until_held();
  s.commit("add a");
  EXPECT_EQ(s.write_in_progress(), std::optional<std::string>(Session::kCommitting));
  gate.open();
  s.settle();

  EXPECT_EQ(s.write_in_progress(), std::nullopt);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "add a\n");
  EXPECT_NE(s.message.find("add a"), std::string::npos) << s.message;
  ASSERT_EQ(s.commits.size(), 4u);
  EXPECT_EQ(s.commits.front().id.hex(), repo.head());
  EXPECT_EQ(s.head_index, std::optional<std::size_t>(0));
  Session sync = must_open(repo.dir(), Session::Mode::Waiting);
  EXPECT_EQ(seen_of(s), seen_of(sync));
  // The load asked for first ran first; the commit's own read of the history came after it.
  const auto topics = gate.seen();
  ASSERT_GE(topics.size(), 2u);
  EXPECT_EQ(topics[0], Topic::Reload);
  EXPECT_EQ(topics[1], Topic::Command);
}

TEST(Jobs, WritesRunOneAtATimeInTheOrderAsked) {
  TestRepo repo;
  add_history(repo, 2);
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  Gate gate(Topic::Command);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  ASSERT_EQ(s.changes.unstaged.size(), 2u);

  Opener opener{gate};
  gate.attach(s);
  s.stage(Side::Unstaged, 0);  // a.txt
  gate.wait_until_held();
  EXPECT_EQ(s.write_in_progress(), std::optional<std::string>("Staging\xE2\x80\xA6"));
  s.stage(Side::Unstaged, 1);  // b.txt, by the list as it was shown
  s.commit("both");
  gate.open();
  s.settle();

  EXPECT_EQ(repo.git({"show", "--name-only", "--format=%s", "HEAD"}), "both\n\na.txt\nb.txt\n");
  EXPECT_TRUE(s.changes.staged.empty());
  EXPECT_TRUE(s.changes.unstaged.empty());
  std::size_t writes = 0;
  for (Topic t : gate.seen()) writes += t == Topic::Command;
  EXPECT_EQ(writes, 3u);
}

// A poll is skipped while any of our own work is queued or runs: beside a write it could take the
// index lock or read a half-written state, and two polls would only repeat each other.
TEST(Jobs, PollNeverStartsBesideAWriteOrAnotherPoll) {
  struct Case {
    const char* name;
    Topic held;
    bool write_queued;  // a write waits behind the held job
  };
  const Case cases[] = {
      {"a write runs", Topic::Command, false},
      {"a write is queued", Topic::Reload, true},
      {"a poll runs", Topic::Poll, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    add_history(repo, 2);
    repo.write("a.txt", "a\n");
    Gate gate(c.held);
    Session s = must_open(repo.dir(), Session::Mode::Background);
    s.settle();
    Opener opener{gate};
    gate.attach(s);
    if (c.held == Topic::Command) s.stage(Side::Unstaged, 0);
    if (c.held == Topic::Reload) s.reload();
    if (c.held == Topic::Poll) s.poll();
    gate.wait_until_held();
    if (c.write_queued) s.stage(Side::Unstaged, 0);
    repo.write("b.txt", "b\n");  // something for a poll to find
    s.poll();
    s.poll();
    gate.open();
    s.settle();

    std::size_t polls = 0;
    for (Topic t : gate.seen()) polls += t == Topic::Poll;
    EXPECT_EQ(polls, c.held == Topic::Poll ? 1u : 0u);
    // Once idle, a poll runs again and finds an outside change.
    repo.write("c.txt", "c\n");
    s.poll();
    s.settle();
    std::vector<std::string> unstaged;
    for (const Entry& e : s.changes.unstaged) unstaged.push_back(e.path);
    EXPECT_NE(std::find(unstaged.begin(), unstaged.end(), "c.txt"), unstaged.end());
  }
}

// A failed command leaves what was shown as it was and says what git said, exactly as the
// synchronous run does.
TEST(Jobs, FailedBackgroundCommandsReportLikeTheSynchronousRun) {
  struct Case {
    const char* name;
    void (*act)(Session&);
  };
  const Case cases[] = {
      {"commit with nothing staged", [](Session& s) { s.commit("nothing"); }},
      {"branch with a bad name", [](Session& s) { s.create_branch("bad..name"); }},
      {"switch to a missing branch", [](Session& s) { s.switch_to("missing"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    add_history(repo, 2);
    Session background = must_open(repo.dir(), Session::Mode::Background);
    background.settle();
    const Seen before = seen_of(background);
    c.act(background);
    background.settle();

    Session sync = must_open(repo.dir(), Session::Mode::Waiting);
    c.act(sync);
    EXPECT_FALSE(background.message.empty());
    EXPECT_EQ(background.message, sync.message);
    EXPECT_EQ(seen_of(background), before);
    EXPECT_EQ(seen_of(sync), before);
  }
}

TEST(Jobs, ClosingWaitsForTheRunningWriteAndDropsTheReads) {
  TestRepo repo;
  add_history(repo, 2);
  repo.write("a.txt", "a\n");
  Gate gate(Topic::Command);
  std::optional<Session> s = must_open(repo.dir(), Session::Mode::Background);
  s->settle();
  Opener opener{gate};
  gate.attach(*s);
  s->stage(Side::Unstaged, 0);
  gate.wait_until_held();
  s->reload();  // queued behind the write: dropped by the close

  const jobs::Runner* runner = s->runner();
  std::thread closing([&] { s.reset(); });
  while (!runner->stopping()) std::this_thread::yield();  // the close has begun
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "") << "the held write has not run yet";
  gate.open();
  closing.join();

  // The write that had started was finished, not interrupted.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
  const auto topics = gate.seen();
  EXPECT_EQ(std::count(topics.begin(), topics.end(), Topic::Reload), 0);
}

// A commit's details, files and diffs are objects read by id: they are read on a worker of their
// own and shown while a write or a history load still holds the ordered worker.
TEST(Jobs, ACommitIsShownWhileTheOrderedWorkIsHeld) {
  struct Case {
    const char* name;
    Topic held;
    void (*start)(Session&);
  };
  const Case cases[] = {
      {"a write runs", Topic::Command, [](Session& s) { s.stage(Side::Unstaged, 0); }},
      {"a history load runs", Topic::Reload, [](Session& s) { s.reload(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    add_history(repo, 6);
    repo.write("a.txt", "a\n");
    Gate gate(c.held);
    Session s = must_open(repo.dir(), Session::Mode::Background);
    s.settle();
    const std::size_t loads = s.history_loads;
    Opener opener{gate};
    gate.attach(s);
    c.start(s);
    gate.wait_until_held();
    Watchdog watchdog(gate);

    s.select(Selection::commit(2));
    const Oid id = s.commits[2].id;
    apply_until(s, [&] { return s.details.has_value(); });
    // The held job has not run: its results are not in, and the repository is as it was.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(s.history_loads, loads);
    EXPECT_TRUE(s.busy());

    Session sync = must_open(repo.dir(), Session::Mode::Waiting);
    sync.select(Selection::commit(2));
    ASSERT_TRUE(sync.details);
    EXPECT_EQ(*s.details, *sync.details);
    ASSERT_EQ(s.commit_files.size(), sync.commit_files.size());
    ASSERT_EQ(s.diffs.size(), sync.diffs.size());
    for (std::size_t i = 0; i < s.diffs.size(); ++i) EXPECT_EQ(s.diffs[i].hunks, sync.diffs[i].hunks);

    gate.open();
    drain_checking_selection(s);
    // The held job's result came after the view and kept it: the same commit, still shown.
    ASSERT_TRUE(s.selection && s.selection->as_commit());
    EXPECT_EQ(s.commits[s.selection->as_commit()->index].id, id);
    ASSERT_TRUE(s.details);
    EXPECT_EQ(*s.details, *sync.details);
    if (c.held == Topic::Command) {
      EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
    } else {
      EXPECT_EQ(s.history_loads, loads + 1);
    }
  }
}

// Clicks and key steps through the history while a write is held: each selection replaces the one
// before, and only the last one's details ever show.
TEST(Jobs, SelectionsDuringAHeldWriteEndOnTheLastOne) {
  TestRepo repo;
  add_history(repo, 12);
  commit_two_long_files(repo);
  repo.write("a.txt", "a\n");
  Gate gate(Topic::Command);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  Opener opener{gate};
  gate.attach(s);
  s.stage(Side::Unstaged, 0);
  gate.wait_until_held();
  Watchdog watchdog(gate);

  for (std::size_t i = 8; i >= 1; --i) s.select(Selection::commit(i));
  s.step(Direction::Up);
  ASSERT_EQ(s.selection, Selection::commit(0));
  apply_until(s, [&] { return s.details.has_value(); });
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "") << "the write is still held";
  EXPECT_EQ(s.details->message, "two long files\n");
  ASSERT_EQ(s.commit_files.size(), 2u);
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.more_files, 1u);

  // The file not yet read is opened while the write is still held.
  const auto second = FileRef::commit(1);
  s.open_file(second);
  const auto shows_second = [&] {
    return std::any_of(s.diffs.begin(), s.diffs.end(), [&](const FileDiff& d) { return d.file == second; });
  };
  apply_until(s, shows_second);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");

  gate.open();
  drain_checking_selection(s);
  EXPECT_EQ(s.selection, Selection::commit(0));
  EXPECT_TRUE(shows_second());
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
}

// A file of the selected commit is opened, and a new status is applied before its diff arrives:
// the commit's files did not change, so the diff is still shown.
TEST(Jobs, AStatusAppliedMeanwhileKeepsTheCommitFileAskedFor) {
  TestRepo repo;
  add_history(repo, 2);
  commit_two_long_files(repo);
  Gate gate(Topic::View);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  s.select(Selection::commit(0));
  s.settle();
  ASSERT_EQ(s.diffs.size(), 1u);
  Opener opener{gate};
  gate.attach(s);
  Watchdog watchdog(gate);

  const auto second = FileRef::commit(1);
  s.open_file(second);
  gate.wait_until_held();
  repo.write("new.txt", "n\n");
  s.reload_changes();
  apply_until(s, [&] { return !s.changes.unstaged.empty(); });
  gate.open();
  drain_checking_selection(s);

  EXPECT_EQ(s.opened, std::optional<FileRef>(second));
  EXPECT_TRUE(std::any_of(s.diffs.begin(), s.diffs.end(), [&](const FileDiff& d) { return d.file == second; }))
      << "the opened file's diff was dropped";
}

// The selected commit is replaced by an amend: whichever comes first, the commit's own view or the
// reload without it, the details of a commit no longer selected are never shown, and none remain.
TEST(Jobs, ACommitRemovedByAnAmendNeverShowsItsDetails) {
  struct Case {
    const char* name;
    Topic held;  // View: the view arrives after the reload; Command: before the amend runs
  };
  const Case cases[] = {{"view after the reload", Topic::View}, {"view before the amend", Topic::Command}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    add_history(repo, 3);
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    Gate gate(c.held);
    Session s = must_open(repo.dir(), Session::Mode::Background);
    s.settle();
    const std::string before = repo.head();
    Opener opener{gate};
    gate.attach(s);
    Watchdog watchdog(gate);

    s.select(Selection::commit(0));  // the commit the amend replaces, in the row it will take
    if (c.held == Topic::View) gate.wait_until_held();
    s.commit("amended", /*amend=*/true);
    if (c.held == Topic::View) {
      // The amend and its reload are applied while the view of the old commit is still held.
      apply_until(s, [&] { return !s.commits.empty() && s.commits.front().id.hex() != before; });
      EXPECT_FALSE(s.details);
    } else {
      gate.wait_until_held();
      apply_until(s, [&] { return s.details.has_value(); });
    }
    gate.open();
    drain_checking_selection(s);

    ASSERT_NE(repo.head(), before);
    EXPECT_EQ(s.commits.front().id.hex(), repo.head());
    EXPECT_EQ(s.commits.front().summary, "amended");
    EXPECT_FALSE(s.details) << "the removed commit's details stayed";
    EXPECT_TRUE(s.commit_files.empty());
    EXPECT_TRUE(s.diffs.empty());
  }
}

// Closing while a commit's read runs: the read is told to stop, nothing it hands back is applied,
// and its thread is joined with the rest.
TEST(Jobs, ClosingCancelsACommitReadAndJoinsItsWorker) {
  TestRepo repo;
  add_history(repo, 2);
  Gate gate(Topic::View);
  std::optional<Session> s = must_open(repo.dir(), Session::Mode::Background);
  s->settle();
  Opener opener{gate};
  gate.attach(*s);
  std::atomic<bool> ran{false}, saw_cancel{false};
  s->runner()->submit(
      jobs::Kind::Read, Topic::View, "Loading the commit\xE2\x80\xA6",
      [&](jobs::Context& ctx) -> jobs::Apply {
        saw_cancel = ctx.cancelled();
        ran = true;
        return [](Session&) { ADD_FAILURE() << "a read applied after the close"; };
      },
      jobs::Lane::Objects);
  gate.wait_until_held();

  const jobs::Runner* runner = s->runner();
  std::thread closing([&] { s.reset(); });
  while (!runner->stopping()) std::this_thread::yield();  // the close has begun
  gate.open();
  closing.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(saw_cancel) << "the running read was not told to stop";
}

TEST(Jobs, ActivityNamesTheRunningWorkOnceItRanLongEnough) {
  TestRepo repo;
  add_history(repo, 2);
  Gate gate(Topic::Reload);
  Session s = must_open(repo.dir(), Session::Mode::Background);
  s.settle();
  EXPECT_EQ(s.activity(std::chrono::seconds(0)), std::nullopt);
  Opener opener{gate};
  gate.attach(s);
  s.reload();
  gate.wait_until_held();
  EXPECT_EQ(s.activity(std::chrono::seconds(0)), std::optional<std::string>("Loading history\xE2\x80\xA6"));
  EXPECT_EQ(s.activity(std::chrono::hours(1)), std::nullopt);
  gate.open();
  s.settle();
  EXPECT_EQ(s.activity(std::chrono::seconds(0)), std::nullopt);
  EXPECT_EQ(s.message, "2 commits");
}

}  // namespace
}  // namespace varnel
