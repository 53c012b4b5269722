#pragma once
// The one adapter between the window shell and the Git application: the shell's frames, repaint
// deadline, probe and input counting go to a GitApp.

#include <functional>
#include <utility>

#include "gui/app.h"
#include "launcher/shell.h"

namespace varnel {

// Hosts one GitApp as the whole application of the window.
class Standalone : public ShellApp {
 public:
  explicit Standalone(GitApp app) : app_(std::move(app)) {}
  void frame(const Area& root) override { app_.git_ui(root); }
  std::string window_title() const override { return app_.name(); }
  double repaint_after() const override { return app_.repaint_after; }
  void after_render() override { app_.finish_frame(); }
  const FrameProbe* probe() const override { return &app_.probe; }
  void watch(std::function<void()> wake) override { app_.watch(std::move(wake)); }
  bool counts_presses(int key) const override { return app_.counts_presses(key); }
  void add_presses(int key, int extra) override { app_.add_presses(key, extra); }
  void enable_probe() override { app_.probe.enabled = true; }
  GitApp& app() { return app_; }

 private:
  GitApp app_;
};

}  // namespace varnel
