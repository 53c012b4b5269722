// The remote bar, the upstream counts of the branch list, remote branches and the credential
// prompt in headless frames over real repositories with a bare remote; git is the oracle.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>  // key codes
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gui/app.h"
#include "gui/headless.h"
#include "gui/text_view.h"
#include "tests/support/app_probe.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::centre;
using testing::has;
using testing::item;
using testing::open_app;
using testing::TestRepo;

// A bare remote with main; `work` tracks it, `other` pushes to it.
struct Remotes {
  TestRepo origin{true};
  TestRepo other;
  TestRepo work;
  Remotes() {
    other.commit_files("base", {{"a.txt", "a\n"}});
    other.git({"remote", "add", "origin", origin.dir().string()});
    other.git({"push", "--quiet", "-u", "origin", "main"});
    work.git({"remote", "add", "origin", origin.dir().string()});
    work.git({"fetch", "--quiet", "origin"});
    work.git({"switch", "--quiet", "-C", "main", "--track", "origin/main"});
  }
  void other_pushes(const std::string& file) {
    other.commit_files("theirs", {{file, "theirs\n"}});
    other.git({"push", "--quiet", "origin", "main"});
  }
  std::string at(TestRepo& r, const std::string& rev) { return r.git({"rev-parse", rev}); }
};

void warm(headless::Context& ctx, GitApp& app) {
  ctx.frame(app);
  ctx.frame(app);
}

TEST(RemoteBar, DivergenceLabels) {
  struct Case {
    Branches::Divergence d;
    const char* label;
  };
  const Case cases[] = {
      {{2, 5}, "\xE2\x86\x91" "2 \xE2\x86\x93" "5"},
      {{0, 0}, "\xE2\x86\x91" "0 \xE2\x86\x93" "0"},
      {{12345, 1}, "\xE2\x86\x91" "12345 \xE2\x86\x93" "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(divergence_label(c.d), c.label);
  // The arrows are in the font atlas: they draw as themselves, not as the fallback glyph.
  headless::Context ctx;
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  for (const ImWchar arrow : {ImWchar(0x2191), ImWchar(0x2193)}) {
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(arrow);
    ASSERT_NE(glyph, nullptr) << arrow;
    EXPECT_TRUE(glyph->Visible);
  }
}

TEST(RemoteBar, CountsSitAtTheRightOfBranchesWithAnUpstream) {
  Remotes r;
  r.other_pushes("b.txt");
  r.work.git({"fetch", "--quiet"});
  r.work.commit_files("mine", {{"c.txt", "c\n"}});
  r.work.git({"branch", "lonely"});
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  ASSERT_TRUE(has(app, "branches.counts.main"));
  EXPECT_FALSE(has(app, "branches.counts.lonely"));
  EXPECT_EQ(app.session.branches.upstream.at("main"), (Branches::Divergence{1, 1}));
  const Area counts = item(app, "branches.counts.main");
  const Area row = item(app, "branches.local.main");
  EXPECT_GT(counts.min.x, row.min.x + 20.0f);
  EXPECT_LE(counts.max.x, row.max.x + 1.0f);
  // Drawn whole, not cut to an ellipsis, with the name taking what is left.
  EXPECT_FLOAT_EQ(counts.max.x - counts.min.x,
                  view::text_width(ImGui::GetFont(), divergence_label(Branches::Divergence{1, 1})));
  EXPECT_GE(counts.min.y, row.min.y);
  EXPECT_LE(counts.max.y, row.max.y + 1.0f);
}

TEST(RemoteBar, FetchPullAndPushFromTheBar) {
  Remotes r;
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  r.other_pushes("b.txt");
  ctx.click(app, centre(item(app, "remote.fetch")));
  warm(ctx, app);
  EXPECT_EQ(r.at(r.work, "origin/main"), r.at(r.other, "main"));
  EXPECT_EQ(app.session.branches.upstream.at("main"), (Branches::Divergence{0, 1}));
  ctx.click(app, centre(item(app, "remote.pull")));
  warm(ctx, app);
  EXPECT_EQ(r.at(r.work, "main"), r.at(r.other, "main"));
  EXPECT_NE(app.session.message.find("Fast-forward"), std::string::npos) << app.session.message;

  r.work.commit_files("mine", {{"c.txt", "c\n"}});
  app.session.reload();
  ctx.click(app, centre(item(app, "remote.push")));
  warm(ctx, app);
  EXPECT_EQ(r.at(r.origin, "main"), r.at(r.work, "main"));
  EXPECT_EQ(app.session.branches.upstream.at("main"), (Branches::Divergence{0, 0}));
}

TEST(RemoteBar, ForcePushAsksOnceAndCancelLeavesTheRemote) {
  Remotes r;
  r.other_pushes("b.txt");
  r.work.git({"fetch", "--quiet"});
  r.work.commit_files("mine", {{"c.txt", "c\n"}});
  const std::string theirs = r.at(r.origin, "main");
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  // A plain push is refused by git, in its words.
  ctx.click(app, centre(item(app, "remote.push")));
  warm(ctx, app);
  EXPECT_NE(app.session.message.find("[rejected]"), std::string::npos) << app.session.message;
  EXPECT_EQ(r.at(r.origin, "main"), theirs);
  // Force push asks; Cancel leaves everything as it was.
  ctx.click(app, centre(item(app, "remote.force")));
  warm(ctx, app);
  ASSERT_TRUE(has(app, "remote.force_question"));
  ctx.click(app, centre(item(app, "remote.force_cancel")));
  warm(ctx, app);
  EXPECT_FALSE(has(app, "remote.force_question"));
  EXPECT_EQ(r.at(r.origin, "main"), theirs);
  // Confirmed, it replaces the remote branch.
  ctx.click(app, centre(item(app, "remote.force")));
  warm(ctx, app);
  ctx.click(app, centre(item(app, "remote.force_confirm")));
  warm(ctx, app);
  EXPECT_EQ(r.at(r.origin, "main"), r.at(r.work, "main"));
  EXPECT_NE(app.session.message.find("forced update"), std::string::npos) << app.session.message;
}

TEST(RemoteBar, DoubleClickOnARemoteBranchChecksOutItsLocalBranch) {
  Remotes r;
  r.other.git({"push", "--quiet", "origin", "main:topic"});
  r.work.git({"fetch", "--quiet"});
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  ctx.double_click(app, centre(item(app, "branches.remote.origin/topic")));
  warm(ctx, app);
  EXPECT_EQ(r.work.git({"symbolic-ref", "--short", "HEAD"}), "topic\n");
  EXPECT_EQ(r.work.git({"rev-parse", "--abbrev-ref", "topic@{upstream}"}), "origin/topic\n");
  EXPECT_EQ(app.session.branches.current, "topic");
}

TEST(RemoteBar, ProgressAndCancelWhileACommandRuns) {
  Remotes r;
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  EXPECT_FALSE(has(app, "remote.progress"));
  // What a command on a worker thread does: start, report, and see the cancel request.
  remote::Run run = app.remote.activity->start();
  run.progress(*remote::parse_progress("Receiving objects:  45% (1234/2742)"));
  warm(ctx, app);
  ASSERT_TRUE(has(app, "remote.progress"));
  ASSERT_TRUE(has(app, "remote.cancel"));
  EXPECT_EQ(app.remote.activity->latest()->phase, "Receiving objects");
  ctx.click(app, centre(item(app, "remote.fetch")));  // disabled while one runs
  warm(ctx, app);
  EXPECT_EQ(r.work.try_git({"rev-parse", "--verify", "-q", "refs/remotes/origin/topic"}).exit_code, 1);
  EXPECT_FALSE(run.cancel->load());
  ctx.click(app, centre(item(app, "remote.cancel")));
  warm(ctx, app);
  EXPECT_TRUE(run.cancel->load());
  app.remote.activity->finish();
  warm(ctx, app);
  EXPECT_FALSE(has(app, "remote.progress"));
}

TEST(RemoteBar, CredentialPromptIsMaskedAndForgetsTheAnswer) {
  Remotes r;
  GitApp app = open_app(r.work.dir());
  headless::Context ctx;
  warm(ctx, app);
  // The channel's thread asks, as it does for a running command, and waits for the window.
  std::atomic<bool> closing{false};
  std::optional<std::string> answer;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    auto secret = app.remote.prompts->ask(askpass::make_prompt("Password for 'https://alice@example.com': "), closing);
    if (secret) answer = std::string(secret->view());
    done = true;
  });
  for (int i = 0; i < 200 && !app.remote.prompts->pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  warm(ctx, app);
  ASSERT_TRUE(has(app, "remote.prompt.field"));
  // A typo taken back with Backspace: the toolkit's undo records keep the deleted character.
  ctx.type(app, "hunter23");
  ctx.press(app, GLFW_KEY_BACKSPACE);
  warm(ctx, app);
  EXPECT_STREQ(app.remote.field.data(), "hunter2");
  const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->CurLenA, 7);
  auto undo_holds_a_character = [&] {
    const auto& undo = ImGui::GetCurrentContext()->InputTextState.Stb.undostate;
    return std::any_of(std::begin(undo.undo_char), std::end(undo.undo_char), [](ImWchar c) { return c != 0; });
  };
  EXPECT_TRUE(undo_holds_a_character());
  ctx.press(app, GLFW_KEY_ENTER);
  warm(ctx, app);
  asker.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(answer, "hunter2");
  EXPECT_FALSE(has(app, "remote.prompt.field"));
  // Nothing of it is left in the field or in the toolkit's copies.
  EXPECT_TRUE(std::all_of(app.remote.field.begin(), app.remote.field.end(), [](char c) { return c == 0; }));
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const std::string_view kept(g.InputTextState.TextA.Data, static_cast<std::size_t>(g.InputTextState.TextA.Size));
  EXPECT_EQ(kept.find("hunter2"), std::string_view::npos);
  EXPECT_FALSE(undo_holds_a_character());
  EXPECT_EQ(app.session.message.find("hunter2"), std::string::npos);

  // A prompt whose command ends while it is on screen goes away.
  std::thread second([&] { (void)app.remote.prompts->ask(askpass::make_prompt("Username for 'x': "), closing); });
  for (int i = 0; i < 200 && !app.remote.prompts->pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  warm(ctx, app);
  ASSERT_TRUE(has(app, "remote.prompt.field"));
  closing = true;
  second.join();
  warm(ctx, app);
  EXPECT_FALSE(has(app, "remote.prompt.field"));
}

}  // namespace
}  // namespace varnel
