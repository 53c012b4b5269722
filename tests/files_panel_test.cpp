// The file list and the diff view: markers and colours, the Stage / Unstage and hunk buttons
// checked against git, the request slot, the once-only scroll to an opened file, and the diff view
// that lays out only the lines in view while keeping the extent of a fully laid-out view.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "gui/text_view.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::open_app;
using testing::item;
using testing::has;
using testing::has_prefix;
using testing::centre;

// Whether a selectable is drawn highlighted: its background ends on its own bottom edge (a row
// above it ends its background on this row's top edge instead).
bool highlighted(const Area& a) {
  const ImU32 header = ImGui::GetColorU32(ImGuiCol_Header);
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l)
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
      if (v.col == header && std::abs(v.pos.y - a.max.y) < 0.5f && v.pos.x >= a.min.x - 0.5f && v.pos.x <= a.max.x + 0.5f)
        return true;
  return false;
}

// Vertices of the last frame with exactly this colour strictly inside the area (one point in from
// its edges, where a neighbouring row's highlight may end).
int vertices(Area a, ImU32 colour) {
  a.min.x += 1;
  a.min.y += 1;
  a.max.x -= 1;
  a.max.y -= 1;
  return testing::vertices(a, colour);
}

std::string lines(int from, int to, const std::string& tag = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += tag + " " + std::to_string(i) + "\n";
  return s;
}

// A file of 20 lines, changed at line 2 and line 18: two hunks with three lines of context.
void two_hunk_repo(TestRepo& repo) {
  repo.commit_files("base", {{"two.txt", lines(1, 20)}});
  std::string changed = lines(1, 20);
  changed.replace(changed.find("line 2\n"), 7, "line 2 changed\n");
  changed.replace(changed.find("line 18\n"), 8, "line 18 changed\n");
  repo.write("two.txt", changed);
}

int hunks_in(const std::string& diff) {
  int n = 0;
  for (std::size_t p = diff.find("\n@@ "); p != std::string::npos; p = diff.find("\n@@ ", p + 1)) ++n;
  return n;
}

void warm(headless::Context& ctx, GitApp& app) {
  ctx.frame(app);
  ctx.frame(app);
}

TEST(FileMarkers, MarkersPrefixesAndLabels) {
  EXPECT_STREQ(view::marker(ChangeKind::Added), "+");
  EXPECT_STREQ(view::marker(ChangeKind::Deleted), "\xE2\x88\x92");
  EXPECT_STREQ(view::marker(ChangeKind::Modified), "~");
  EXPECT_STREQ(view::marker(ChangeKind::Renamed), "R");
  EXPECT_STREQ(view::marker(ChangeKind::Untracked), "?");
  EXPECT_STREQ(view::marker(ChangeKind::Conflicted), "!");
  EXPECT_STREQ(view::line_prefix(LineKind::Context), " ");
  EXPECT_STREQ(view::line_prefix(LineKind::Added), "+");
  EXPECT_STREQ(view::line_prefix(LineKind::Removed), "-");
  EXPECT_STREQ(view::line_prefix(LineKind::NoNewline), "\\");
  EXPECT_EQ(view::marked(ChangeKind::Renamed, "a \xE2\x86\x92 b"), "R a \xE2\x86\x92 b");  // one arrow
}

TEST(FilePanel, UnstagedFilesInOrangeWithStageButtonsAndStageStagesTheFile) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  repo.write("a.txt", "a2\n");
  repo.write("new.txt", "n\n");
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);

  ASSERT_TRUE(has(app, "files.open.unstaged.1"));
  EXPECT_FALSE(has(app, "files.open.unstaged.2"));
  EXPECT_EQ(app.session.opened, FileRef::working(Side::Unstaged, 0));
  EXPECT_GT(vertices(item(app, "files.open.unstaged.0"), view::kOrange), 0);
  EXPECT_GT(vertices(item(app, "files.open.unstaged.1"), view::kOrange), 0);
  // The opened file is highlighted, the other is not.
  EXPECT_TRUE(highlighted(item(app, "files.open.unstaged.0")));
  EXPECT_FALSE(highlighted(item(app, "files.open.unstaged.1")));
  // Button and label share one row.
  EXPECT_LT(item(app, "files.stage.unstaged.0").max.x, item(app, "files.open.unstaged.0").min.x);
  EXPECT_TRUE(item(app, "files.open.unstaged.0").contains(centre(item(app, "files.stage.unstaged.0"))) ||
              std::abs(centre(item(app, "files.stage.unstaged.0")).y - centre(item(app, "files.open.unstaged.0")).y) < 1);
  // The diff header of an unstaged file is orange.
  EXPECT_GT(vertices(item(app, "diff.file.0"), view::kOrange), 0);

  ctx.click(app, centre(item(app, "files.stage.unstaged.1")));  // new.txt
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M a.txt\nA  new.txt\n");
  ctx.frame(app);

  // The staged side lists it in green with an "Unstage" button that undoes it.
  ctx.click(app, centre(item(app, "history.side.staged")));
  ctx.frame(app);
  EXPECT_GT(vertices(item(app, "files.open.staged.0"), view::kGreen), 0);
  ctx.click(app, centre(item(app, "files.stage.staged.0")));
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M a.txt\n?? new.txt\n");
}

TEST(DiffView, StageHunkThenUnstageHunkMoveExactlyOneHunk) {
  TestRepo repo;
  two_hunk_repo(repo);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  ASSERT_TRUE(has(app, "diff.hunk_button.0.1"));
  EXPECT_GT(vertices(item(app, "diff.hunk.0.0"), view::kBlue), 0);

  ctx.click(app, centre(item(app, "diff.hunk_button.0.0")));
  ctx.frame(app);
  const std::string cached = repo.git({"diff", "--cached"});
  const std::string worktree = repo.git({"diff"});
  EXPECT_EQ(hunks_in(cached), 1);
  EXPECT_NE(cached.find("+line 2 changed"), std::string::npos);
  EXPECT_EQ(cached.find("line 18 changed"), std::string::npos);
  EXPECT_EQ(hunks_in(worktree), 1);
  EXPECT_NE(worktree.find("+line 18 changed"), std::string::npos);

  // On the staged side the button unstages the hunk again.
  ctx.click(app, centre(item(app, "history.side.staged")));
  ctx.frame(app);
  ASSERT_TRUE(has(app, "diff.hunk_button.0.0"));
  EXPECT_FALSE(has(app, "diff.hunk_button.0.1"));
  EXPECT_GT(vertices(item(app, "diff.file.0"), view::kGreen), 0);
  ctx.click(app, centre(item(app, "diff.hunk_button.0.0")));
  EXPECT_EQ(repo.git({"diff", "--cached"}), "");
  EXPECT_EQ(hunks_in(repo.git({"diff"})), 2);
}

// Draws only the diff view in a plain window, with `slot` as the frame's request slot.
void diff_frame(headless::Context& ctx, GitApp& app, RequestSlot& slot) {
  ctx.io().DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  app.probe.enabled = true;
  app.probe.clear();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ctx.io().DisplaySize);
  ImGui::Begin("only-diff", nullptr, ImGuiWindowFlags_NoDecoration);
  diff_view(app, slot);
  ImGui::End();
  ImGui::Render();
}

TEST(DiffView, AHunkRequestReplacesAnEarlierOneAndNoClickKeepsIt) {
  TestRepo repo;
  two_hunk_repo(repo);
  GitApp app = open_app(repo.dir());
  app.session.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(app.session.diffs.size(), 1u);
  headless::Context ctx;
  const Action earlier{Action::OpenFile{FileRef::working(Side::Unstaged, 0)}};

  RequestSlot slot = earlier;
  diff_frame(ctx, app, slot);
  diff_frame(ctx, app, slot);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(std::holds_alternative<Action::OpenFile>(slot->value));  // nothing clicked: kept

  ctx.move(centre(item(app, "diff.hunk_button.0.1")));
  ctx.io().MouseDown[0] = true;
  slot = earlier;
  diff_frame(ctx, app, slot);
  ctx.io().MouseDown[0] = false;
  slot = earlier;
  diff_frame(ctx, app, slot);
  ASSERT_TRUE(slot);
  const auto* apply = std::get_if<Action::ApplyHunk>(&slot->value);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->side, Side::Unstaged);
  EXPECT_EQ(apply->patch_text, *app.session.diffs[0].hunks[1].patch_text);
}

TEST(DiffView, LaysOutOnlyTheLinesInViewWithTheExtentOfEveryLine) {
  TestRepo repo;
  repo.commit_files("base", {{"big.txt", ""}});
  std::string big;
  for (int i = 0; i < 600; ++i) big += "line " + std::to_string(i) + (i == 300 ? " is the widest, with a tail longer than the rest\n" : "\n");
  repo.write("big.txt", big);
  GitApp app = open_app(repo.dir());
  app.session.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(app.session.diffs.size(), 1u);
  ASSERT_EQ(app.session.diffs[0].hunks.size(), 1u);
  const std::size_t total = app.session.diffs[0].hunks[0].lines.size();
  ASSERT_EQ(total, 600u);

  // The widest line (300) is out of view at the top and at the end of the scroll range.
  // A display tall enough to show every line lays out all of them.
  Area full;
  {
    headless::Context tall(ImVec2(1200, 10000));
    warm(tall, app);
    EXPECT_EQ(app.probe.diff_lines_laid_out, total);
    full = item(app, "diff.extent");
  }
  headless::Context ctx;
  warm(ctx, app);
  EXPECT_GT(app.probe.diff_lines_laid_out, 0u);
  EXPECT_LT(app.probe.diff_lines_laid_out, 80u);
  const Area clipped = item(app, "diff.extent");
  EXPECT_FLOAT_EQ(clipped.width(), full.width());
  EXPECT_FLOAT_EQ(clipped.height(), full.height());

  // Scrolled into the middle and to the end: still only what is in view, same extent.
  const Area view_area = item(app, "diff.view");
  ctx.move(centre(view_area));
  ctx.io().MouseWheel = -300.0f;
  warm(ctx, app);
  EXPECT_LT(app.probe.diff_lines_laid_out, 80u);
  EXPECT_GT(app.probe.diff_lines_laid_out, 0u);
  EXPECT_FLOAT_EQ(item(app, "diff.extent").height(), full.height());
  EXPECT_FLOAT_EQ(item(app, "diff.extent").width(), full.width());
  ctx.io().MouseWheel = -1.0e6f;
  warm(ctx, app);
  EXPECT_LT(app.probe.diff_lines_laid_out, 80u);
  EXPECT_GT(app.probe.diff_lines_laid_out, 0u);
  EXPECT_FLOAT_EQ(item(app, "diff.extent").height(), full.height());
}

TEST(DiffView, HunksOutOfViewKeepEveryLaterHunkInItsPlace) {
  // 600 lines with every 12th changed: many short hunks, most of them out of view.
  TestRepo repo;
  repo.commit_files("base", {{"many.txt", lines(1, 600)}});
  std::string changed;
  for (int i = 1; i <= 600; ++i)
    changed += (i % 12 == 0 ? "changed " + std::to_string(i) + (i == 300 ? " and the widest line of all" : "")
                            : "line " + std::to_string(i)) + "\n";
  repo.write("many.txt", changed);
  GitApp app = open_app(repo.dir());
  app.session.select(Selection::side(Side::Unstaged));
  ASSERT_EQ(app.session.diffs.size(), 1u);
  const std::size_t hunks = app.session.diffs[0].hunks.size();
  ASSERT_EQ(hunks, 50u);
  const std::string probe_hunk = "diff.hunk_button.0.40";

  // Where every hunk lies relative to the content's top when all of them are laid out.
  Area full;
  float full_offset = 0;
  {
    headless::Context tall(ImVec2(1200, 9000));
    warm(tall, app);
    full = item(app, "diff.extent");
    full_offset = item(app, probe_hunk).min.y - full.min.y;
  }
  headless::Context ctx;
  warm(ctx, app);
  EXPECT_FALSE(has(app, probe_hunk));
  EXPECT_FLOAT_EQ(item(app, "diff.extent").height(), full.height());
  EXPECT_FLOAT_EQ(item(app, "diff.extent").width(), full.width());
  // Scrolled down to it, hunk 40 is drawn exactly where the full layout put it, and its button works.
  ctx.move(centre(item(app, "diff.view")));
  for (int i = 0; i < 40 && !has(app, probe_hunk); ++i) {
    ctx.io().MouseWheel = -5.0f;
    warm(ctx, app);
  }
  ASSERT_TRUE(has(app, probe_hunk));
  EXPECT_FLOAT_EQ(item(app, probe_hunk).min.y - item(app, "diff.extent").min.y, full_offset);
  EXPECT_FLOAT_EQ(item(app, "diff.extent").height(), full.height());
  EXPECT_FLOAT_EQ(item(app, "diff.extent").width(), full.width());
  EXPECT_LT(app.probe.diff_lines_laid_out, 80u);
  ctx.click(app, centre(item(app, probe_hunk)));
  const std::string cached = repo.git({"diff", "--cached"});
  EXPECT_EQ(hunks_in(cached), 1);
  EXPECT_NE(cached.find("+changed 492"), std::string::npos);
}

TEST(DiffView, ElevenUntrackedFilesShowSevenThenTheMoreLineAndNoHunkButtons) {
  TestRepo repo;
  repo.commit_files("base", {{"keep.txt", "k\n"}});
  for (int f = 0; f < 11; ++f) repo.write("u" + std::to_string(f) + ".txt", lines(1, 300));
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  EXPECT_EQ(app.session.more_files, 4u);
  ASSERT_EQ(app.session.diffs.size(), 7u);
  // Untracked files have no patch text: a hunk header but no button.
  EXPECT_TRUE(has(app, "diff.hunk.0.0"));
  EXPECT_FALSE(has_prefix(app, "diff.hunk_button."));
  EXPECT_FALSE(has(app, "diff.more"));  // far below, out of view
  // The more line follows the last file (scroll to the end to see it).
  ctx.move(centre(item(app, "diff.view")));
  ctx.io().MouseWheel = -1.0e6f;
  warm(ctx, app);
  ASSERT_TRUE(has(app, "diff.more"));
  EXPECT_GT(item(app, "diff.more").min.y, item(app, "diff.view").min.y);
  EXPECT_FALSE(has(app, "diff.file.0"));  // scrolled out of view
  EXPECT_FALSE(has_prefix(app, "diff.hunk_button."));
}

TEST(DiffView, AModeChangeShowsGitsModeLineWithItsButtons) {
  TestRepo repo;
  repo.commit_files("base", {{"run.sh", "echo\n"}});
  fs::permissions(repo.dir() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  ASSERT_EQ(app.session.diffs.size(), 1u);
  EXPECT_FALSE(has(app, "diff.no_change.0"));
  ASSERT_EQ(app.session.diffs[0].hunks.size(), 1u);
  EXPECT_EQ(app.session.diffs[0].hunks[0].header, "old mode 100644, new mode 100755");
  EXPECT_TRUE(has(app, "diff.hunk.0.0"));
  EXPECT_TRUE(has(app, "diff.hunk_button.0.0")) << "the mode line is staged like a hunk";
}

TEST(DiffView, OpeningAFileBringsItsHeaderToTheTopOnce) {
  TestRepo repo;
  std::string base;
  for (int f = 0; f < 6; ++f) repo.write("f" + std::to_string(f) + ".txt", lines(1, 120));
  repo.commit("base");
  for (int f = 0; f < 6; ++f) repo.write("f" + std::to_string(f) + ".txt", lines(1, 120, "changed"));
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  ctx.frame(app);
  ASSERT_EQ(app.session.diffs.size(), 6u);

  ctx.click(app, centre(item(app, "files.open.unstaged.4")));  // the request runs after this frame
  ctx.move(ImVec2(1190, 790));                                 // off the row, so it is not hovered
  ctx.frame(app);                                              // scrolls
  ctx.frame(app);                                              // shows it
  EXPECT_EQ(app.session.opened, FileRef::working(Side::Unstaged, 4));
  EXPECT_TRUE(highlighted(item(app, "files.open.unstaged.4")));
  EXPECT_FALSE(highlighted(item(app, "files.open.unstaged.0")));
  const float top = item(app, "diff.view").min.y;
  EXPECT_FLOAT_EQ(item(app, "diff.file.4").min.y, top + 8.0f);

  // Scrolled away by hand, a second click on the same file does not scroll again.
  ctx.move(centre(item(app, "diff.view")));
  ctx.io().MouseWheel = 3.0f;
  warm(ctx, app);
  const float moved = item(app, "diff.file.4").min.y;
  ASSERT_GT(moved, top + 8.0f);
  ctx.click(app, centre(item(app, "files.open.unstaged.4")));
  warm(ctx, app);
  EXPECT_FLOAT_EQ(item(app, "diff.file.4").min.y, moved);
}

TEST(FilePanel, ACommitListsItsFilesWithoutButtonsAndYellowHeaders) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"gone.txt", "g\n"}});
  repo.remove("gone.txt");
  repo.commit_files("second", {{"a.txt", "a\nb\n"}, {"b.txt", "b\n"}});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.commit.0")));
  ctx.frame(app);
  ASSERT_EQ(app.session.commit_files.size(), 3u);
  EXPECT_TRUE(has(app, "files.open.commit.2"));
  EXPECT_FALSE(has_prefix(app, "files.stage."));
  EXPECT_FALSE(has_prefix(app, "diff.hunk_button."));
  EXPECT_GT(vertices(item(app, "diff.file.0"), view::kYellow), 0);
  EXPECT_EQ(vertices(item(app, "files.open.commit.0"), view::kOrange), 0);
  // Clicking another file opens it.
  ctx.click(app, centre(item(app, "files.open.commit.2")));
  EXPECT_EQ(app.session.opened, FileRef::commit(2));
}

}  // namespace
}  // namespace varnel
