// What the window's thread waits for, driving the real GitApp through headless frames on the large
// repository, with the session's git work in the background against the same work run within the
// frame (the synchronous path), measured in the same run:
//  - from creating the application to its first frame (no window is created);
//  - from creating it to the first screen of history rows;
//  - the longest frame while opening, reloading, committing, selecting a commit that changes
//    thousands of files, and opening with three limit paths;
//  - the time until the history is complete;
//  - how soon a commit selected as a reload starts shows its details, beside the reload's time.
// The work a frame asks for is counted in that frame. Targets: first frame <= 100 ms, first rows
// <= 150 ms, longest frame <= 16 ms, complete history <= 1.05 x the synchronous load.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_repo.h"
#include "gui/app.h"
#include "gui/headless.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "background_bench: %s\n", message.c_str());
  std::exit(2);
}

GitApp must(Result<GitApp> r) {
  if (!r.ok()) die(r.error().text());
  GitApp app = std::move(r).value();
  app.last_poll = 1.0e300;  // polls stay out of what is measured
  return app;
}

// Rows of the history list in a first screen of an 800-point window.
constexpr std::size_t kFirstScreen = 40;

struct Run {
  double first_frame = 0;  // ms from creating the application
  double first_rows = 0;
  double complete = 0;
  double longest = 0;  // the longest frame, with the work it asked for
};

// Frames until the session is idle; each frame's time (with `before`, run ahead of the first one)
// counts toward the longest. Frames come every 2 ms at most, like a loop woken by each result.
void frames_until_idle(headless::Context& ctx, GitApp& app, Run& run, Clock::time_point start,
                       const std::function<void()>& before = {}) {
  bool first = true;
  do {
    const auto t = Clock::now();
    if (first && before) before();
    ctx.frame(app);
    const double took = ms_since(t);
    run.longest = std::max(run.longest, took);
    if (first) run.first_frame = ms_since(start);
    if (!run.first_rows && app.session.commits.size() >= kFirstScreen) run.first_rows = ms_since(start);
    first = false;
    if (app.session.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (app.session.busy());
  run.complete = ms_since(start);
}

Run open_run(headless::Context& ctx, const std::function<Result<GitApp>(Session::Mode)>& create, Session::Mode mode) {
  Run run;
  const auto start = Clock::now();
  GitApp app = must(create(mode));
  const double created = ms_since(start);
  frames_until_idle(ctx, app, run, start);
  run.longest = std::max(run.longest, created);  // creating ran on the window's thread too
  return run;
}

// One action on an open application, measured from the frame that asks for it until it is done.
Run action_run(headless::Context& ctx, GitApp& app, const std::function<void()>& action) {
  Run run;
  frames_until_idle(ctx, app, run, Clock::now(), action);
  return run;
}

void print(const char* what, double background, double sync, const char* target) {
  std::printf("%-44s %10.1f ms %10.1f ms %8.2f   %s\n", what, background, sync, sync > 0 ? background / sync : 0.0,
              target);
}

// A clone sharing the large repository's objects, where committing changes nothing of the original;
// with one commit on top that rewrites every tracked file.
struct Clone {
  fs::path dir;
  Clone() {
    char tmpl[] = "/tmp/varnel-background-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("no temporary directory");
    dir = fs::path(tmpl) / "repo";
    bench::git_output(bench::repository(), {"clone", "-q", "--shared", bench::repository().string(), dir.string()});
    const std::string files = bench::git_output(dir, {"ls-files", "-z"});
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < files.size();) {
      const std::size_t end = files.find('\0', pos);
      std::ofstream(dir / files.substr(pos, end - pos), std::ios::app) << "rewritten\n";
      pos = end + 1;
      ++n;
    }
    bench::git_output(dir, {"add", "-A"});
    bench::git_output(dir, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "commit.gpgsign=false",
                            "commit", "-q", "-m", "rewrite every file"});
    std::printf("clone with a commit changing %zu files: %s\n", n, dir.c_str());
  }
  ~Clone() {
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
};

}  // namespace
}  // namespace varnel

int main() {
  using namespace varnel;
  const fs::path repo = bench::repository();
  std::printf("repository: %s\n", repo.c_str());
  Clone clone;
  headless::Context ctx;
  ctx.set_probing(false);
  const auto background = Session::Mode::Background;
  // Today's synchronous path: every piece of git work within the call, on the window's thread.
  const auto sync = Session::Mode::Inline;

  auto create = [&](Session::Mode m) { return GitApp::create(repo, m); };
  auto limited = [&](Session::Mode m) {
    std::vector<fs::path> paths;
    for (const std::string& p : bench::sample_paths()) paths.push_back(repo / p);
    return GitApp::limited(paths, m);
  };

  // Warm the caches (pack indexes, the commit-graph, the file system) once before measuring.
  (void)open_run(ctx, create, sync);

  GitApp bg = must(GitApp::create(clone.dir, background));
  GitApp fg = must(GitApp::create(clone.dir, sync));
  const Run open_bg = open_run(ctx, create, background);
  const Run open_sync = open_run(ctx, create, sync);
  const Run limit_bg = open_run(ctx, limited, background);
  const Run limit_sync = open_run(ctx, limited, sync);

  Run ignored;
  frames_until_idle(ctx, bg, ignored, Clock::now());
  const Run reload_bg = action_run(ctx, bg, [&] { bg.session.reload(); });
  const Run reload_sync = action_run(ctx, fg, [&] { fg.session.reload(); });
  const Run select_bg = action_run(ctx, bg, [&] { bg.session.select(Selection::commit(0)); });
  const Run select_sync = action_run(ctx, fg, [&] { fg.session.select(Selection::commit(0)); });

  // A commit selected as a reload starts: its details are read beside the load, not after it.
  double details_during_reload = 0, reload_during_details = 0;
  {
    const auto start = Clock::now();
    bg.session.reload();
    bg.session.select(Selection::commit(1));
    do {
      ctx.frame(bg);
      if (!details_during_reload && bg.session.details) details_during_reload = ms_since(start);
      if (bg.session.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (bg.session.busy());
    reload_during_details = ms_since(start);
  }

  // Commit a one-line change, in each application in turn.
  auto commit_in = [&](GitApp& app, const char* message) {
    std::ofstream(clone.dir / "bench-commit.txt", std::ios::app) << message << "\n";
    app.session.reload_changes();
    frames_until_idle(ctx, app, ignored, Clock::now());
    app.session.stage(Side::Unstaged, 0);
    frames_until_idle(ctx, app, ignored, Clock::now());
    return action_run(ctx, app, [&] { app.session.commit(message); });
  };
  const Run commit_bg = commit_in(bg, "background commit");
  const Run commit_sync = commit_in(fg, "synchronous commit");

  std::printf("\n%-44s %13s %13s %8s\n", "", "background", "synchronous", "ratio");
  print("first frame after creating the app", open_bg.first_frame, open_sync.first_frame, "target <= 100 ms");
  print("first screen of history rows", open_bg.first_rows, open_sync.first_rows, "target <= 150 ms");
  print("history complete", open_bg.complete, open_sync.complete, "target ratio <= 1.05");
  print("longest frame: opening", open_bg.longest, open_sync.longest, "target <= 16 ms");
  print("longest frame: opening with 3 limit paths", limit_bg.longest, limit_sync.longest, "target <= 16 ms");
  print("history complete with 3 limit paths", limit_bg.complete, limit_sync.complete, "");
  print("longest frame: reloading", reload_bg.longest, reload_sync.longest, "target <= 16 ms");
  print("longest frame: selecting a commit of every file", select_bg.longest, select_sync.longest, "target <= 16 ms");
  print("longest frame: committing", commit_bg.longest, commit_sync.longest, "target <= 16 ms");
  std::printf("details of a commit selected as a reload starts: %.1f ms (the reload took %.1f ms)\n",
              details_during_reload, reload_during_details);
  return 0;
}
