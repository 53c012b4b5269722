// The user works in a terminal next to Varnel: while a session polls in a loop, another process
// commits and stages with git. None of the user's commands may fail because Varnel held the
// index lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/session.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

// What Varnel reads by itself or on a click (opening, a reload, the "Uncommitted changes" rows, a
// poll) never rewrites the index, even when its stat data is stale and git status would refresh
// it: only the user's own writes may take the index lock.
TEST(PollBesideGit, ReadsNeverRewriteTheIndex) {
  TestRepo repo;
  for (int i = 0; i < 20; ++i) repo.write("f" + std::to_string(i) + ".txt", "same\n");
  repo.write("dirty.txt", "a\n");
  repo.commit("seed");
  repo.write("dirty.txt", "b\n");
  // Same bytes, new times: the index's stat data no longer matches the files.
  auto stale = [&] {
    for (int i = 0; i < 20; ++i) {
      const auto f = repo.dir() / ("f" + std::to_string(i) + ".txt");
      std::filesystem::last_write_time(f, std::filesystem::last_write_time(f) + std::chrono::seconds(5));
    }
  };
  stale();
  // The index's own record of each file's stat data, as git reads it from the index file.
  auto read_index = [&] { return repo.git({"ls-files", "--debug"}); };
  const std::string before = read_index();

  auto created = Session::create(repo.dir());
  ASSERT_TRUE(created.ok());
  Session session = std::move(created).value();
  session.select(Selection::side(Side::Unstaged));
  ASSERT_FALSE(session.diffs.empty());
  session.select(Selection::side(Side::Staged));
  session.select(Selection::side(Side::Unstaged));
  session.reload_changes();
  session.reload();
  session.poll();
  EXPECT_EQ(read_index(), before) << "the index's stat data was refreshed by a read";

  // The oracle: git status itself, allowed its optional lock, does rewrite it here.
  repo.git({"status", "--porcelain"});
  EXPECT_NE(read_index(), before);
}

TEST(PollBesideGit, TheUsersCommandsNeverMeetOurIndexLock) {
  TestRepo repo;
  for (int i = 0; i < 200; ++i) repo.write("files/f" + std::to_string(i) + ".txt", "seed\n");
  repo.commit("seed");

  auto created = Session::create(repo.dir());
  ASSERT_TRUE(created.ok());
  Session session = std::move(created).value();
  // With a working-tree row selected, every status change also reloads the open diffs, so the
  // poll runs git's diff too.
  repo.write("files/f0.txt", "dirty\n");
  session.reload_changes();
  session.select(Selection::side(Side::Unstaged));
  ASSERT_FALSE(session.diffs.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (!stop.load()) {
      session.poll();
      polls.fetch_add(1);
    }
  });

  int failures = 0, lock_failures = 0, operations = 0;
  std::string first_failure;
  auto run = [&](std::vector<std::string> args) {
    auto r = repo.try_git(args);
    ++operations;
    if (r.exit_code != 0) {
      ++failures;
      if (r.err.find("index.lock") != std::string::npos) ++lock_failures;
      if (first_failure.empty()) first_failure = r.err;
    }
  };
  // First edits and stage operations only (HEAD stays, so the selection and its diffs stay and
  // every poll that sees a change reloads them), then commits as well (each one a full reload).
  for (int i = 0; operations < 500; ++i) {
    const std::string file = "files/f" + std::to_string(i % 200) + ".txt";
    repo.write(file, "edit " + std::to_string(i) + "\n");
    run({"add", "--", file});
    if (operations < 250) {
      if (i % 2 == 1) run({"reset", "--quiet", "--", file});
      continue;
    }
    if (i % 3 == 2) run({"reset", "--quiet", "--", file});
    if (i % 3 != 2) run({"commit", "--quiet", "-m", "edit " + std::to_string(i)});
  }
  stop = true;
  poller.join();

  EXPECT_GT(polls.load(), 10);
  EXPECT_EQ(lock_failures, 0) << first_failure;
  EXPECT_EQ(failures, 0) << first_failure;
  RecordProperty("operations", operations);
  RecordProperty("polls", polls.load());
  std::printf("operations: %d, polls: %d, failures: %d\n", operations, polls.load(), failures);
}

}  // namespace
}  // namespace varnel
