#pragma once
// Opening an application on a test repository and finding what a frame laid out (the probe's
// named item rectangles), shared by the headless GUI tests.

#include <imgui.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "gui/app.h"
#include "gui/headless.h"
#include "tests/support/repo.h"

namespace varnel::testing {

inline GitApp open_app(const std::filesystem::path& dir, Session::Mode mode = Session::Mode::Waiting) {
  auto r = GitApp::create(dir, mode);
  if (!r.ok()) throw std::runtime_error("cannot open: " + r.error().text());
  return std::move(r).value();
}
inline GitApp open_app(const TestRepo& repo) { return open_app(repo.dir()); }

// The application as the window runs it: its git work on the workers. Polls happen only where a
// test asks for one, so none starts while a test holds a worker.
inline GitApp open_in_background(const std::filesystem::path& dir) {
  GitApp app = open_app(dir, Session::Mode::Background);
  app.last_poll = 1.0e300;
  return app;
}

// Frames until every result asked for is applied, then one more to draw it.
inline void frames_until_idle(headless::Context& ctx, GitApp& app) {
  app.session.settle();
  ctx.frame(app);
  ctx.frame(app);
}

// The rectangle recorded under `name` in the last frame; throws (failing the test) when the frame
// did not lay the item out.
inline Area item(const GitApp& app, const std::string& name) {
  auto it = app.probe.items.find(name);
  if (it == app.probe.items.end()) throw std::runtime_error("not recorded: " + name);
  return it->second;
}

inline bool has(const GitApp& app, const std::string& name) { return app.probe.items.count(name) > 0; }

inline bool has_prefix(const GitApp& app, const std::string& prefix) {
  for (const auto& entry : app.probe.items)
    if (entry.first.rfind(prefix, 0) == 0) return true;
  return false;
}

inline ImVec2 centre(const Area& a) { return ImVec2((a.min.x + a.max.x) / 2, (a.min.y + a.max.y) / 2); }

// Vertices of the last rendered frame with exactly this colour inside the area: whether (and how
// much) something was drawn there in that colour.
inline int vertices(const Area& a, ImU32 colour) {
  int n = 0;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l)
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
      if (v.col == colour && a.contains(v.pos)) ++n;
  return n;
}

}  // namespace varnel::testing
