// The branch, commit and detail panels in headless frames over real repositories, with git as the
// oracle for what a click, a double-click, Enter or Ctrl+Enter did.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>  // key codes
#include <imgui.h>
#include <imgui_internal.h>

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
using testing::vertices;


// Looks up the window ImGui uses for the first tooltip of a frame; it counts only when Active,
// that is, when the latest frame submitted it, so a tooltip from an earlier frame reads as not
// shown.
bool tooltip_shown() {
  ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
  return w != nullptr && w->Active;
}

// Strips trailing newlines and spaces only, so git output such as "refs/heads/main\n" or a count
// line compares equal to a plain string; leading blanks, tabs and carriage returns are kept.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Two frames: the first applies whatever input or reload came before, and the second lays out the
// state it left, so the probe's rectangles and the draw data describe the result.
void warm(headless::Context& ctx, GitApp& app) {
  ctx.frame(app);
  ctx.frame(app);
}

// The pointer is parked here in the colour-counting test so that hover highlighting on a row does
// not add to the vertices it counts.
const ImVec2 kAway(1190, 790);

TEST(BranchPanel, SectionsCurrentMarkAndEmptySectionsLeftOut) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.git({"branch", "feature"});
  repo.git({"tag", "v1"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  ctx.move(kAway);
  warm(ctx, app);

  ASSERT_TRUE(has(app, "branches.local.main"));
  ASSERT_TRUE(has(app, "branches.local.feature"));
  ASSERT_TRUE(has(app, "branches.tag.v1"));
  EXPECT_FALSE(has_prefix(app, "branches.remote."));
  // Local branches come before tags, and within a section names sort so "feature" sits above
  // "main".
  EXPECT_LT(item(app, "branches.local.main").min.y, item(app, "branches.tag.v1").min.y);
  EXPECT_LT(item(app, "branches.local.feature").min.y, item(app, "branches.local.main").min.y);
  // Only the checked-out branch gets the green mark and the Header-coloured background; "feature"
  // must have no green vertex at all.
  EXPECT_GT(vertices(item(app, "branches.local.main"), view::kGreen), 0);
  EXPECT_EQ(vertices(item(app, "branches.local.feature"), view::kGreen), 0);
  EXPECT_GT(vertices(item(app, "branches.local.main"), ImGui::GetColorU32(ImGuiCol_Header)), 0);

  // A remote appears in its own section; a detached HEAD marks nothing.
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  // A detached HEAD points at no branch, and reload() makes the session read the refs again before
  // the next frames.
  repo.git({"checkout", "-q", "--detach"});
  app.session.reload();
  warm(ctx, app);
  ASSERT_TRUE(has(app, "branches.remote.origin/main"));
  for (const char* name : {"branches.local.main", "branches.local.feature", "branches.remote.origin/main"})
    EXPECT_EQ(vertices(item(app, name), view::kGreen), 0) << name;
}

TEST(BranchPanel, DoubleClickChecksOutBranchesButNotTagsAndHoverExplains) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.git({"branch", "feature"});
  repo.git({"tag", "v1"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  // try_git is used because symbolic-ref exits non-zero on a detached HEAD; its trimmed output is
  // the full ref name, e.g. "refs/heads/feature".
  auto head = [&] { return trimmed(repo.try_git({"symbolic-ref", "-q", "HEAD"}).out); };

  ctx.move(centre(item(app, "branches.local.feature")));
  warm(ctx, app);
  EXPECT_TRUE(tooltip_shown());
  ctx.click(app, centre(item(app, "branches.local.feature")));
  warm(ctx, app);
  EXPECT_EQ(head(), "refs/heads/main");  // a single click does nothing

  ctx.move(centre(item(app, "branches.tag.v1")));
  warm(ctx, app);
  EXPECT_FALSE(tooltip_shown());
  ctx.double_click(app, centre(item(app, "branches.tag.v1")));
  warm(ctx, app);
  EXPECT_EQ(head(), "refs/heads/main");  // a tag is never checked out

  ctx.double_click(app, centre(item(app, "branches.local.feature")));
  warm(ctx, app);
  EXPECT_EQ(head(), "refs/heads/feature");
  EXPECT_EQ(app.session.branches.current, "feature");
}

TEST(BranchPanel, EnterInTheFieldCreatesTheBranchButClickingAwayDoesNot) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  auto exists = [&](const char* name) {
    return !repo.git({"branch", "--list", name}).empty();
  };

  ctx.click(app, centre(item(app, "branches.field")));
  ctx.type(app, "topic");
  EXPECT_EQ(app.branch_name, "topic");
  // Clicking a commit row takes focus from the field; that alone must neither create the branch
  // nor clear the typed name.
  ctx.click(app, centre(item(app, "history.commit.0")));
  warm(ctx, app);
  EXPECT_FALSE(exists("topic"));
  EXPECT_EQ(app.branch_name, "topic");

  ctx.click(app, centre(item(app, "branches.field")));
  // Enter is pressed while the field has focus again, which creates "topic" and empties
  // branch_name.
  ctx.press(app, GLFW_KEY_ENTER);
  warm(ctx, app);
  EXPECT_TRUE(exists("topic"));
  EXPECT_EQ(app.branch_name, "");

  // "New" creates from whatever the field holds, and empties it.
  ctx.click(app, centre(item(app, "branches.field")));
  ctx.type(app, "other");
  ctx.click(app, centre(item(app, "branches.new")));
  warm(ctx, app);
  EXPECT_TRUE(exists("other"));
  EXPECT_EQ(app.branch_name, "");
}

TEST(CommitPanel, TheButtonNeedsStagedFilesAndANonBlankMessage) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "a2\n");
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  // rev-list --count counts the commits reachable from HEAD; the repository starts with one.
  auto commits = [&] { return trimmed(repo.git({"rev-list", "--count", "HEAD"})); };

  // Selecting the unstaged row is what brings the commit panel, with its button and staged list,
  // into the frame.
  ctx.click(app, centre(item(app, "history.side.unstaged")));
  warm(ctx, app);
  ASSERT_TRUE(has(app, "commit.button"));
  ASSERT_TRUE(has(app, "commit.staged"));
  // A real message with nothing staged must still not commit.
  app.commit_message = "nothing staged yet";
  ctx.click(app, centre(item(app, "commit.button")));
  warm(ctx, app);
  EXPECT_EQ(commits(), "1");

  repo.git({"add", "--", "a.txt"});
  // The file was staged by git directly, so the session must reread the changes to see it.
  app.session.reload_changes();
  // An empty message and one made of spaces, tabs and newlines both count as blank.
  for (const char* blank : {"", "   ", " \n\t\n "}) {
    app.commit_message = blank;
    ctx.click(app, centre(item(app, "commit.button")));
    warm(ctx, app);
    EXPECT_EQ(commits(), "1") << "message [" << blank << "]";
  }

  app.commit_message = "Real message";
  ctx.click(app, centre(item(app, "commit.button")));
  warm(ctx, app);
  EXPECT_EQ(commits(), "2");
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%B"})), "Real message");
  EXPECT_EQ(app.commit_message, "");
}

TEST(CommitPanel, CtrlEnterInTheEditorCommitsTheTypedMessageAndEmptiesIt) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  repo.write("a.txt", "a2\n");
  repo.git({"add", "--", "a.txt"});
  repo.write("b.txt", "b2\n");  // left unstaged, so a working row stays selected after the commit
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.click(app, centre(item(app, "history.side.staged")));
  warm(ctx, app);

  ctx.click(app, centre(item(app, "commit.message")));
  ctx.type(app, "Subject");
  ctx.press(app, GLFW_KEY_ENTER);  // a plain Enter is a line break
  ctx.type(app, "body \xE2\x86\x92 text");
  EXPECT_EQ(app.commit_message, "Subject\nbody \xE2\x86\x92 text");
  // Only Ctrl+Enter commits; the expected log text is the stored message, which ends in one
  // newline, plus the newline that --format adds.
  ctx.press(app, GLFW_KEY_ENTER, /*ctrl=*/true);
  warm(ctx, app);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "Subject\nbody \xE2\x86\x92 text\n\n");
  EXPECT_EQ(app.commit_message, "");
  // Only the unstaged b.txt remains, so the staged change went into the commit and nothing else
  // did.
  EXPECT_EQ(repo.git({"status", "--porcelain=v1"}), " M b.txt\n");
  // The editor keeps the keyboard focus and starts again from the empty message, not from its
  // old copy of the text: typing goes on without a click.
  ctx.type(app, "next");
  warm(ctx, app);
  EXPECT_EQ(app.commit_message, "next");
}

// root, then "on side" on a branch and "on main", joined by "merge side".
void merged_side_branch(TestRepo& repo) {
  repo.commit_files("root", {{"a.txt", "a\n"}});
  repo.git({"checkout", "-q", "-b", "side"});
  repo.commit_files("on side", {{"b.txt", "b\n"}});
  repo.git({"checkout", "-q", "main"});
  repo.commit_files("on main", {{"c.txt", "c\n"}});
  // The merge's first parent is "on main" and its second is "on side".
  repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
}

TEST(DetailPanel, CommitterParentsAndTrimmedMessage) {
  TestRepo repo;
  merged_side_branch(repo);
  repo.write("d.txt", "d\n");
  repo.git({"add", "--", "d.txt"});
  // --cleanup=verbatim keeps the trailing newlines in the stored message, so the panel's own
  // trimming is tested; the other author makes author and committer differ, so only this commit
  // shows a committer line.
  repo.git({"commit", "-q", "--cleanup=verbatim", "--author=Other <other@example.com>", "-m", "subject\n\n\n"});
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);

  struct Case {
    std::string summary;
    bool committer;
    bool parents;
  };
  const Case cases[] = {
      {"subject", true, true},
      {"merge side", false, true},
      {"root", false, false},
  };
  for (const Case& c : cases) {
    // The size serves as "not found"; when several commits share a summary, the last match wins.
    std::size_t index = app.session.commits.size();
    for (std::size_t i = 0; i < app.session.commits.size(); ++i)
      if (app.session.commits[i].summary == c.summary) index = i;
    ASSERT_LT(index, app.session.commits.size()) << c.summary;
    ctx.click(app, centre(item(app, "history.commit." + std::to_string(index))));
    warm(ctx, app);
    EXPECT_TRUE(has(app, "details.author")) << c.summary;
    EXPECT_EQ(has(app, "details.committer"), c.committer) << c.summary;
    EXPECT_EQ(has(app, "details.parents"), c.parents) << c.summary;
    // The whole id, and a link for each of git's own parents.
    EXPECT_TRUE(has(app, "details.id")) << c.summary;
    EXPECT_EQ(app.session.details->id, app.session.commits[index].id);
    std::vector<std::string> want;
    for (const char* p : {"^1", "^2"}) {
      // rev-parse exits non-zero when the parent does not exist, so a root gives none and the
      // merge gives two; the first 40 characters are the hex id.
      const auto r = repo.try_git({"rev-parse", "--verify", "-q", app.session.commits[index].id.hex() + p});
      if (r.exit_code == 0) want.push_back(r.out.substr(0, 40));
    }
    std::vector<std::string> got;
    for (const Oid& p : app.session.details->parent_ids) got.push_back(p.hex());
    EXPECT_EQ(got, want) << c.summary;
    // Index 2 is checked too, so no extra parent link may be drawn.
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(has(app, "details.parent." + std::to_string(i)), i < want.size()) << c.summary << " " << i;
    if (c.committer) {
      const std::string want = "committed by " + *app.session.details->committer;
      // The label's width equals the width of exactly this text, so it holds "committed by " and
      // the committer unchanged, on one line.
      EXPECT_FLOAT_EQ(item(app, "details.committer").width(), ImGui::CalcTextSize(want.c_str()).x) << want;
    }
    // One line of message: trailing blank lines are not shown.
    EXPECT_FLOAT_EQ(item(app, "details.message").height(), ImGui::GetTextLineHeight()) << c.summary;
    // The commit button belongs to the working rows and must not appear while a commit is
    // selected.
    EXPECT_FALSE(has(app, "commit.button"));
  }
  // The last case is the root commit, so its details end with no parents.
  EXPECT_EQ(app.session.details->parents.size(), 0u);
}

TEST(DetailPanel, AParentLinkSelectsItsCommitAndTheIdIsCopiedWhole) {
  TestRepo repo;
  merged_side_branch(repo);
  GitApp app = open_app(repo.dir());
  headless::Context ctx;
  warm(ctx, app);
  // Row 0 is the top of the history, here the merge commit.
  ctx.click(app, centre(item(app, "history.commit.0")));
  warm(ctx, app);
  ASSERT_EQ(app.session.commits[0].summary.str(), "merge side");

  ctx.click(app, centre(item(app, "details.copy_id")));
  warm(ctx, app);
  // The clipboard holds the whole 40-character id, not a shortened one.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), repo.git({"rev-parse", "HEAD"}).substr(0, 40));

  // The second parent: the side branch's commit.
  ctx.click(app, centre(item(app, "details.parent.1")));
  warm(ctx, app);
  // The selection must exist and be a commit row; as_commit gives null otherwise and stops the
  // test.
  const auto* selected = app.session.selection ? app.session.selection->as_commit() : nullptr;
  ASSERT_NE(selected, nullptr);
  // Both the selected row and the details shown follow the link to the side branch's commit.
  EXPECT_EQ(app.session.commits[selected->index].id.hex(), repo.git({"rev-parse", "side"}).substr(0, 40));
  ASSERT_TRUE(app.session.details.has_value());
  EXPECT_EQ(app.session.details->id.hex(), repo.git({"rev-parse", "side"}).substr(0, 40));
}

TEST(PanelTexts, DetailLabelsAndTheMoreFilesLine) {
  struct Case {
    std::string got, want;
  };
  // committer_label puts "committed by " before the text unchanged, and more_files_label writes
  // "file" for a count of one and "files" otherwise.
  const Case cases[] = {
      {view::committer_label("Ann <ann@example.com> Tue, 2 Jan 2024 03:04:05 +0000"),
       "committed by Ann <ann@example.com> Tue, 2 Jan 2024 03:04:05 +0000"},
      {view::more_files_label(4), "\xE2\x80\xA6 4 more files, pick one to read on"},
      {view::more_files_label(1), "\xE2\x80\xA6 1 more file, pick one to read on"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace varnel
