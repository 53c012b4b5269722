// The watch for outside changes: every kind of outside change is reported once its burst settles,
// and the poll it triggers leaves the session as a timed poll would; nothing is reported without
// an outside event (the poll's own git runs and the session's own actions included); ignored
// folders are not watched; the watch gives up visibly when it cannot watch everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/session.h"
#include "core/watch.h"
#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestRepo;

// A quiet time well above the gaps inside one git command or one loop of writes on a loaded test
// machine, so that one burst is never reported as two.
Watcher::Options test_options() {
  Watcher::Options o;
  o.quiet = 250ms;
  o.longest = 10s;
  return o;
}

Session open_session(const fs::path& dir) {
  auto s = Session::create(dir);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return std::move(s).value();
}

void wait_until_set_up(Watcher& w) {
  for (int i = 0; i < 500 && w.state() == Watcher::State::Starting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.state(), Watcher::State::Watching) << w.note();
}

// Whether the watch reports a change within `limit`.
bool reported_within(Watcher& w, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (w.take_changed()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return w.take_changed();
}

// How many more reports come before the watch has been quiet for twice the tests' quiet time.
int reports_until_quiet(Watcher& w) {
  int reports = 0;
  while (reported_within(w, 2 * test_options().quiet)) ++reports;
  return reports;
}

// What a timed poll would show, asked of git without taking the index lock (a status that
// refreshed the index would itself be an outside change to the watch).
void expect_matches_git(const Session& watched, TestRepo& repo, const fs::path& dir, const std::string& what) {
  const std::string d = dir.string();
  EXPECT_EQ(watched.raw_status, repo.git({"-C", d, "--no-optional-locks", "status", "--porcelain=v1", "-z", "-uall"})) << what;
  ASSERT_TRUE(watched.head.has_value()) << what;
  EXPECT_EQ(watched.head->hex() + "\n", repo.git({"-C", d, "rev-parse", "HEAD"})) << what;
  EXPECT_EQ(std::to_string(watched.commits.size()) + "\n", repo.git({"-C", d, "rev-list", "--all", "--count"})) << what;
}

// A session with a settled watch: the report of the set-up itself is taken.
struct Watched {
  Session session;
  std::unique_ptr<Watcher> watcher;
  explicit Watched(const fs::path& dir, Watcher::Options options = test_options())
      : session(open_session(dir)), watcher(Watcher::start(session.repository(), nullptr, options)) {
    EXPECT_NE(watcher, nullptr);
    if (!watcher) return;
    wait_until_set_up(*watcher);
    EXPECT_TRUE(reported_within(*watcher, 2s)) << "the set-up reports once";
    session.poll();
  }
};

TEST(Watch, EveryOutsideChangeIsReportedOnceAndThePollMatchesATimedOne) {
  struct Case {
    const char* what;
    std::function<void(TestRepo&)> change;
  };
  // Cases run in order on one repository; each leaves the work tree as the next expects it.
  const std::vector<Case> cases = {
      {"outside edit", [](TestRepo& r) { r.write("a.txt", "one\nedited\n"); }},
      {"outside stage", [](TestRepo& r) { r.git({"add", "--", "a.txt"}); }},
      {"outside commit", [](TestRepo& r) { r.git({"commit", "--quiet", "-m", "outside"}); }},
      {"outside branch switch", [](TestRepo& r) { r.git({"switch", "--quiet", "side"}); }},
      {"HEAD's branch moved", [](TestRepo& r) { r.git({"update-ref", "refs/heads/side", "main"}); }},
      {"new nested folder with a file", [](TestRepo& r) { r.write("new/deeper/f.txt", "fresh\n"); }},
      {"file staged in the new folder", [](TestRepo& r) { r.git({"add", "--", "new/deeper/f.txt"}); }},
      {"edit inside the new folder", [](TestRepo& r) { r.write("new/deeper/f.txt", "fresh\nagain\n"); }},
      {"folder deleted", [](TestRepo& r) { fs::remove_all(r.dir() / "dir"); }},
      {"folder recreated", [](TestRepo& r) { r.write("dir/sub/x.txt", "x\n"); }},
      {"edit inside the recreated folder", [](TestRepo& r) { r.write("dir/sub/x.txt", "x changed\n"); }},
      {"folder moved within the tree", [](TestRepo& r) { fs::rename(r.dir() / "dir", r.dir() / "moved"); }},
      {"edit inside the moved folder", [](TestRepo& r) { r.write("moved/sub/x.txt", "x moved\n"); }},
      {"file removed", [](TestRepo& r) { r.remove("b.txt"); }},
  };

  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}, {"b.txt", "bee\n"}, {"dir/sub/x.txt", "x\n"}});
  repo.git({"branch", "side"});
  repo.commit_files("second", {{"c.txt", "sea\n"}});
  Watched w(repo.dir());
  ASSERT_NE(w.watcher, nullptr);

  for (const Case& c : cases) {
    c.change(repo);
    ASSERT_TRUE(reported_within(*w.watcher, 5s)) << c.what;
    // A work-tree change is reported at once and, when more of it came after that, once more at
    // the end of its burst: never more than that.
    EXPECT_LE(reports_until_quiet(*w.watcher), 1) << c.what;
    w.session.poll();
    expect_matches_git(w.session, repo, repo.dir(), c.what);
    // Nothing more: neither the rest of the burst nor the poll's own git runs report again.
    EXPECT_FALSE(reported_within(*w.watcher, 700ms)) << c.what << ": reported twice";
  }
}

TEST(Watch, ABurstOfAThousandWritesIsAtMostTwoPolls) {
  TestRepo repo;
  for (int i = 0; i < 1000; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "seed\n");
  repo.commit("seed");
  Watched w(repo.dir());
  ASSERT_NE(w.watcher, nullptr);

  for (int i = 0; i < 1000; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "edit\n");
  ASSERT_TRUE(reported_within(*w.watcher, 5s));
  EXPECT_LE(reports_until_quiet(*w.watcher), 1) << "its start and its end, nothing between";
  w.session.poll();
  EXPECT_FALSE(reported_within(*w.watcher, 1s)) << "the poll reported itself";
  EXPECT_EQ(w.session.changes.unstaged.size(), 1000u);
  expect_matches_git(w.session, repo, repo.dir(), "after the burst");
}

TEST(Watch, AnEditIsReportedAtOnceAndTheRestOfItsBurstAtItsEnd) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}, {"b.txt", "bee\n"}});
  Watcher::Options options;
  options.quiet = 3s;
  options.longest = 30s;
  Watched w(repo.dir(), options);
  ASSERT_NE(w.watcher, nullptr);
  // Let the set-up's own report age past the quiet time, as an edit made a while after opening.
  EXPECT_FALSE(reported_within(*w.watcher, 3s));

  // Well before the quiet time: the first event of a burst does not wait for the burst to end.
  repo.write("a.txt", "one\nedited\n");
  EXPECT_TRUE(reported_within(*w.watcher, 1500ms)) << "an edit waited for the quiet time";
  w.session.poll();
  // More of the same burst is reported at its end, not at once...
  repo.write("b.txt", "bee\nedited\n");
  EXPECT_FALSE(reported_within(*w.watcher, 1s)) << "the rest of a burst led a report of its own";
  // ...and is not lost.
  EXPECT_TRUE(reported_within(*w.watcher, 10s));
  w.session.poll();
  expect_matches_git(w.session, repo, repo.dir(), "after the burst");
}

TEST(Watch, AnEndlessBurstIsStillReportedAfterTheLongestWait) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}});
  Watcher::Options options;
  options.quiet = 200ms;
  options.longest = 400ms;
  Watched w(repo.dir(), options);
  ASSERT_NE(w.watcher, nullptr);

  // A write every 50 ms never leaves the 200 ms of quiet. Its first write is reported at once;
  // after that only the 400 ms bound reports.
  repo.write("a.txt", "first write\n");
  ASSERT_TRUE(reported_within(*w.watcher, 5s));
  bool reported_while_writing = false;
  for (int i = 0; i < 40 && !reported_while_writing; ++i) {
    repo.write("a.txt", "write " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(50ms);
    reported_while_writing = w.watcher->take_changed();
  }
  EXPECT_TRUE(reported_while_writing);
}

TEST(Watch, TheSessionsOwnActionsAndPollsReportNothing) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}, {"b.txt", "bee\n"}});
  repo.write("a.txt", "one\ntwo\n");
  Watched w(repo.dir());
  ASSERT_NE(w.watcher, nullptr);
  Session& s = w.session;

  // The way the frame uses it: an action that refreshed the index (each one ends with such a
  // status run) drops the git directory's events it caused.
  // A read (a click on the working row, a reload) never writes the index, so it leaves no event.
  struct Step {
    const char* what;
    std::function<void()> run;
    bool writes = true;
  };
  const std::vector<Step> steps = {
      {"select the working row", [&] { s.select(Selection::side(Side::Unstaged)); }, false},
      {"stage", [&] { s.stage(Side::Unstaged, 0); }},
      {"unstage", [&] { s.stage(Side::Staged, 0); }},
      {"stage again", [&] { s.stage(Side::Unstaged, 0); }},
      {"commit", [&] { s.commit("from the session"); }},
      {"create a branch", [&] { s.create_branch("topic"); }},
      {"switch", [&] { s.switch_to("topic"); }},
      {"reload", [&] { s.reload(); }, false},
  };
  for (const Step& step : steps) {
    const std::size_t before = s.index_refreshes;
    step.run();
    if (step.writes) {
      ASSERT_GT(s.index_refreshes, before) << step.what << " ends with a status run that may write the index";
    } else {
      ASSERT_EQ(s.index_refreshes, before) << step.what << " only reads";
    }
    // The kernel has handed every event of the action to the watch's thread long before its
    // status run ends; forget_repository_events drops them.
    std::this_thread::sleep_for(20ms);
    w.watcher->forget_repository_events();
    EXPECT_FALSE(reported_within(*w.watcher, 700ms)) << step.what;
    // A poll after it (the safety timer) finds nothing and causes nothing.
    const auto loads = s.history_loads;
    s.poll();
    EXPECT_EQ(s.history_loads, loads) << step.what;
    EXPECT_FALSE(reported_within(*w.watcher, 500ms)) << step.what << ": the poll reported itself";
  }
  // Forgetting drops the git directory's events only: an outside edit in the same moment stays.
  repo.git({"branch", "outside"});
  repo.write("b.txt", "bee\nedited\n");
  std::this_thread::sleep_for(20ms);
  w.watcher->forget_repository_events();
  EXPECT_TRUE(reported_within(*w.watcher, 5s));
}

TEST(Watch, IgnoredFoldersAreNotWatchedUntilTheyStopBeingIgnored) {
  TestRepo repo;
  repo.commit_files("first", {{".gitignore", "build/\n*.o\n"}, {"src/main.c", "int main;\n"}});
  // build/ matches a rule itself; objs/ only holds ignored files today, so a source file may
  // still appear there and it must stay watched.
  repo.write("build/deep/er/out.bin", "binary\n");
  repo.write("objs/main.o", "object\n");
  Watched w(repo.dir());
  ASSERT_NE(w.watcher, nullptr);

  repo.write("build/deep/er/more.bin", "binary\n");
  repo.write("build/deep/new-folder/x.bin", "binary\n");
  EXPECT_FALSE(reported_within(*w.watcher, 700ms)) << "a write below an ignored folder";

  repo.write("objs/extra.c", "int extra;\n");
  EXPECT_TRUE(reported_within(*w.watcher, 5s)) << "a folder of ignored files is watched";
  w.session.poll();
  expect_matches_git(w.session, repo, repo.dir(), "objs");

  // The folder stops being ignored: the changed .gitignore makes the walk run again.
  repo.write(".gitignore", "*.o\n");
  ASSERT_TRUE(reported_within(*w.watcher, 5s));
  w.session.poll();
  repo.write("build/deep/er/out.bin", "rebuilt\n");
  EXPECT_TRUE(reported_within(*w.watcher, 5s)) << "build/ is watched once no rule ignores it";
  w.session.poll();
  expect_matches_git(w.session, repo, repo.dir(), "build");
}

TEST(Watch, ALinkedWorktreeSeesItsBranchMovedFromTheMainOne) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}});
  repo.git({"branch", "side"});
  repo.commit_files("second", {{"b.txt", "bee\n"}});
  const fs::path linked = repo.dir() / "linked";
  repo.git({"worktree", "add", "--quiet", linked.string(), "side"});
  Watched w(linked);
  ASSERT_NE(w.watcher, nullptr);
  const auto before = w.session.head;

  // The branch lives in the common directory's refs; the linked worktree's HEAD names it.
  repo.git({"update-ref", "refs/heads/side", "main"});
  ASSERT_TRUE(reported_within(*w.watcher, 5s));
  w.session.poll();
  expect_matches_git(w.session, repo, linked, "linked worktree");
  EXPECT_NE(w.session.head, before);

  // And its own index lives in its own git directory.
  repo.git({"-C", linked.string(), "rm", "--quiet", "--cached", "a.txt"});
  ASSERT_TRUE(reported_within(*w.watcher, 5s));
  w.session.poll();
  expect_matches_git(w.session, repo, linked, "linked worktree index");
}

TEST(Watch, TooManyFoldersFallBackToPollingAndSaySo) {
  TestRepo repo;
  for (int i = 0; i < 12; ++i) repo.write("d" + std::to_string(i) + "/f.txt", "f\n");
  repo.commit("twelve folders");
  Session s = open_session(repo.dir());
  Watcher::Options options = test_options();
  options.watch_limit = 8;
  std::atomic<int> wakes{0};
  auto w = Watcher::start(s.repository(), [&] { ++wakes; }, options);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 500 && w->state() == Watcher::State::Starting; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w->state(), Watcher::State::Failed);
  EXPECT_NE(w->note().find("limit of 8 watched folders"), std::string::npos) << w->note();
  EXPECT_EQ(w->folders(), 0u);
  EXPECT_EQ(wakes, 1) << "the caller learns of the failure at once";
  // Nothing is reported any more: the timed poll has taken over.
  repo.write("d0/f.txt", "changed\n");
  EXPECT_FALSE(reported_within(*w, 500ms));
}

// The frame with a watch: it polls in the frame after the watch woke the host, otherwise only on
// the one-minute safety timer; its own actions wake nothing. The frames run on toolkit time, the watch
// on the clock.
TEST(WatchedFrame, PollsWhenWokenAndOtherwiseOnlyOnTheSafetyTimer) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}});
  std::atomic<int> wakes{0};  // outlives the app, whose watch's thread calls the wake
  auto created = GitApp::create(repo.dir());
  ASSERT_TRUE(created.ok());
  GitApp app = std::move(created).value();
  headless::Context ui;
  EXPECT_EQ(app.refresh_note(), "Polling for outside changes every 1.5 s");

  app.watch([&] { ++wakes; });
  auto woken_after = [&](int seen) {
    for (int i = 0; i < 500 && wakes.load() == seen; ++i) std::this_thread::sleep_for(10ms);
    return wakes.load() > seen;
  };
  ASSERT_TRUE(woken_after(0)) << "the set-up wakes the host";
  ASSERT_EQ(app.refresh_note().rfind("Watching ", 0), 0u) << app.refresh_note();
  ui.move_away();
  ui.frame(app, 0.5f);
  EXPECT_DOUBLE_EQ(app.last_poll, ui.time()) << "the set-up's report is polled at once";
  EXPECT_NEAR(app.repaint_after, 60.0, 0.05) << "the next frame is the safety poll's";

  // Idle: 55 s of frames without a poll.
  double polled = app.last_poll;
  ui.run_for(app, 55.0, 0.5f);
  EXPECT_DOUBLE_EQ(app.last_poll, polled);

  // An outside commit wakes the host, and the next frame shows it.
  int seen = wakes.load();
  repo.commit_files("second", {{"b.txt", "bee\n"}});
  ASSERT_TRUE(woken_after(seen));
  ui.frame(app, 0.5f);
  EXPECT_DOUBLE_EQ(app.last_poll, ui.time());
  EXPECT_EQ(app.session.commits.size(), 2u);

  // An outside edit, then staging it from the frame: the stage writes the index, and that wakes
  // nothing.
  seen = wakes.load();
  repo.write("a.txt", "one\ntwo\n");
  ASSERT_TRUE(woken_after(seen));
  ui.frame(app, 0.5f);
  ASSERT_EQ(app.session.changes.unstaged.size(), 1u);
  auto click = [&](const std::string& name) {
    const auto at = headless::Context::center(app, name);
    ASSERT_TRUE(at.has_value()) << name;
    ui.click(app, *at);
  };
  click("history.side.unstaged");
  ui.frame(app, 0.5f);
  polled = app.last_poll;
  seen = wakes.load();
  click("files.stage.unstaged.0");
  ASSERT_EQ(app.session.changes.staged.size(), 1u);
  EXPECT_FALSE(woken_after(seen)) << "the frame's own stage woke the host";
  ui.move_away();
  ui.frame(app, 0.5f);
  EXPECT_DOUBLE_EQ(app.last_poll, polled);

  // The safety timer: a poll a minute after the last one, with no event at all.
  ui.run_for(app, polled + 59.5 - ui.time(), 0.5f);
  EXPECT_DOUBLE_EQ(app.last_poll, polled);
  ui.run_for(app, 1.0, 0.5f);
  EXPECT_GT(app.last_poll, polled + 60.0);
}

// A host that sleeps exactly as long as the frame asks (the window's idle loop) gets each poll on
// time: every 1.5 s without a watch, not every other frame.
TEST(WatchedFrame, AHostSleepingAsAskedMeetsEveryPollDeadline) {
  TestRepo repo;
  repo.commit_files("first", {{"a.txt", "one\n"}});
  auto created = GitApp::create(repo.dir());
  ASSERT_TRUE(created.ok());
  GitApp app = std::move(created).value();
  headless::Context ui;
  ui.move_away();
  ui.frame(app, 0.5f);
  std::vector<double> polls;
  for (int i = 0; i < 8; ++i) {
    const double before = app.last_poll;
    ui.frame(app, static_cast<float>(app.repaint_after));
    if (app.last_poll != before) polls.push_back(app.last_poll);
  }
  ASSERT_GE(polls.size(), 6u) << "a frame landed before its poll's deadline";
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_LT(polls[i] - polls[i - 1], 1.6) << i;
}

TEST(Watch, ABareRepositoryHasNothingToWatch) {
  TestRepo repo(/*bare=*/true);
  Session s = open_session(repo.dir());
  EXPECT_EQ(Watcher::start(s.repository(), nullptr), nullptr);
}

}  // namespace
}  // namespace varnel
