// The window shell. Three things here are not obvious:
//
// * Queued input. The stock GLFW callbacks of the Dear ImGui 1.86 backend write io.KeysDown
//   directly, so a press and its release inside one event batch (fast typing, or a chord that an
//   automation tool sends as ctrl-down r-down ctrl-up r-up within a millisecond) is never seen by
//   a frame. Key, character and mouse-button events are therefore queued and fed to the backend a
//   frame at a time (gui/input_queue.h says how much one frame takes).
// * The idle loop. The loop sleeps in glfwWaitEventsTimeout until an event arrives, the
//   application's repaint deadline passes, or the application's watch for outside changes posts
//   an empty event from its thread; after input it draws a few more frames, because Dear ImGui
//   often shows the effect of a frame's input only in the next one.
// * Pixel density. Fonts are baked at the monitor's content scale. Where the window system
//   counts window coordinates in pixels (X11, Windows), the logical display is shrunk by that
//   scale and the framebuffer scale raised, so one point is always `content scale` pixels. At a
//   fractional scale the glyphs of each frame are then moved onto whole pixels, where they were
//   baked to be drawn.
//
// Test hook: when the environment variable VARNEL_TEST_PROBE names a file, after every frame the
// shell replaces that file with
//     frame N [idle]
//     NAME CX CY
//     ...
// where N counts frames from 1, and each further line is an item the application recorded in its
// frame probe, with the centre of its rectangle in window pixels (rounded; spaces in names become
// underscores). Only items in view are listed. "idle" says that the loop had no input left and no
// frame still to draw after this one: it sleeps until the next event or deadline, so a script
// waiting for the screen to settle can stop waiting. Scripts wait for "frame" to appear before
// sending input. Nothing else changes when the variable is set; without it, frames record nothing.
// A second hook, VARNEL_TEST_THEME=light, shows the light theme instead of the dark one, so that
// scripts can look at both.

#include "launcher/shell.h"

#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "gui/app.h"  // FrameProbe, the items a frame recorded
#include "gui/input_queue.h"
#include "panel_kit/accent.h"
#include "panel_kit/fonts.h"
#include "panel_kit/host.h"

namespace varnel {
namespace {

// The longest the loop sleeps without an event, whatever the application asks for.
constexpr double kLongestSleep = 300.0;
// Frames drawn after an event before the loop sleeps again (see the top of this file): Dear ImGui
// often shows the effect of a frame's input only a frame or two later.
constexpr int kFramesAfterInput = 3;

volatile std::sig_atomic_t g_stop = 0;
int g_signal_pipe = -1;  // the write end of StopSignals' pipe while it is installed
void on_signal(int) {
  g_stop = 1;
  const int saved = errno;
  const char byte = 0;
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

std::string g_glfw_error;
void on_glfw_error(int, const char* text) { g_glfw_error = text ? text : ""; }

using InputEvent = input::Event;

// Everything the callbacks share with the loop (GLFW calls them on this thread, inside
// glfwPollEvents/glfwWaitEventsTimeout).
struct LoopState {
  std::deque<InputEvent> queue;
  int dirty = kFramesAfterInput;  // frames still to draw before sleeping
  bool rescale = false;
  bool repaint = true;  // the window's pixels must be drawn even if the frame did not change
};
LoopState* g_loop = nullptr;

// What run_shell sets up is undone by these, in the reverse order, on every way out of it.
struct WindowSystemGuard {  // made once glfwInit has succeeded
  ~WindowSystemGuard() { glfwTerminate(); }
};
struct WindowGuard {
  GLFWwindow* window;
  ~WindowGuard() { glfwDestroyWindow(window); }
};
struct GuiContextGuard {
  ImGuiContext* context;
  ~GuiContextGuard() { ImGui::DestroyContext(context); }
};
// SIGTERM and SIGINT end the loop. GLFW resumes its wait after a signal and would sleep out the
// whole timeout (up to the application's repaint deadline) before the loop saw g_stop, and a
// signal handler may not call glfwPostEmptyEvent; so the handler writes a byte to a pipe, and a
// thread waiting on it wakes the loop. The previous handlers come back when this ends.
class StopSignals {
 public:
  StopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end_ = fds[0];
      g_signal_pipe = fds[1];
      waker_ = std::thread([fd = read_end_] {
        char byte;
        for (;;) {
          const ssize_t n = ::read(fd, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;  // the write end was closed: the loop is over
          glfwPostEmptyEvent();
        }
      });
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &old_term_);
    sigaction(SIGINT, &sa, &old_int_);
    g_stop = 0;
  }
  ~StopSignals() {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    if (g_signal_pipe >= 0) {
      ::close(g_signal_pipe);
      g_signal_pipe = -1;
      waker_.join();
      ::close(read_end_);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_term_ {}, old_int_ {};
  int read_end_ = -1;
  std::thread waker_;
};

// The callbacks reach the loop's state through g_loop while the loop runs, and never after.
struct LoopHook {
  explicit LoopHook(LoopState& loop) { g_loop = &loop; }
  ~LoopHook() { g_loop = nullptr; }
  LoopHook(const LoopHook&) = delete;
  LoopHook& operator=(const LoopHook&) = delete;
};

void mark_dirty() {
  if (g_loop) g_loop->dirty = kFramesAfterInput;
}

void key_cb(GLFWwindow*, int key, int, int action, int mods) {
  mark_dirty();
  // Repeats are not queued: the backend ignores them and Dear ImGui makes its own repeats.
  if (action != GLFW_REPEAT) g_loop->queue.push_back({InputEvent::Key, key, action, mods});
}
void char_cb(GLFWwindow*, unsigned int c) {
  mark_dirty();
  g_loop->queue.push_back({InputEvent::Char, static_cast<int>(c), 0, 0});
}
void button_cb(GLFWwindow*, int button, int action, int mods) {
  mark_dirty();
  g_loop->queue.push_back({InputEvent::Button, button, action, mods});
}
void scroll_cb(GLFWwindow* w, double x, double y) {
  mark_dirty();
  ImGui_ImplGlfw_ScrollCallback(w, x, y);
}
void enter_cb(GLFWwindow* w, int entered) {
  mark_dirty();
  ImGui_ImplGlfw_CursorEnterCallback(w, entered);
}
void focus_cb(GLFWwindow* w, int focused) {
  mark_dirty();
  ImGui_ImplGlfw_WindowFocusCallback(w, focused);
}
void cursor_cb(GLFWwindow*, double, double) { mark_dirty(); }
void size_cb(GLFWwindow*, int, int) {
  mark_dirty();
  g_loop->repaint = true;
}
void refresh_cb(GLFWwindow*) {
  mark_dirty();
  g_loop->repaint = true;
}
void scale_cb(GLFWwindow*, float, float) {
  mark_dirty();
  g_loop->rescale = true;
  g_loop->repaint = true;
}

// A fingerprint of everything a frame would put on screen. An idle frame (the 1.5 s poll with
// nothing changed, woken by the deadline and not by an event) produces the same draw data as the
// one before; rasterising it again would be the largest part of the idle cost on a software
// renderer, so it is skipped. Frames after any event, and the first few, are always drawn.
std::uint64_t fingerprint(const ImDrawData* d) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&d->DisplayPos, sizeof d->DisplayPos);
  mix(&d->DisplaySize, sizeof d->DisplaySize);
  mix(&d->FramebufferScale, sizeof d->FramebufferScale);
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* l = d->CmdLists[i];
    mix(l->VtxBuffer.Data, l->VtxBuffer.size_in_bytes());
    mix(l->IdxBuffer.Data, l->IdxBuffer.size_in_bytes());
    for (const ImDrawCmd& c : l->CmdBuffer) {
      mix(&c.ClipRect, sizeof c.ClipRect);
      mix(&c.TextureId, sizeof c.TextureId);
      mix(&c.VtxOffset, sizeof c.VtxOffset);
      mix(&c.IdxOffset, sizeof c.IdxOffset);
      mix(&c.ElemCount, sizeof c.ElemCount);
      const bool callback = c.UserCallback != nullptr;
      mix(&callback, sizeof callback);
    }
  }
  return h;
}

// One frame's input goes to the GLFW backend; counted arrow presses go to the application.
class BackendSink : public input::Sink {
 public:
  BackendSink(GLFWwindow* w, ShellApp& app) : w_(w), app_(app) {}
  void key(int key, int action, int mods) override { ImGui_ImplGlfw_KeyCallback(w_, key, 0, action, mods); }
  void character(unsigned int c) override { ImGui_ImplGlfw_CharCallback(w_, c); }
  void button(int button, int action, int mods) override { ImGui_ImplGlfw_MouseButtonCallback(w_, button, action, mods); }
  bool counts_presses(int key) const override { return app_.counts_presses(key); }
  void add_presses(int key, int extra) override { app_.add_presses(key, extra); }

 private:
  GLFWwindow* w_;
  ShellApp& app_;
};

float content_scale(GLFWwindow* w) {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(w, &sx, &sy);
  const float s = std::max(sx, sy);
  return s > 0 ? s : 1.0f;
}

// Writes the test-hook file (see the top of this file) atomically.
void write_probe(const std::filesystem::path& file, unsigned long frame, bool idle, const FrameProbe* probe, float px) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    out << "frame " << frame << (idle ? " idle\n" : "\n");
    if (probe) {
      for (const auto& [name, area] : probe->items) {
        std::string n = name;
        std::replace(n.begin(), n.end(), ' ', '_');
        out << n << ' ' << std::lround((area.min.x + area.max.x) / 2 * px) << ' '
            << std::lround((area.min.y + area.max.y) / 2 * px) << '\n';
      }
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
}

bool any_key_down(const ImGuiIO& io) {
  return std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool d) { return d; });
}

class RootPanel : public Panel {
 public:
  explicit RootPanel(ShellApp& app) : app_(app) {}
  std::string title() const override { return {}; }
  void ui(const Area& area) override { app_.frame(area); }

 private:
  ShellApp& app_;
};

}  // namespace

void configure_style(ImGuiContext* context) { accent::dress(context, 1.0f); }

Status run_shell(const std::string& title, WindowOptions& options, const StartupCallback& startup) {
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return Error("could not start the window system: " + g_glfw_error);
  WindowSystemGuard window_system;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // The inner size is given in points: scale it by the monitor's content scale where window
  // coordinates are pixels.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // Hidden until it is where it was last time, so it never shows at one place and then jumps.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, title.c_str(), nullptr, nullptr);
  if (!window) return Error("could not open a window: " + g_glfw_error);
  WindowGuard window_guard{window};
  if (options.x && options.y) glfwSetWindowPos(window, *options.x, *options.y);
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  GuiContextGuard context_guard{context};
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program stores nothing between runs
  io.LogFilename = nullptr;

  float scale = content_scale(window);
  if (auto err = load_fonts(io, scale)) return Error(*err);

  std::unique_ptr<ShellApp> app = startup(context);
  // glfwPostEmptyEvent may be called from any thread; it ends the wait below. The application
  // (and its watch's thread) is gone before glfwTerminate runs.
  app->watch([] { glfwPostEmptyEvent(); });
  const char* test_theme = std::getenv("VARNEL_TEST_THEME");
  if (test_theme ? std::string_view(test_theme) == "light" : options.light_theme) accent::use_theme(Theme::Light);

  LoopState loop;
  LoopHook hook(loop);
  // Our own callbacks queue the input; the backend's are called from trickle_input.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  glfwSetKeyCallback(window, key_cb);
  glfwSetCharCallback(window, char_cb);
  glfwSetMouseButtonCallback(window, button_cb);
  glfwSetScrollCallback(window, scroll_cb);
  glfwSetCursorEnterCallback(window, enter_cb);
  glfwSetWindowFocusCallback(window, focus_cb);
  glfwSetCursorPosCallback(window, cursor_cb);
  glfwSetFramebufferSizeCallback(window, size_cb);
  glfwSetWindowRefreshCallback(window, refresh_cb);
  glfwSetWindowContentScaleCallback(window, scale_cb);
  ImGui_ImplOpenGL3_Init("#version 130");

  std::optional<StopSignals> stop_signals(std::in_place);

  const char* probe_env = std::getenv("VARNEL_TEST_PROBE");
  const std::filesystem::path probe_file = probe_env && *probe_env ? probe_env : "";
  if (!probe_file.empty()) app->enable_probe();
  unsigned long frames = 0;
  std::uint64_t last_print = 0;
  RootPanel root(*app);
  std::string shown_title = title;

  while (!glfwWindowShouldClose(window) && !g_stop) {
    bool timed_out = false;  // woken by the repaint deadline alone, with no event
    if (loop.dirty > 0 || !loop.queue.empty()) {
      glfwPollEvents();
    } else {
      // A held key repeats only while frames run, so keep them coming then.
      glfwWaitEventsTimeout(any_key_down(io) ? 0.05 : std::clamp(app->repaint_after(), 0.0, kLongestSleep));
      timed_out = loop.dirty == 0;
    }
    if (g_stop) break;
    if (loop.dirty > 0) loop.dirty--;
    if (!loop.queue.empty()) loop.dirty = kFramesAfterInput;  // still trickling queued input

    if (loop.rescale) {
      loop.rescale = false;
      const float s = content_scale(window);
      if (std::abs(s - scale) > 0.01f) {
        scale = s;
        io.Fonts->Clear();
        if (auto err = load_fonts(io, scale)) return Error(*err);
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      }
    }

    BackendSink sink(window, *app);
    input::trickle(loop.queue, sink);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // Where the backend reports no framebuffer scale of its own (window coordinates are pixels),
    // make the logical display `scale` times smaller so that a point stays `scale` pixels.
    const float extra = io.DisplayFramebufferScale.x > 0 ? scale / io.DisplayFramebufferScale.x : 1.0f;
    if (extra > 1.01f) {
      io.DisplaySize = ImVec2(io.DisplaySize.x / extra, io.DisplaySize.y / extra);
      io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * extra, io.DisplayFramebufferScale.y * extra);
      if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / extra, io.MousePos.y / extra);
    }
    ImGui::NewFrame();
    host_whole_display(root);
    ImGui::Render();
    if (std::abs(scale - std::round(scale)) > 0.01f) snap_glyphs_to_pixels(ImGui::GetDrawData(), scale);
    app->after_render();
    if (std::string t = app->window_title(); !t.empty() && t != shown_title) {
      glfwSetWindowTitle(window, t.c_str());
      shown_title = std::move(t);
    }
    ++frames;
    if (!probe_file.empty())
      write_probe(probe_file, frames, loop.dirty == 0 && loop.queue.empty(), app->probe(), std::max(extra, 1.0f));

    const std::uint64_t print = fingerprint(ImGui::GetDrawData());
    if (timed_out && frames > 3 && print == last_print && !loop.repaint) continue;
    last_print = print;
    loop.repaint = false;
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  stop_signals.reset();
  {
    // Kept for the next run: the size in points as it was asked for, the position as it is.
    int w = 0, h = 0, x = 0, y = 0;
    glfwGetWindowSize(window, &w, &h);
    glfwGetWindowPos(window, &x, &y);
    const float s = std::max(content_scale(window), 0.01f);
    if (w > 0 && h > 0) {
      options.width = static_cast<int>(std::lround(w / s));
      options.height = static_cast<int>(std::lround(h / s));
    }
    options.x = x;
    options.y = y;
  }
  // The window goes at once; the application goes before the GUI context it drew into, and with
  // it its background work: reads are cancelled, a git command that runs is waited for.
  glfwHideWindow(window);
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  return {};
}

}  // namespace varnel
