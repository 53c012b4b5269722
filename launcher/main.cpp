// The program entry: every argument is a path (none are options, so "-x" is a file named "-x").
// With paths, the repository is found from the first one and the history is limited to all of
// them; without, the repository of the current directory opens. Start-up failures go to standard
// error with exit status 1; once the window is open, everything is reported inside it.
// Started by git as its askpass helper (the channel's variable is set for that one command), the
// program only passes git's prompt to the window that runs the command and prints the answer.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/askpass.h"
#include "core/settings.h"
#include "gui/app.h"
#include "launcher/shell.h"
#include "launcher/standalone.h"

namespace {

int fail(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (varnel::askpass::helper_requested()) return varnel::askpass::helper_main(argc, argv);
  // git runs this same executable for prompts, by its real path whatever the working directory.
  std::error_code ec;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) varnel::askpass::set_helper_executable(self);
  // A Varnel that was killed left its private folders behind.
  varnel::askpass::remove_stale_folders();

  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) paths.emplace_back(argv[i]);

  varnel::Result<varnel::GitApp> built =
      paths.empty() ? varnel::GitApp::create(".", varnel::Session::Mode::Background)
                    : varnel::GitApp::limited(paths, varnel::Session::Mode::Background);
  if (!built.ok()) return fail(built.error().text());
  const std::string name = built->name();

  // The window opens as it was last closed. A settings file that cannot be read is said in the
  // message line and the defaults are used; one that cannot be written is said on standard error
  // as the program ends.
  const std::filesystem::path settings_file = varnel::settings::default_file();
  varnel::settings::Loaded kept = varnel::settings::load(settings_file);
  if (kept.problem) built->say_when_loaded(*kept.problem);
  varnel::settings::Settings& settings = kept.settings;
  varnel::settings::remember(settings, built->location());
  built->recent = settings.recent;
  built->on_opened = [&settings](const std::string& opened) { varnel::settings::remember(settings, opened); };

  varnel::WindowOptions options;
  options.width = settings.window_width;
  options.height = settings.window_height;
  options.x = settings.window_x;
  options.y = settings.window_y;
  options.light_theme = settings.theme == varnel::settings::Theme::Light;
  const varnel::Status shell = varnel::run_shell(name, options, [&](ImGuiContext* context) {
    varnel::configure_style(context);
    return std::make_unique<varnel::Standalone>(std::move(built).value());
  });
  if (!shell.ok()) return fail(shell.error().text());

  settings.window_width = std::clamp(options.width, varnel::settings::kSmallestWindow, varnel::settings::kLargestWindow);
  settings.window_height = std::clamp(options.height, varnel::settings::kSmallestWindow, varnel::settings::kLargestWindow);
  settings.window_x = options.x;
  settings.window_y = options.y;
  if (!settings_file.empty()) {
    if (const varnel::Status saved = varnel::settings::save(settings_file, settings); !saved.ok())
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
  }
  return 0;
}
