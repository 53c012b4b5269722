#pragma once
// The native window shell: one GLFW window with an OpenGL 3 context, Dear ImGui on top, and an
// event-driven frame loop that sleeps until input arrives or the application's repaint deadline.
// It knows nothing of Git: what it runs is a ShellApp (launcher/standalone.h adapts the Git
// application to it).

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "panel_kit/panel.h"

namespace varnel {

struct FrameProbe;

struct WindowOptions {
  int width = 1200;  // initial inner size, in points (scaled by the monitor's content scale)
  int height = 800;
  // Where the window's top left goes on the desktop; without it the window system chooses.
  std::optional<int> x;
  std::optional<int> y;
  // The light theme instead of the dark one (the VARNEL_TEST_THEME hook overrides it).
  bool light_theme = false;
};
// When the window closes, run_shell puts its last size (in points) and position into the options
// it was given, so that the next run can open it the same.

// What the shell runs: drawing once per frame into the window's root area.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual void frame(const Area& root) = 0;
  // The window's title, followed as it changes (another repository opened); empty keeps the one
  // run_shell was given.
  virtual std::string window_title() const { return {}; }
  // Seconds until the application wants another frame at the latest.
  virtual double repaint_after() const { return 1.5; }
  // After ImGui::Render() of every frame.
  virtual void after_render() {}
  // Named item rectangles of the last frame, for the VARNEL_TEST_PROBE hook; none by default.
  virtual const FrameProbe* probe() const { return nullptr; }
  // Called once before the first frame with a function that wakes the sleeping frame loop; it may
  // be called from any thread (the application's watch for outside changes runs in its own).
  virtual void watch(std::function<void()> wake) { (void)wake; }
  // Bursts of presses the application counts instead of taking one per frame (input_queue.h).
  virtual bool counts_presses(int) const { return false; }
  virtual void add_presses(int, int) {}
  // Asks the application to record what its frames lay out (only when the hook is in use).
  virtual void enable_probe() {}
};

// Called once, after the window and its GUI context exist and before the first frame.
using StartupCallback = std::function<std::unique_ptr<ShellApp>(ImGuiContext*)>;

// Opens the window titled `title` and runs frames until it is closed (or SIGTERM/SIGINT arrive).
// Gives the error text when the window system, the window or the fonts cannot be set up.
// On return `options` holds the window's last size and position (see WindowOptions).
Status run_shell(const std::string& title, WindowOptions& options, const StartupCallback& startup);

// Applies the accent styling (intensity 1) to the context for both themes.
void configure_style(ImGuiContext* context);

}  // namespace varnel
