// Fetch, pull and push against bare repositories on this machine, checked against the same git
// commands run on a twin of every setup; git's progress lines parsed as recorded from real runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/remote.h"
#include "core/session.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

// Reads a recorded file from tests/data in binary mode, so the carriage returns that separate
// git's progress updates reach the parser unchanged. A file that cannot be opened gives an empty
// string, which the recording test refuses at once.
std::string read_data(const std::string& name) {
  std::ifstream in(fs::path(VARNEL_SOURCE_DIR) / "tests" / "data" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case states whether parse_progress must accept the line and, if it does, the phase and
// fraction it must report. For example, "Receiving objects:  45% (1234/2742)" must give 1234/2742
// from the count rather than 0.45 from the percentage. "Writing objects:  50%" has no count, so
// the percentage gives 0.5. "Odd: 120% (1/1)" must be refused.
TEST(RemoteProgress, LinesAsGitWritesThem) {
  struct Case {
    std::string line;
    bool progress;
    std::string phase;
    // A negative value means the line carries a count but no total, as in "Enumerating objects:
    // 102", and the parsed fraction must be empty.
    double fraction;  // -1: no fraction
  };
  const Case cases[] = {
      {"Receiving objects:  45% (1234/2742), 1.20 MiB | 2.00 MiB/s", true, "Receiving objects", 1234.0 / 2742},
      {"Receiving objects:   0% (1/604)", true, "Receiving objects", 1.0 / 604},
      {"remote: Counting objects: 100% (604/604), done.        ", true, "remote: Counting objects", 1.0},
      {"Resolving deltas: 100% (1/1), done.", true, "Resolving deltas", 1.0},
      {"remote: Enumerating objects: 604, done.        ", true, "remote: Enumerating objects", -1},
      {"Enumerating objects: 102", true, "Enumerating objects", -1},
      {"Writing objects:  50%", true, "Writing objects", 0.5},  // no count: the percentage
      {"Total 52 (delta 1), reused 0 (delta 0), pack-reused 0", false, "", 0},
      {"error: 403 Forbidden", false, "", 0},
      {"fatal: unable to access 'http://127.0.0.1:1/': Failed to connect", false, "", 0},
      {" * [new branch]      master     -> origin/master", false, "", 0},
      {"Odd: 120% (1/1)", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto p = remote::parse_progress(c.line);
    ASSERT_EQ(p.has_value(), c.progress);
    // Lines that are not progress are checked only for being refused; there is no phase or
    // fraction to compare.
    if (!p) continue;
    EXPECT_EQ(p->phase, c.phase);
    if (c.fraction < 0) {
      EXPECT_FALSE(p->fraction);
    } else {
      ASSERT_TRUE(p->fraction);
      // DOUBLE_EQ allows for rounding, because the expected value is computed by the same kind of
      // division, such as 1.0 / 604.
      EXPECT_DOUBLE_EQ(*p->fraction, c.fraction);
    }
  }
}

// Replays real stderr captures of a fetch and a push. The message line must keep only the
// non-progress lines, and the stream reader must emit the same reports however the bytes arrive.
TEST(RemoteProgress, RecordedFetchAndPushInAnyPieces) {
  struct Recording {
    const char* file;
    std::vector<std::string> phases;  // in the order they first appear
    // These are the lines without_progress must leave: the remote's name and the ref updates, with
    // every progress line removed.
    std::string left;                 // what the message line keeps
  };
  const Recording recordings[] = {
      {"fetch_progress.stderr",
       {"remote: Enumerating objects", "remote: Counting objects", "remote: Compressing objects", "Receiving objects",
        "Resolving deltas"},
       "From ../remote\n * [new branch]      master     -> origin/master\n"},
      {"push_progress.stderr",
       {"Enumerating objects", "Counting objects", "Compressing objects", "Writing objects"},
       "To ../remote.git\n   dc3b704..10171f5  master -> master\n"},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.file);
    const std::string err = read_data(r.file);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(remote::without_progress(err), r.left);
    // However the pipe cuts it, the same reports come out.
    std::vector<std::vector<remote::Progress>> runs;
    // A 1-byte piece splits every line and every carriage return, 7 splits lines at odd places,
    // and err.size() feeds the whole capture at once. The last piece of a loop may be shorter,
    // because substr clamps at the end.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, err.size()}) {
      std::vector<remote::Progress> seen;
      // The reader calls back once per completed report, so a report split across feed calls must
      // be held until its terminator arrives.
      remote::ProgressReader reader([&](const remote::Progress& p) { seen.push_back(p); });
      for (std::size_t pos = 0; pos < err.size(); pos += piece) reader.feed(std::string_view(err).substr(pos, piece));
      runs.push_back(std::move(seen));
    }
    // Each run must equal the first, which was fed one byte at a time. Any report lost or
    // duplicated at a split point fails here.
    for (const auto& run : runs) EXPECT_EQ(run, runs.front());
    const auto& seen = runs.front();
    std::vector<std::string> phases;
    for (const auto& p : seen) {
      // Consecutive repeats collapse, so a phase that came back after another phase would appear
      // twice and not match the expected list.
      if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    }
    EXPECT_EQ(phases, r.phases);
    // Within a phase the fraction only grows, and every counted phase ends complete.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      // Only neighbouring reports of the same phase that both have fractions are compared;
      // count-only phases like Enumerating objects are skipped.
      if (seen[i].phase == seen[i - 1].phase && seen[i].fraction && seen[i - 1].fraction) {
        EXPECT_GE(*seen[i].fraction, *seen[i - 1].fraction) << seen[i].line;
      }
      if (seen[i].phase != seen[i - 1].phase && seen[i - 1].fraction) {
        // The last report of a phase that had a fraction must be complete. For example, Receiving
        // objects must end at 604/604 before Resolving deltas begins.
        EXPECT_DOUBLE_EQ(*seen[i - 1].fraction, 1.0) << seen[i - 1].line;
      }
    }
  }
}

// check_name refuses a remote or branch name starting with '-', since git would read it as an
// option. The error quotes the name and the reason. An empty name is refused too.
TEST(RemoteNames, OptionLikeNamesAreRefused) {
  EXPECT_TRUE(remote::check_name("remote", "origin"));
  EXPECT_TRUE(remote::check_name("branch", "feature/x-1"));
  auto dash = remote::check_name("remote", "--upload-pack=touch x");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().text(), "refusing the remote \"--upload-pack=touch x\": it starts with '-'");
  EXPECT_FALSE(remote::check_name("branch", ""));
}

// A bare remote with main, a repository that others push from, and a work repository that has
// fetched main and tracks it. Every commit id is the same in every instance.
struct Remotes {
  TestRepo origin{true};
  TestRepo other;
  TestRepo work;
  // The steps run in this order. other pushes by path first, then adds origin and fetches so that
  // origin/main exists before --set-upstream-to. work fetches, then switch -C creates or resets
  // main to origin/main with tracking. The branch "old" gives the prune scenario a remote branch
  // to delete.
  Remotes() {
    other.commit_files("base", {{"a.txt", "a\n"}});
    other.git({"push", "--quiet", origin.dir().string(), "main"});
    other.git({"branch", "old"});
    other.git({"push", "--quiet", origin.dir().string(), "old"});
    other.git({"remote", "add", "origin", origin.dir().string()});
    other.git({"fetch", "--quiet", "origin"});
    other.git({"branch", "--set-upstream-to=origin/main"});
    work.git({"remote", "add", "origin", origin.dir().string()});
    work.git({"fetch", "--quiet", "origin"});
    work.git({"switch", "--quiet", "-C", "main", "--track", "origin/main"});
  }
  // What the comparison looks at: every reference and branch configuration of both sides, and the
  // work tree's status. The remote's path differs between twins and is left out.
  std::string state() {
    // Includes each ref's upstream, so a push with --set-upstream shows up here.
    std::string s = work.git({"for-each-ref", "--format=%(refname) %(objectname) %(upstream)"});
    // Porcelain v2 with --branch adds the head, upstream and ahead/behind counts to the working
    // tree's status.
    s += work.git({"status", "--porcelain=v2", "--branch"});
    // Uses try_git because git config --get-regexp exits with status 1 when no branch section
    // exists; the empty output still counts.
    s += work.try_git({"config", "--get-regexp", "^branch\\."}).out;
    s += origin.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    return s;
  }
};

// The remote by a file:// URL instead of its path (git's other local transport).
void by_url(Remotes& s) { s.work.git({"remote", "set-url", "origin", "file://" + s.origin.dir().string()}); }

// Makes a new commit on other and pushes it, so origin/main moves one commit past what work last
// fetched.
void other_pushes(Remotes& s, const std::string& file) {
  s.other.commit_files("theirs", {{file, "theirs\n"}});
  s.other.git({"push", "--quiet", "origin", "main"});
}

// A case runs varnel on one set of repositories and git on an identical twin. The case passes when
// success, message and final state all agree.
struct Scenario {
  std::string name;
  std::function<void(Remotes&)> prepare;
  // The operation under test, given a Run. It returns git's kept output on success, or an error
  // whose text is compared the same way.
  std::function<Result<std::string>(Remotes&, const remote::Run&)> varnel;
  std::vector<std::string> git;  // the same operation on the twin, by hand
  bool succeeds;
  // A substring that must appear in the success text or the error text.
  std::string said;  // part of the message
};

Result<std::string> fetch(Remotes& s, const remote::Run& r) { return remote::fetch(s.work.dir(), r); }
Result<std::string> pull(Remotes& s, const remote::Run& r) { return remote::pull(s.work.dir(), r); }
// The flag of remote::push selects a force push; the force scenarios expect it to match git push
// --force-with-lease.
Result<std::string> push(Remotes& s, const remote::Run& r) { return remote::push(s.work.dir(), r, false); }
Result<std::string> force(Remotes& s, const remote::Run& r) { return remote::push(s.work.dir(), r, true); }

TEST(RemoteOperations, EndAsTheSameGitCommandsDo) {
  // An empty index.lock makes the repository look busy to another git process. Both sides get it,
  // and pull is expected to fail on it while push still succeeds.
  auto lock_index = [](Remotes& s) { s.work.write(".git/index.lock", ""); };
  const Scenario scenarios[] = {
      {"fetch: new and pruned branches, by file:// URL",
       [](Remotes& s) {
         by_url(s);
         other_pushes(s, "b.txt");
         // The refspec main:topic creates topic on the remote and :old deletes old, so the fetch
         // must report a new branch and prune origin/old.
         s.other.git({"push", "--quiet", "origin", "main:topic", ":old"});
       },
       fetch, {"fetch", "--all", "--prune"}, true, "[new branch]"},
      {"fetch: nothing new", [](Remotes&) {}, fetch, {"fetch", "--all", "--prune"}, true, "fetched: nothing new"},
      {"fetch: unreachable remote",
       [](Remotes& s) { s.work.git({"remote", "set-url", "origin", (s.work.dir() / "missing.git").string()}); }, fetch,
       {"fetch", "--all", "--prune"}, false, "does not appear to be a git repository"},
      {"pull: fast-forward", [](Remotes& s) { other_pushes(s, "b.txt"); }, pull, {"pull"}, true, "Fast-forward"},
      {"pull: fast-forward, by file:// URL",
       [](Remotes& s) {
         by_url(s);
         other_pushes(s, "b.txt");
       },
       pull, {"pull"}, true, "Fast-forward"},
      {"pull: diverged without a strategy",
       [](Remotes& s) {
         other_pushes(s, "b.txt");
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       pull, {"pull"}, false, "Need to specify how to reconcile divergent branches"},
      {"pull: index locked by another git",
       [&](Remotes& s) {
         other_pushes(s, "b.txt");
         lock_index(s);
       },
       pull, {"pull"}, false, "index.lock': File exists"},
      {"push: fast-forward", [](Remotes& s) { s.work.commit_files("mine", {{"c.txt", "mine\n"}}); }, push, {"push"}, true,
       "main -> main"},
      {"push: fast-forward, by file:// URL",
       [](Remotes& s) {
         by_url(s);
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       push, {"push"}, true, "main -> main"},
      {"push: while the index is locked",
       [&](Remotes& s) {
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
         lock_index(s);
       },
       push, {"push"}, true, "main -> main"},
      {"push: rejected, not a fast-forward",
       [](Remotes& s) {
         // work fetches before committing, so its origin/main is the pushed commit. A plain push
         // is then rejected as not a fast-forward, but the force push's lease matches and
         // succeeds.
         other_pushes(s, "b.txt");
         s.work.git({"fetch", "--quiet"});
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       push, {"push"}, false, "[rejected]"},
      {"push: a branch without an upstream",
       [](Remotes& s) {
         // The new branch has no upstream. varnel is expected to push it and set origin/feature as
         // its upstream, like the explicit git command.
         s.work.git({"switch", "--quiet", "-c", "feature"});
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       push, {"push", "--set-upstream", "origin", "feature"}, true,
       "pushed feature to origin/feature, which is now its upstream"},
      {"force push: replaces what the lease expects",
       [](Remotes& s) {
         other_pushes(s, "b.txt");
         s.work.git({"fetch", "--quiet"});
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       force, {"push", "--force-with-lease"}, true, "(forced update)"},
      {"force push: refused on a stale lease",
       [](Remotes& s) {
         other_pushes(s, "b.txt");  // not fetched: the lease still expects the old main
         s.work.commit_files("mine", {{"c.txt", "mine\n"}});
       },
       force, {"push", "--force-with-lease"}, false, "(stale info)"},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Fresh repositories for each case, so no case sees another's commits or lock files.
    Remotes ours, twin;
    sc.prepare(ours);
    sc.prepare(twin);
    ASSERT_EQ(ours.state(), twin.state()) << "the twins start alike";
    // A default Run, with no progress callback and no cancel flag.
    const auto result = sc.varnel(ours, {});
    const auto by_hand = twin.work.try_git(sc.git);
    EXPECT_EQ(result.ok(), sc.succeeds) << (result ? *result : result.error().text());
    EXPECT_EQ(by_hand.exit_code == 0, sc.succeeds) << by_hand.err;
    const std::string text = result ? *result : result.error().text();
    EXPECT_NE(text.find(sc.said), std::string::npos) << text;
    // git's progress rewrites its line with carriage returns. Any '\r' left means a progress line
    // reached the message.
    EXPECT_EQ(text.find('\r'), std::string::npos) << "no progress line is left: " << text;
    EXPECT_EQ(ours.state(), twin.state());
    // The lock file must be left as git leaves it: still present after the push case, absent where
    // none was written.
    EXPECT_EQ(fs::exists(ours.work.dir() / ".git/index.lock"), fs::exists(twin.work.dir() / ".git/index.lock"));
  }
}

TEST(RemoteOperations, ProgressIsReportedWhileGitRuns) {
  Remotes s;
  // Forty files of 2000 bytes each, each filled with a letter cycling through a to z. This gives
  // the fetch enough objects for git to print progress.
  for (int i = 0; i < 40; ++i) s.other.write("f" + std::to_string(i) + ".txt", std::string(2000, 'a' + i % 26) + "\n");
  s.other.commit("many");
  s.work.git({"config", "fetch.unpackLimit", "1"});  // kept as a pack, which git counts as it arrives
  s.other.git({"push", "--quiet", "origin", "main"});
  remote::Activity activity;
  remote::Run run = activity.start();
  std::vector<remote::Progress> seen;
  // Keeps the activity's own reporter, so the wrapper can record each report and still forward it.
  // This lets latest() be compared with the last report seen.
  auto report = run.progress;
  run.progress = [&](const remote::Progress& p) {
    seen.push_back(p);
    report(p);
  };
  auto result = remote::fetch(s.work.dir(), run);
  // finish() must be called after the fetch returns; running() then reads false.
  activity.finish();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_FALSE(seen.empty());
  const bool received = std::any_of(seen.begin(), seen.end(), [](const remote::Progress& p) {
    return p.phase == "Receiving objects" && p.fraction == 1.0;
  });
  std::string lines;
  for (const auto& p : seen) lines += p.line + "\n";
  EXPECT_TRUE(received) << lines;
  ASSERT_TRUE(activity.latest());
  EXPECT_EQ(*activity.latest(), seen.back());
  EXPECT_FALSE(activity.running());
}

TEST(RemoteOperations, CancelInterruptsAHungRemoteAndLeavesNoLock) {
  Remotes s;
  other_pushes(s, "b.txt");
  // The remote's side never answers: git waits on it as on a server that hangs.
  s.work.git({"config", "remote.origin.uploadpack", "sleep 30; git-upload-pack"});
  const std::string before = s.state();
  // The flag is set from another thread 300 ms in. The fetch must return within 5 s even though
  // upload-pack sleeps for 30.
  std::atomic<bool> cancel{false};
  remote::Run run;
  run.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = remote::fetch(s.work.dir(), run);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "fetch cancelled");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the interrupt reached the whole command";
  EXPECT_EQ(s.state(), before);
  // Walks the whole .git directory, refs included, for any leftover .lock file from the
  // interrupted command.
  for (const auto& e : fs::recursive_directory_iterator(s.work.dir() / ".git")) {
    EXPECT_NE(e.path().extension(), ".lock") << e.path();
  }
  EXPECT_EQ(s.work.try_git({"fsck", "--no-progress"}).exit_code, 0);
}

TEST(RemoteOperations, StallLimitsAreAddedUnlessTheUserSetTheirOwn) {
  // git's trace shows the command line it was given and the ssh command it ran. The ssh remote is
  // a closed port on this machine: the connection is refused at once.
  struct Case {
    std::string name;
    std::vector<std::string> config;
    bool http_limit;
    bool ssh_limit;
  };
  const Case cases[] = {
      {"nothing set", {}, true, true},
      {"the user's low-speed limit", {"http.lowSpeedLimit", "5"}, false, true},
      {"a per-URL low-speed time", {"http.https://example.com/.lowSpeedTime", "5"}, false, true},
      {"the user's ssh command", {"core.sshCommand", "ssh"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remotes s;
    // Port 1 on this machine refuses the connection, so the fetch fails at once after ssh is
    // started, and the trace already holds the command.
    s.work.git({"remote", "set-url", "origin", "ssh://127.0.0.1:1/nothing.git"});
    if (!c.config.empty()) s.work.git({"config", c.config[0], c.config[1]});
    // GIT_TRACE2 shows the command line with its -c options, GIT_TRACE the ssh command run.
    const fs::path trace = s.work.dir() / ".git" / "trace.txt";
    const fs::path trace2 = s.work.dir() / ".git" / "trace2.txt";
    remote::Run run;
    // prompt_env adds variables to git's environment; here they turn on tracing into files under
    // .git.
    run.prompt_env = {{"GIT_TRACE", trace.string()}, {"GIT_TRACE2", trace2.string()}};
    auto result = remote::fetch(s.work.dir(), run);
    ASSERT_FALSE(result);
    auto read = [](const fs::path& file) {
      std::ifstream in(file);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string command_line = read(trace2);
    const std::string commands = read(trace);
    // Without user settings, the fetch must carry a limit of 1024 bytes per second over 60 seconds
    // for HTTP. Either HTTP setting, global or per-URL, must drop the added options.
    EXPECT_EQ(command_line.find("-c http.lowSpeedLimit=1024 -c http.lowSpeedTime=60 fetch") != std::string::npos,
              c.http_limit)
        << command_line;
    // ServerAliveInterval 15 with ServerAliveCountMax 4 makes ssh give up after about 60 s of
    // silence. A user's core.sshCommand must suppress this but leave the HTTP limit.
    EXPECT_EQ(commands.find("-o ServerAliveInterval=15 -o ServerAliveCountMax=4") != std::string::npos, c.ssh_limit)
        << commands;
  }
}

TEST(RemoteSession, TrackSwitchesOrCreatesTheLocalBranch) {
  Remotes s;
  s.other.git({"push", "--quiet", "origin", "main:topic"});
  s.work.git({"fetch", "--quiet"});
  auto session = Session::create(s.work.dir());
  ASSERT_TRUE(session) << session.error().text();
  // None yet: created, tracking, checked out (as git switch --track does).
  session->track("origin/topic");
  EXPECT_EQ(session->message, "created topic tracking origin/topic");
  EXPECT_EQ(session->branches.current, "topic");
  EXPECT_EQ(s.work.git({"rev-parse", "--abbrev-ref", "topic@{upstream}"}), "origin/topic\n");
  // There already: switched to.
  session->switch_to("main");
  // Recreates old without tracking. The reload lets the session see it, so track switches to it
  // and leaves its missing upstream unset.
  s.work.git({"branch", "--no-track", "-f", "old", "main"});
  session->reload();
  session->track("origin/old");
  EXPECT_EQ(session->message, "on old");
  EXPECT_EQ(session->branches.current, "old");
  EXPECT_NE(s.work.try_git({"rev-parse", "--abbrev-ref", "old@{upstream}"}).exit_code, 0) << "left as it was";
  // Not a branch to check out.
  session->track("origin/HEAD");
  EXPECT_EQ(session->branches.current, "old");
  EXPECT_EQ(session->message, "origin/HEAD is not a remote branch to check out");
}

TEST(RemoteSession, OutcomeGoesToTheMessageLineAndReloads) {
  Remotes s;
  other_pushes(s, "b.txt");
  auto session = Session::create(s.work.dir());
  ASSERT_TRUE(session) << session.error().text();
  const std::size_t commits = session->commits.size();
  session->pull();
  EXPECT_NE(session->message.find("Fast-forward"), std::string::npos) << session->message;
  EXPECT_EQ(session->commits.size(), commits + 1);
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{0, 0}));
  // With the index locked, fetch still succeeds and updates the counts to behind by one, while the
  // pull fails on the lock and leaves head and the counts unchanged.
  s.work.write(".git/index.lock", "");
  other_pushes(s, "c.txt");
  session->fetch();
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{0, 1}));
  const auto head = session->head;
  session->pull();
  EXPECT_NE(session->message.find("index.lock"), std::string::npos) << session->message;
  EXPECT_EQ(session->head, head);
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{0, 1}));
  // Diverged with no strategy: git's refusal leads the message line, its hints follow.
  fs::remove(s.work.dir() / ".git/index.lock");
  // A local commit on top of the pending remote one makes the branches diverge by one each way, so
  // pull without a configured strategy is refused.
  s.work.commit_files("mine", {{"d.txt", "mine\n"}});
  session->reload();
  session->pull();
  EXPECT_TRUE(session->message.starts_with("fatal: Need to specify how to reconcile divergent branches."))
      << session->message;
  EXPECT_NE(session->message.find("\nhint: "), std::string::npos);
  EXPECT_EQ(session->branches.upstream.at("main"), (Branches::Divergence{1, 1}));
}

}  // namespace
}  // namespace varnel
