// Fetch, pull and push as background jobs of the window, in headless frames over real repositories:
// progress reaches the window while git runs, Cancel and closing the window interrupt git, the
// credential prompt is answered in the window while the job waits, a fetch asked for while a poll
// runs waits for it, and over git's own daemon the results equal those of the same git commands.
#include <GLFW/glfw3.h>  // key codes
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/askpass.h"
#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/app_probe.h"
#include "tests/support/gate.h"
#include "tests/support/remotes.h"
#include "tests/support/repo.h"
#include "tests/support/servers.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::centre;
using testing::HeldRemote;
using testing::has;
using testing::item;
using testing::frames_until_idle;
using testing::open_in_background;
using testing::Remotes;
using testing::TempDir;
using testing::TestRepo;

const fs::path kHelper = fs::path(VARNEL_BINARY_DIR) / "varnel";

// Frames, as a window draws them, until `done` holds: at most 20 s of real time.
bool frames_until(headless::Context& ctx, GitApp& app, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    ctx.frame(app);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RemoteJobs, ProgressReachesTheWindowWhileGitRunsAndOtherWritesWait) {
  TempDir base, twin_base;
  Remotes ours(base.path()), twin(twin_base.path());
  for (Remotes* r : {&ours, &twin}) r->other_pushes_many();
  ours.work.git({"config", "fetch.unpackLimit", "1"});  // kept as a pack, which git counts as it arrives
  HeldRemote held(ours.work);
  HeldRemote::hold(held.after());
  GitApp app = open_in_background(ours.work.dir());
  headless::Context ctx;
  frames_until_idle(ctx, app);

  ctx.click(app, centre(item(app, "remote.fetch")));
  // What the window's thread reads while git still runs: the pack is in, git waits for its remote.
  std::optional<remote::Progress> shown;
  ASSERT_TRUE(frames_until(ctx, app, [&] {
    shown = app.remote.activity->latest();
    return fs::exists(held.served()) && shown && shown->fraction == 1.0 &&
           (shown->phase == "Receiving objects" || shown->phase == "Resolving deltas");
  })) << (shown ? shown->line : "no progress");
  ctx.frame(app);
  EXPECT_TRUE(app.remote.activity->running());
  EXPECT_TRUE(has(app, "remote.progress"));
  EXPECT_TRUE(has(app, "remote.cancel"));
  EXPECT_TRUE(has(app, "remote.phase"));
  EXPECT_FALSE(has(app, "status.message")) << "the progress takes the message's place";
  EXPECT_EQ(app.session.write_in_progress(), std::optional<std::string>("Fetching\xE2\x80\xA6"));
  EXPECT_LE(app.repaint_after, 0.1) << "frames keep coming while git runs";

  // Neither a pull nor a new branch starts meanwhile.
  ctx.click(app, centre(item(app, "remote.pull")));
  app.branch_name = "later";
  ctx.frame(app);
  ctx.click(app, centre(item(app, "branches.new")));
  EXPECT_EQ(app.branch_name, "later") << "the refused request left the field as it was";

  fs::remove(held.after());
  ASSERT_TRUE(frames_until(ctx, app, [&] { return !app.remote.activity->running(); }));
  frames_until_idle(ctx, app);
  twin.work.git({"fetch", "--all", "--prune"});
  EXPECT_EQ(ours.state(), twin.state());
  EXPECT_NE(app.session.message.find("main       -> origin/main"), std::string::npos) << app.session.message;
  EXPECT_EQ(app.session.branches.upstream.at("main"), (Branches::Divergence{0, 1}));
  EXPECT_TRUE(has(app, "status.message"));
  EXPECT_FALSE(has(app, "remote.progress"));
  EXPECT_GT(app.repaint_after, 0.1) << "and stop when it has ended";
}

TEST(RemoteJobs, CancelAndClosingTheWindowInterruptGitAndLeaveNoLock) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "window closed" : "Cancel");
    TempDir base;
    Remotes s(base.path());
    s.other_pushes_many();
    HeldRemote held(s.work);
    HeldRemote::hold(held.before());  // the remote never answers
    const std::string before = s.state();
    std::optional<GitApp> app(open_in_background(s.work.dir()));
    headless::Context ctx;
    frames_until_idle(ctx, *app);
    ctx.click(*app, centre(item(*app, "remote.fetch")));
    ASSERT_TRUE(frames_until(ctx, *app, [&] { return fs::exists(held.started()) && has(*app, "remote.cancel"); }));
    const auto started = std::chrono::steady_clock::now();
    if (close) {
      app.reset();
    } else {
      ctx.click(*app, centre(item(*app, "remote.cancel")));
      ASSERT_TRUE(frames_until(ctx, *app, [&] { return !app->remote.activity->running(); }));
      EXPECT_EQ(app->session.message, "fetch cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "interrupted, not waited out";
    EXPECT_EQ(s.state(), before);
    EXPECT_FALSE(s.lock_left());
    const auto fsck = s.work.try_git({"fsck", "--no-progress"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
  }
}

TEST(RemoteJobs, AFetchAskedWhileAPollRunsWaitsForItAndKeepsItsMessage) {
  TempDir base, twin_base;
  Remotes ours(base.path()), twin(twin_base.path());
  for (Remotes* r : {&ours, &twin}) {
    r->other_pushes_many();
    r->work.commit_files("outside", {{"c.txt", "c\n"}});  // a commit made outside: the poll reloads
  }
  // Opened before the outside commit's effect is seen: the session still shows one commit.
  GitApp app = open_in_background(ours.work.dir());
  headless::Context ctx;
  frames_until_idle(ctx, app);
  ours.work.commit_files("outside 2", {{"d.txt", "d\n"}});
  twin.work.commit_files("outside 2", {{"d.txt", "d\n"}});
  testing::Gate gate(jobs::Topic::Poll);
  testing::Opener opener{gate};
  gate.attach(app.session);
  app.session.poll();
  gate.wait_until_held();
  ctx.click(app, centre(item(app, "remote.fetch")));
  gate.open();
  ASSERT_TRUE(frames_until(ctx, app, [&] { return !app.remote.activity->running(); }));
  frames_until_idle(ctx, app);

  const auto seen = gate.seen();
  const auto poll = std::find(seen.begin(), seen.end(), jobs::Topic::Poll);
  const auto fetch = std::find(seen.begin(), seen.end(), jobs::Topic::Command);
  ASSERT_NE(fetch, seen.end());
  EXPECT_LT(poll, fetch) << "the fetch waited for the poll";
  twin.work.git({"fetch", "--all", "--prune"});
  EXPECT_EQ(ours.state(), twin.state());
  EXPECT_TRUE(std::any_of(app.session.commits.begin(), app.session.commits.end(),
                          [](const Commit& c) { return c.summary == "outside 2"; }))
      << "the commit the poll found is shown";
  EXPECT_EQ(app.session.branches.upstream.at("main"), (Branches::Divergence{2, 1}));
  EXPECT_NE(app.session.message.find("main       -> origin/main"), std::string::npos)
      << "the fetch's words stay in the message line: " << app.session.message;
}

// Resets the helper executable when a test ends, however it ends.
struct WithHelper {
  WithHelper() { askpass::set_helper_executable(kHelper); }
  ~WithHelper() { askpass::set_helper_executable(std::nullopt); }
};

TEST(RemoteJobs, CredentialsAreAskedInTheWindowWhileTheJobWaits) {
  ASSERT_TRUE(fs::exists(kHelper)) << kHelper;
  TempDir served;
  TestRepo seed;
  seed.commit_files("base", {{"a.txt", "a\n"}});
  seed.git({"clone", "--quiet", "--bare", seed.dir().string(), (served.path() / "origin.git").string()});
  const std::string password = "c0rrect horse";
  testing::HttpServer server(served.path(), "alice", password);
  ASSERT_GT(server.port(), 0);
  WithHelper helper;
  struct Case {
    std::string name;
    std::string typed;
    bool succeeds;
  };
  const Case cases[] = {{"wrong password", "hunter2", false}, {"right password", password, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo work;
    work.git({"remote", "add", "origin", server.url("origin.git")});
    GitApp app = open_in_background(work.dir());
    headless::Context ctx;
    frames_until_idle(ctx, app);
    ctx.click(app, centre(item(app, "remote.fetch")));
    // Each prompt as the user meets it: the modal over the window, typed into, Enter.
    auto answer = [&](const std::string& prompt, const std::string& typed) {
      ASSERT_TRUE(frames_until(ctx, app, [&] {
        const auto p = app.remote.prompts->pending();
        return p && p->text.starts_with(prompt) && has(app, "remote.prompt.field");
      })) << prompt;
      EXPECT_TRUE(app.remote.activity->running()) << "the job waits for the answer";
      ctx.frame(app);  // the field takes the keyboard
      ctx.type(app, typed.c_str());
      ctx.press(app, GLFW_KEY_ENTER);
    };
    answer("Username for 'http://127.0.0.1:", "alice");
    answer("Password for 'http://alice@127.0.0.1:", c.typed);
    ASSERT_TRUE(frames_until(ctx, app, [&] { return !app.remote.activity->running(); }));
    frames_until_idle(ctx, app);
    const std::string& said = app.session.message;
    EXPECT_EQ(said.find(c.typed), std::string::npos) << "the secret never reaches the message line";
    if (c.succeeds) {
      EXPECT_EQ(work.git({"rev-parse", "origin/main"}), seed.git({"rev-parse", "main"}));
      EXPECT_NE(said.find("[new branch]"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("Authentication failed"), std::string::npos) << said;
      EXPECT_NE(work.try_git({"rev-parse", "-q", "--verify", "origin/main"}).exit_code, 0);
    }
  }

  // The window closes while a prompt waits for the user: git is interrupted, nothing is left waiting.
  TestRepo work;
  work.git({"remote", "add", "origin", server.url("origin.git")});
  std::optional<GitApp> app(open_in_background(work.dir()));
  headless::Context ctx;
  frames_until_idle(ctx, *app);
  ctx.click(*app, centre(item(*app, "remote.fetch")));
  ASSERT_TRUE(frames_until(ctx, *app, [&] { return app->remote.prompts->pending().has_value(); }));
  const auto closing = std::chrono::steady_clock::now();
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_NE(work.try_git({"rev-parse", "-q", "--verify", "origin/main"}).exit_code, 0);
}

TEST(RemoteJobs, OverGitDaemonTheResultsEqualThoseOfGit) {
  TempDir base;
  testing::GitDaemon daemon(base.path());
  Remotes ours(base.path(), "ours.git"), twin(base.path(), "twin.git");
  ours.work.git({"remote", "set-url", "origin", daemon.url("ours.git")});
  twin.work.git({"remote", "set-url", "origin", daemon.url("twin.git")});
  // Kept as a pack, so that git counts the objects on this side as well as on the daemon's.
  ours.work.git({"config", "fetch.unpackLimit", "1"});
  GitApp app = open_in_background(ours.work.dir());
  headless::Context ctx;
  frames_until_idle(ctx, app);
  struct Step {
    std::string name;
    std::function<void(Remotes&)> prepare;
    const char* button;
    std::vector<std::string> git;
    std::vector<std::string> phases;  // the last progress line git printed is one of these
    std::string said;
  };
  const Step steps[] = {
      {"fetch", [](Remotes& r) { r.other_pushes_many(); }, "remote.fetch", {"fetch", "--all", "--prune"},
       {"Receiving objects", "Unpacking objects", "Resolving deltas"}, "main       -> origin/main"},
      {"pull", [](Remotes& r) { r.other_pushes_many(1); }, "remote.pull", {"pull"}, {"Receiving objects", "Unpacking objects", "Resolving deltas"},
       "Fast-forward"},
      {"push", [](Remotes& r) { r.work.commit_files("mine", {{"c.txt", "c\n"}}); }, "remote.push", {"push"},
       {"Writing objects", "remote: Resolving deltas"}, "main -> main"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.prepare(ours);
    step.prepare(twin);
    app.session.reload();
    frames_until_idle(ctx, app);
    ASSERT_EQ(ours.state(), twin.state()) << "the twins start alike";
    ctx.click(app, centre(item(app, step.button)));
    ASSERT_TRUE(frames_until(ctx, app, [&] { return !app.remote.activity->running(); }));
    frames_until_idle(ctx, app);
    const auto by_hand = twin.work.try_git(step.git);
    EXPECT_EQ(by_hand.exit_code, 0) << by_hand.err;
    EXPECT_EQ(ours.state(), twin.state());
    EXPECT_NE(app.session.message.find(step.said), std::string::npos) << app.session.message;
    const auto last = app.remote.activity->latest();
    ASSERT_TRUE(last) << "git's progress came over the daemon's transport";
    EXPECT_EQ(last->fraction, 1.0) << last->line;
    EXPECT_NE(std::find(step.phases.begin(), step.phases.end(), last->phase), step.phases.end()) << last->line;
  }
}

}  // namespace
}  // namespace varnel
