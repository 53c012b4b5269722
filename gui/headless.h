#pragma once
// A GPU-less Dear ImGui context for tests and benchmarks: the display size, the GLFW backend's key
// map, the fonts baked into an atlas (shared by every headless context of the process with the
// same content scale, since baking is the slow part) and the accent styling. Frames advance toolkit
// time by a fixed step; pointer and keyboard input is synthetic.

#include <imgui.h>

#include <deque>
#include <optional>
#include <string>

#include "gui/app.h"
#include "gui/input_queue.h"

namespace varnel::headless {

class Context {
 public:
  // `content_scale` is the pixel density the fonts are baked for, as on a high-DPI screen: the
  // display stays `display` points, the glyphs are rasterised at content_scale pixels per point.
  explicit Context(ImVec2 display = ImVec2(1200, 800), float content_scale = 1.0f);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ImGuiContext* context() const { return ctx_; }
  ImGuiIO& io();

  // Whether the frames record the application's probe (on by default: tests read it).
  void set_probing(bool on) { probing_ = on; }

  // One frame of `app` over the whole display, `dt` seconds after the previous one.
  void frame(GitApp& app, float dt = 1.0f / 60.0f);
  // Frames until at least `seconds` of toolkit time have passed.
  void run_for(GitApp& app, double seconds, float dt = 1.0f / 60.0f);
  double time() const;

  // Pointer: moves take effect in the next frame.
  void move(ImVec2 p);
  void move_away();  // off the display
  void click(GitApp& app, ImVec2 p);         // press frame, release frame
  void double_click(GitApp& app, ImVec2 p);  // two clicks within the double-click time
  // Key press (held for one frame) with modifiers, then a release frame.
  void press(GitApp& app, int glfw_key, bool ctrl = false, bool shift = false);
  void key_down(int glfw_key, bool ctrl = false, bool shift = false);
  void key_up(int glfw_key);
  void type(GitApp& app, const char* utf8);
  // Hands one frame's share of queued window-system input to the context (input::trickle), written
  // the way the GLFW backend writes it, with counted presses going to `app`. Draws no frame.
  void feed(GitApp& app, std::deque<input::Event>& queue);

  // The centre of an item recorded in the last frame's probe, if it was recorded.
  static std::optional<ImVec2> center(const GitApp& app, const std::string& name);

 private:
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  bool probing_ = true;
};

}  // namespace varnel::headless
