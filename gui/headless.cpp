/*
 * Runs the application's interface without a window, for scripted end-to-end runs. Each Context
 * owns its own ImGui context, set up over a font atlas shared per content scale. Input helpers
 * write mouse and key state into that context's IO, then call frame, which starts the frame, hosts
 * the app over the whole display, renders, and lets the app finish the frame. click and press span
 * two frames, so the press and the release each land in a frame of their own. center turns a name
 * the probe recorded into a point to click, so scripts can aim by name.
 */
#include "gui/headless.h"

#include <GLFW/glfw3.h>  // key codes only

#include <cfloat>
#include <cstdlib>
#include <cstdio>
#include <map>

#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"
#include "panel_kit/host.h"

namespace varnel::headless {
namespace {

// Fonts are baked once per process and content scale, and shared by every headless context.
ImFontAtlas* shared_atlas(float scale) {
  // Never freed: the atlases live as long as the process (and stay reachable for leak checks).
  static auto* atlases = new std::map<float, ImFontAtlas*>();
  // operator[] inserts a null entry for a scale not seen before, so the check below builds each
  // scale's atlas once, and the reference lets the assignment store it in the map.
  ImFontAtlas*& atlas = (*atlases)[scale];
  if (!atlas) {
    atlas = new ImFontAtlas();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // load_fonts works through the current context's IO, hence a throwaway context over the new
    // atlas; restoring the previous one afterwards leaves the caller's current context as it was.
    ImGuiContext* tmp = ImGui::CreateContext(atlas);
    if (auto err = load_fonts(ImGui::GetIO(), scale)) {
      std::fprintf(stderr, "%s\n", err->c_str());
      std::abort();
    }
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsAlpha8(&px, &w, &h);  // builds the atlas; NewFrame insists on it
    ImGui::DestroyContext(tmp);
    ImGui::SetCurrentContext(previous);
  }
  return atlas;
}

// The key map exactly as the GLFW backend installs it.
void map_keys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
  io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
  io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
  io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
  io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
  io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
  io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
  io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
  io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
  io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
  io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
  io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

}  // namespace

Context::Context(ImVec2 display, float content_scale) {
  // A zero, negative or NaN scale falls back to 1 (the comparison is false for NaN), which also
  // keeps the 1/scale below finite.
  if (!(content_scale > 0.0f)) content_scale = 1.0f;
  ImFontAtlas* atlas = shared_atlas(content_scale);
  previous_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext(atlas);
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // With no ini or log file, runs write nothing to disk and each one starts from the same window
  // layout.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  map_keys(io);
  io.FontDefault = fonts().body;
  // As the window shell does: glyphs baked at the content scale, drawn back at point size.
  io.FontGlobalScale = 1.0f / content_scale;
  io.DisplayFramebufferScale = ImVec2(content_scale, content_scale);
  accent::dress(ctx_, 1.0f);
}

Context::~Context() {
  ImGui::DestroyContext(ctx_);
  if (previous_ != ctx_) ImGui::SetCurrentContext(previous_);
}

ImGuiIO& Context::io() {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetIO();
}

void Context::frame(GitApp& app, float dt) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = dt;
  // Copied in every frame, so probe recording follows probing_ as it stands when that frame runs.
  app.probe.enabled = probing_;
  ImGui::NewFrame();
  host_whole_display(app);
  ImGui::Render();
  app.finish_frame();
}

void Context::run_for(GitApp& app, double seconds, float dt) {
  // The loop runs on ImGui time, which each frame advances by dt; for example, 1 second at a dt of
  // 1/60 runs about 60 frames.
  const double end = time() + seconds;
  while (time() < end) frame(app, dt);
}

double Context::time() const {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetTime();
}

void Context::move(ImVec2 p) { io().MousePos = p; }
void Context::move_away() { io().MousePos = ImVec2(-FLT_MAX, -FLT_MAX); }

void Context::click(GitApp& app, ImVec2 p) {
  move(p);
  // Held for one frame and released in the next: ImGui reports a click on the release, so one
  // frame would not be enough.
  io().MouseDown[0] = true;
  frame(app);
  io().MouseDown[0] = false;
  frame(app);
}

void Context::double_click(GitApp& app, ImVec2 p) {
  // This counts as a double click only if the time and distance between the two presses stay
  // inside ImGui's double-click limits.
  click(app, p);
  click(app, p);
}

void Context::key_down(int key, bool ctrl, bool shift) {
  ImGuiIO& i = io();
  i.KeyCtrl = ctrl;
  i.KeyShift = shift;
  i.KeysDown[key] = true;
}

void Context::key_up(int key) {
  ImGuiIO& i = io();
  i.KeysDown[key] = false;
  // Both modifiers are cleared whatever key_down set, so a Ctrl or Shift never carries over into
  // the next press.
  i.KeyCtrl = i.KeyShift = false;
}

void Context::press(GitApp& app, int key, bool ctrl, bool shift) {
  key_down(key, ctrl, shift);
  frame(app);
  key_up(key);
  frame(app);
}

void Context::type(GitApp& app, const char* utf8) {
  io().AddInputCharactersUTF8(utf8);
  frame(app);
}

void Context::feed(GitApp& app, std::deque<input::Event>& queue) {
  class Sink : public input::Sink {
   public:
    Sink(ImGuiIO& io, GitApp& app) : io_(io), app_(app) {}
    void key(int key, int action, int) override {
      // A GLFW repeat leaves the key held, since only a release clears it; the modifier flags are
      // then worked out from the keys held, as the GLFW backend does.
      io_.KeysDown[key] = action != GLFW_RELEASE;
      io_.KeyCtrl = io_.KeysDown[GLFW_KEY_LEFT_CONTROL] || io_.KeysDown[GLFW_KEY_RIGHT_CONTROL];
      io_.KeyShift = io_.KeysDown[GLFW_KEY_LEFT_SHIFT] || io_.KeysDown[GLFW_KEY_RIGHT_SHIFT];
      io_.KeyAlt = io_.KeysDown[GLFW_KEY_LEFT_ALT] || io_.KeysDown[GLFW_KEY_RIGHT_ALT];
      io_.KeySuper = io_.KeysDown[GLFW_KEY_LEFT_SUPER] || io_.KeysDown[GLFW_KEY_RIGHT_SUPER];
    }
    void character(unsigned int c) override { io_.AddInputCharacter(c); }
    void button(int button, int action, int) override { io_.MouseDown[button] = action == GLFW_PRESS; }
    bool counts_presses(int key) const override { return app_.counts_presses(key); }
    void add_presses(int key, int extra) override { app_.add_presses(key, extra); }

   private:
    ImGuiIO& io_;
    GitApp& app_;
  } sink(io(), app);
  input::trickle(queue, sink);
}

std::optional<ImVec2> Context::center(const GitApp& app, const std::string& name) {
  auto it = app.probe.items.find(name);
  if (it == app.probe.items.end()) return std::nullopt;
  // The midpoint of the item's recorded box; a name with no recorded item gives nullopt instead.
  return ImVec2((it->second.min.x + it->second.max.x) / 2, (it->second.min.y + it->second.max.y) / 2);
}

}  // namespace varnel::headless
