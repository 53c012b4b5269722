// Places where the program was wrong or slow in ways a user notices at once: binary and submodule
// changes, the one-row message line, the selection kept across reloads, queued key input, a path
// limit cut by the walk, control characters in file names, and the file list's scroll position.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <deque>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/paths.h"
#include "core/session.h"
#include "core/worktree.h"
#include "gui/app.h"
#include "gui/headless.h"
#include "gui/input_queue.h"
#include "gui/text_view.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::must_open;
using testing::chomp;
using testing::centre;
using testing::has;
using testing::item;
using testing::open_app;

// `n` commits on main in one git fast-import run (much faster than n git commits); commit k
// writes "k" to the file given by `file_of(k)`.
template <class FileOf>
void many_commits(TestRepo& repo, int n, FileOf file_of) {
  std::string stream;
  for (int k = 1; k <= n; ++k) {
    const std::string content = std::to_string(k) + "\n";
    stream += "commit refs/heads/main\ncommitter C <c@example.com> " + std::to_string(1700000000 + k) +
              " +0000\ndata 2\nc\n";
    stream += "M 100644 inline " + file_of(k) + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  repo.git({"fast-import", "--quiet"}, stream);
  repo.git({"reset", "--quiet", "--hard", "main"});
}

// ---------------------------------------------------------------------------------------------
// Binary files and submodules

TEST(WorkingDiffs, AChangedTrackedBinaryFileSaysBinaryOnBothSides) {
  TestRepo repo;
  repo.commit_files("base", {{"blob.bin", std::string("a\0b\0c", 5)}, {"text.txt", "t\n"}});
  repo.write("blob.bin", std::string("a\0B\0c", 5));
  ASSERT_EQ(repo.git({"diff", "--numstat"}), "-\t-\tblob.bin\n");  // git: binary
  const std::vector<Hunk> binary{Hunk{"binary file", {}, std::nullopt}};
  const Entry entry{"blob.bin", "blob.bin", ChangeKind::Modified, {}};
  EXPECT_EQ(*worktree::patch(repo.dir(), entry, Side::Unstaged), binary);
  repo.git({"add", "blob.bin"});
  EXPECT_EQ(*worktree::patch(repo.dir(), entry, Side::Staged), binary);
  // A text file whose change is only its mode shows git's mode line and no binary notice.
  repo.git({"update-index", "--chmod=+x", "text.txt"});
  const Entry text{"text.txt", "text.txt", ChangeKind::Modified, {}};
  EXPECT_EQ(worktree::patch(repo.dir(), text, Side::Staged)->size(), 1u);
  EXPECT_EQ(worktree::patch(repo.dir(), text, Side::Staged)->front().header, "old mode 100644, new mode 100755");
}

TEST(WorkingDiffs, StageHunkOnASubmodulePointerStagesItOrSaysWhyNot) {
  TestRepo sub, repo;
  sub.commit_files("sub one", {{"s.txt", "1\n"}});
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.git({"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", sub.dir().string(), "sub"});
  repo.commit("add the submodule");
  const fs::path inner = repo.dir() / "sub";
  testing::run_command({"git", "-C", inner.string(), "commit", "--quiet", "--allow-empty", "-m", "sub two"});
  const std::string moved_to = chomp(testing::run_command({"git", "-C", inner.string(), "rev-parse", "HEAD"}).out);

  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  const std::string patch = *s.diffs[0].hunks[0].patch_text;
  ASSERT_NE(patch.find("+Subproject commit " + moved_to), std::string::npos) << patch;
  s.apply_hunk(Side::Unstaged, patch);
  EXPECT_EQ(s.message, "staged sub");
  EXPECT_EQ(chomp(repo.git({"rev-parse", ":sub"})), moved_to);

  // Unstaging it goes back the same way.
  s.select(Selection::side(Side::Staged));
  ASSERT_EQ(s.diffs.size(), 1u);
  s.apply_hunk(Side::Staged, *s.diffs[0].hunks[0].patch_text);
  EXPECT_EQ(s.message, "unstaged sub");
  EXPECT_NE(chomp(repo.git({"rev-parse", ":sub"})), moved_to);

  // Only files changed inside it: there is no pointer to stage, and the message says so.
  testing::run_command({"git", "-C", inner.string(), "reset", "--quiet", "--hard", "HEAD~1"});
  std::ofstream(inner / "s.txt") << "edited inside\n";
  s.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(s.diffs.size(), 1u);
  ASSERT_EQ(s.diffs[0].hunks.size(), 1u);
  const std::string index_before = repo.git({"ls-files", "-s"});
  s.apply_hunk(Side::Unstaged, *s.diffs[0].hunks[0].patch_text);
  EXPECT_EQ(s.message, "sub: the submodule has changes of its own; commit them inside it first");
  EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
}

// ---------------------------------------------------------------------------------------------
// The message line and the panels

TEST(MessageLine, StaysOneRowAndNoPanelCollapses) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "b\n");
  repo.git({"add", "a.txt"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.frame(app);
  const float status_height = item(app, "panel.status").height();
  const float history_height = item(app, "panel.history").height();
  ASSERT_GT(history_height, 100.0f);

  // A 10,000-character subject comes back as git's first output line.
  app.session.commit(std::string(10000, 'x'));
  ASSERT_GT(app.session.message.size(), 10000u);
  for (int i = 0; i < 3; ++i) ctx.frame(app);
  EXPECT_EQ(item(app, "panel.status").height(), status_height);
  EXPECT_EQ(item(app, "panel.history").height(), history_height);
  EXPECT_LE(item(app, "status.message").max.x, item(app, "panel.status").max.x + 0.5f);
  EXPECT_LE(item(app, "status.message").height(), ImGui::GetFrameHeight() + 0.5f);

  // A message of many lines (git's errors) is one row as well; the reload after it too.
  app.session.message = "error: one\nerror: two\n\nhint: three";
  for (int i = 0; i < 3; ++i) ctx.frame(app);
  EXPECT_EQ(item(app, "panel.status").height(), status_height);
  app.session.reload();
  for (int i = 0; i < 3; ++i) ctx.frame(app);
  EXPECT_EQ(item(app, "panel.status").height(), status_height);
  EXPECT_EQ(item(app, "panel.history").height(), history_height);
}

// ---------------------------------------------------------------------------------------------
// The selection across reloads

TEST(Selection, ACommitStaysSelectedByItsIdAfterAnOutsideCommit) {
  TestRepo repo;
  repo.commit_files("one", {{"a.txt", "1\n"}});
  const std::string two = repo.commit_files("two", {{"a.txt", "2\n"}});
  Session s = must_open(repo.dir());
  s.select(Selection::commit(0));
  ASSERT_TRUE(s.details);
  ASSERT_EQ(s.details->message, "two\n");

  // A commit made outside: the poll sees HEAD move and reloads everything.
  repo.commit_files("three", {{"a.txt", "3\n"}});
  s.poll();
  ASSERT_EQ(s.commits.size(), 3u);
  ASSERT_EQ(s.selection, Selection::commit(1));
  EXPECT_EQ(s.commits[1].id.hex(), two);
  ASSERT_TRUE(s.details);
  EXPECT_EQ(s.details->message, "two\n");
  ASSERT_EQ(s.commit_files.size(), 1u);
  EXPECT_EQ(s.opened, FileRef::commit(0));

  // When the selected commit is no longer listed, nothing stays selected and no details show.
  s.select(Selection::commit(0));
  repo.git({"reset", "--quiet", "--hard", "HEAD~1"});
  s.poll();
  EXPECT_FALSE(s.selection);
  EXPECT_FALSE(s.details);
  EXPECT_TRUE(s.commit_files.empty());
  EXPECT_TRUE(s.diffs.empty());
}

// ---------------------------------------------------------------------------------------------
// Queued key input

using Queue = std::deque<input::Event>;
void press(Queue& q, int key, int mods = 0) {
  q.push_back({input::Event::Key, key, GLFW_PRESS, mods});
  q.push_back({input::Event::Key, key, GLFW_RELEASE, mods});
}
// How xdotool types: a press, the character, a release; Shift around capitals.
void type(Queue& q, const std::string& text) {
  for (const char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const int key = upper ? c : (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    if (upper) q.push_back({input::Event::Key, GLFW_KEY_LEFT_SHIFT, GLFW_PRESS, 0});
    q.push_back({input::Event::Key, key, GLFW_PRESS, upper ? GLFW_MOD_SHIFT : 0});
    q.push_back({input::Event::Char, static_cast<unsigned char>(c), 0, 0});
    q.push_back({input::Event::Key, key, GLFW_RELEASE, upper ? GLFW_MOD_SHIFT : 0});
    if (upper) q.push_back({input::Event::Key, GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, GLFW_MOD_SHIFT});
  }
}

// Frames until the queue is empty (at most `limit`).
int drain(headless::Context& ctx, GitApp& app, Queue& q, int limit = 200) {
  int frames = 0;
  while (!q.empty() && frames < limit) {
    ctx.feed(app, q);
    ctx.frame(app);
    ++frames;
  }
  return frames;
}

TEST(KeyQueue, ABurstOfArrowPressesIsAppliedAtOnceAndNoneIsLost) {
  TestRepo repo;
  many_commits(repo, 150, [](int) { return std::string("f.txt"); });
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.move(centre(item(app, "history.list")));
  ctx.frame(app);

  // 100 Down presses queued faster than frames: all applied by the third frame.
  Queue q;
  for (int i = 0; i < 100; ++i) press(q, GLFW_KEY_DOWN);
  int frames = 0;
  while (app.session.selection != Selection::commit(99) && frames < 10) {
    ctx.feed(app, q);
    ctx.frame(app);
    ++frames;
  }
  EXPECT_LE(frames, 3);
  EXPECT_EQ(app.session.selection, Selection::commit(99));  // the first press selects row 0

  // Bursts in both directions, one after the other: every press counts, none twice.
  for (int i = 0; i < 37; ++i) press(q, GLFW_KEY_DOWN);
  for (int i = 0; i < 12; ++i) press(q, GLFW_KEY_UP);
  for (int i = 0; i < 5; ++i) press(q, GLFW_KEY_DOWN);
  EXPECT_LE(drain(ctx, app, q), 8);
  ctx.frame(app);
  EXPECT_EQ(app.session.selection, Selection::commit(99 + 37 - 12 + 5));

  // Past the end of the list the steps stop at the last row.
  for (int i = 0; i < 40; ++i) press(q, GLFW_KEY_DOWN);
  drain(ctx, app, q);
  ctx.frame(app);
  EXPECT_EQ(app.session.selection, Selection::commit(149));
}

TEST(KeyQueue, ChordsAreKeptAndTypedTextCommitsWithinAFewFrames) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "b\n");
  repo.git({"add", "a.txt"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.move(centre(item(app, "history.list")));
  ctx.frame(app);

  // Ctrl+R sent within a millisecond as ctrl-down r-down ctrl-up r-up still reloads.
  const std::size_t loads = app.session.history_loads;
  Queue q{{input::Event::Key, GLFW_KEY_LEFT_CONTROL, GLFW_PRESS, 0},
          {input::Event::Key, GLFW_KEY_R, GLFW_PRESS, GLFW_MOD_CONTROL},
          {input::Event::Key, GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE, GLFW_MOD_CONTROL},
          {input::Event::Key, GLFW_KEY_R, GLFW_RELEASE, 0}};
  drain(ctx, app, q);
  EXPECT_EQ(app.session.history_loads, loads + 1);

  // Typed text, then Ctrl+Enter, in the commit editor.
  ctx.click(app, centre(item(app, "history.side.staged")));
  ctx.frame(app);
  ctx.click(app, centre(item(app, "commit.message")));
  ctx.frame(app);
  const std::string message = "Fix the parser for good";
  type(q, message);
  q.push_back({input::Event::Key, GLFW_KEY_LEFT_CONTROL, GLFW_PRESS, 0});
  press(q, GLFW_KEY_ENTER, GLFW_MOD_CONTROL);
  q.push_back({input::Event::Key, GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE, GLFW_MOD_CONTROL});
  const int frames = drain(ctx, app, q);
  EXPECT_LE(frames, 8) << "one frame per key transition would take about " << 2 * message.size();
  EXPECT_EQ(chomp(repo.git({"log", "-1", "--format=%s"})), message);
}

// ---------------------------------------------------------------------------------------------
// A path limit cut by the walk

TEST(PathLimit, AWalkCutAtItsLimitSaysSo) {
  TestRepo repo;
  // The oldest 3 commits touch doc/, the 7 after them only src/.
  many_commits(repo, 10, [](int k) { return std::string(k <= 3 ? "doc/d.txt" : "src/s.txt"); });
  Session s = must_open(repo.dir());
  const Paths paths = Paths::create(s.workdir, {repo.dir() / "doc"});
  bool cut = true;
  auto all = history::load(s.repository(), 100, paths, cut);
  ASSERT_TRUE(all);
  EXPECT_FALSE(cut);
  EXPECT_EQ(std::to_string(all->size()), chomp(repo.git({"rev-list", "--count", "HEAD", "--", "doc"})));
  auto newest = history::load(s.repository(), 8, paths, cut);
  ASSERT_TRUE(newest);
  EXPECT_TRUE(cut);
  EXPECT_EQ(newest->size(), 1u);  // commit 3 only: commits 1 and 2 are beyond the walk
  ASSERT_TRUE(history::load(s.repository(), 10, paths, cut));
  EXPECT_FALSE(cut);
}

TEST(PathLimit, TheMessageLineNamesTheWalkedCommitsWhenTheLimitCutsIt) {
  TestRepo repo;
  const int n = static_cast<int>(Session::kHistoryLimit) + 5;
  // Every third commit touches doc/.
  many_commits(repo, n, [](int k) { return std::string(k % 3 == 0 ? "doc/d.txt" : "s.txt"); });
  auto s = Session::limited({repo.dir() / "doc"});
  ASSERT_TRUE(s) << s.error().text();
  // The newest 32,768 of 32,773 commits: commits 6..32773, of which those divisible by three.
  const std::size_t touching = static_cast<std::size_t>(n / 3 - 1);
  ASSERT_EQ(s->commits.size(), touching);
  EXPECT_EQ(s->message, "10,923 commits touching doc in the newest 32,768");
}

// ---------------------------------------------------------------------------------------------
// Names with control characters

TEST(FileNames, ControlCharactersAreEscapedAsGitQuotesThem) {
  TestRepo repo;
  repo.commit_files("base", {{"plain.txt", "p\n"}});
  const std::vector<std::string> names = {"new\nline.txt", "tab\there", "bell\a\"q\"", "back\\slash\r"};
  for (const std::string& name : names) repo.write(name, "x\n");
  // git quotes each of these names in its listings (non-ASCII left alone with quotePath off).
  const std::string listed = repo.git({"-c", "core.quotePath=false", "ls-files", "--others"});
  for (const std::string& name : names)
    EXPECT_NE(listed.find(view::one_row(name) + "\n"), std::string::npos) << view::one_row(name) << " in\n" << listed;
  EXPECT_EQ(view::one_row("caf\xC3\xA9 \\ \"ok\""), "caf\xC3\xA9 \\ \"ok\"");  // nothing to escape

  // In the window every name takes one row of the list's single row height.
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  const float row = item(app, "files.open.unstaged.0").height();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Area a = item(app, "files.open.unstaged." + std::to_string(i));
    EXPECT_EQ(a.height(), row) << i;
    if (i > 0) {
      EXPECT_GE(a.min.y, item(app, "files.open.unstaged." + std::to_string(i - 1)).max.y - 0.5f) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The file list's scroll position

TEST(FileList, AnotherRowsFilesStartAtTheTop) {
  TestRepo repo;
  for (int i = 0; i < 200; ++i) repo.write("f" + std::to_string(1000 + i) + ".txt", "one\n");
  repo.commit("two hundred files");
  for (int i = 0; i < 200; ++i) repo.write("f" + std::to_string(1000 + i) + ".txt", "two\n");
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.frame(app);
  ctx.click(app, centre(item(app, "history.commit.0")));
  ctx.frame(app);
  ASSERT_TRUE(has(app, "files.open.commit.0"));
  // Scroll the commit's file list to its end.
  ctx.move(centre(item(app, "panel.files")));
  for (int i = 0; i < 5; ++i) {
    ctx.io().MouseWheel = -100.0f;
    ctx.frame(app);
  }
  // (The list always lays out its row 0 to measure the rows, in view or not.)
  ASSERT_FALSE(has(app, "files.open.commit.1"));
  ASSERT_TRUE(has(app, "files.open.commit.199"));

  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  ctx.frame(app);
  EXPECT_TRUE(has(app, "files.open.unstaged.1"));
  EXPECT_FALSE(has(app, "files.open.unstaged.199"));
}

}  // namespace
}  // namespace varnel
