// A session's remote commands on its worker thread, with no window: the caller's thread follows
// the progress, cancels, and closes the session while git runs. Also run under ThreadSanitizer,
// which checks what the worker, git's pump and the caller share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/remote.h"
#include "core/session.h"
#include "tests/support/remotes.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::HeldRemote;
using testing::Remotes;
using testing::TempDir;

// Applies results on this thread until `done` holds: at most 20 s.
template <class Done>
bool pump_until(Session& session, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    session.pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(RemoteSession, TheCallersThreadFollowsCancelsAndClosesACommandOnTheWorker) {
  TempDir base;
  Remotes s(base.path());
  s.other_pushes_many();
  s.work.git({"config", "fetch.unpackLimit", "1"});
  HeldRemote held(s.work);
  const std::string before = s.state();
  std::optional<Session> session(testing::must_open(s.work.dir(), Session::Mode::Background));
  session->settle();
  const auto activity = std::make_shared<remote::Activity>();

  // Cancelled while the remote does not answer: nothing changed, no lock left.
  HeldRemote::hold(held.before());
  session->fetch({activity, nullptr});
  EXPECT_TRUE(activity->running());
  EXPECT_EQ(session->write_in_progress(), std::optional<std::string>("Fetching\xE2\x80\xA6"));
  ASSERT_TRUE(pump_until(*session, [&] { return fs::exists(held.started()); }));
  activity->cancel();
  ASSERT_TRUE(pump_until(*session, [&] { return !activity->running(); }));
  EXPECT_EQ(session->message, "fetch cancelled");
  EXPECT_EQ(s.state(), before);
  EXPECT_FALSE(s.lock_left());

  // Followed to its end: the progress read here while git ran, the outcome applied here.
  fs::remove(held.before());
  fs::remove(held.started());
  HeldRemote::hold(held.after());
  session->fetch({activity, nullptr});
  std::optional<remote::Progress> seen;
  ASSERT_TRUE(pump_until(*session, [&] {
    seen = activity->latest();
    return fs::exists(held.served()) && seen && seen->fraction == 1.0;
  }));
  EXPECT_TRUE(activity->running());
  fs::remove(held.after());
  ASSERT_TRUE(pump_until(*session, [&] { return !activity->running(); }));
  session->settle();
  EXPECT_NE(session->message.find("main       -> origin/main"), std::string::npos) << session->message;
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{0, 1}));

  // Closed while the remote does not answer: git is interrupted, not waited out.
  fs::remove(held.started());
  HeldRemote::hold(held.before());
  s.other_pushes_many(1);
  const std::string fetched = s.state();
  session->fetch({activity, nullptr});
  ASSERT_TRUE(pump_until(*session, [&] { return fs::exists(held.started()); }));
  const auto closing = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_EQ(s.state(), fetched);
  EXPECT_FALSE(s.lock_left());
  const auto fsck = s.work.try_git({"fsck", "--no-progress"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
}

// Browsing during a fetch that waits for its remote: a commit clicked meanwhile shows its details
// and diffs while git still runs, and they stay once the fetch has ended and the history reloaded.
TEST(RemoteSession, ACommitSelectedWhileAFetchRunsShowsItsDetailsAtOnce) {
  TempDir base;
  Remotes s(base.path());
  s.work.commit_files("local", {{"b.txt", "b\n"}});
  s.other_pushes_many();
  HeldRemote held(s.work);
  std::optional<Session> session(testing::must_open(s.work.dir(), Session::Mode::Background));
  session->settle();
  ASSERT_EQ(session->commits.size(), 2u);
  const auto activity = std::make_shared<remote::Activity>();

  HeldRemote::hold(held.before());
  session->fetch({activity, nullptr});
  ASSERT_TRUE(pump_until(*session, [&] { return fs::exists(held.started()); }));
  session->select(Selection::commit(1));  // "base"
  const Oid base_id = session->commits[1].id;
  ASSERT_TRUE(pump_until(*session, [&] { return session->details.has_value(); }));
  EXPECT_TRUE(activity->running()) << "the fetch still waits for its remote";
  EXPECT_EQ(session->details->message, "base\n");
  ASSERT_EQ(session->commit_files.size(), 1u);
  EXPECT_EQ(session->commit_files[0].path, "a.txt");
  ASSERT_EQ(session->diffs.size(), 1u);
  EXPECT_FALSE(session->diffs[0].hunks.empty());

  fs::remove(held.before());
  ASSERT_TRUE(pump_until(*session, [&] { return !activity->running(); }));
  session->settle();
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{1, 1}));
  // The fetched commits are listed too; "base" stays selected in its new row.
  ASSERT_TRUE(session->selection && session->selection->as_commit());
  EXPECT_EQ(session->commits.at(session->selection->as_commit()->index).id, base_id);
  ASSERT_TRUE(session->details);
  EXPECT_EQ(session->details->message, "base\n");
}

}  // namespace
}  // namespace varnel
