#pragma once
// What the program keeps between runs: the window's place and size, the theme and the
// repositories opened last. One human-readable file, `$XDG_CONFIG_HOME/varnel/settings`
// (`~/.config/varnel/settings` when the variable is unset or not absolute), one "key = value" a
// line, so a user can read and edit it.
//
// Reading never fails the program: a missing file gives the defaults; a line that cannot be read
// keeps the default of its key, and the first such line is named in `Loaded::problem` for the
// message line. Writing is atomic: the text goes to a temporary file beside it, which is then
// renamed over the old one, so two windows saving at once leave one of their files whole (the
// last rename wins) and a crash mid-write leaves the old file. Nothing secret is ever kept here.
//
// Threads: plain functions on values; the file is only touched inside load() and save().

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace varnel::settings {

enum class Theme : unsigned char { Dark = 0, Light = 1 };

struct Settings {
  // The window's inner size in points and its position on the desktop; no position lets the
  // window system place it.
  int window_width = 1200;
  int window_height = 800;
  std::optional<int> window_x;
  std::optional<int> window_y;
  Theme theme = Theme::Dark;
  // Work-tree (or git) directories of the repositories opened, newest first.
  std::vector<std::string> recent;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::size_t kRecentKept = 12;
inline constexpr int kSmallestWindow = 200;
inline constexpr int kLargestWindow = 16384;

// The settings file of this user (see above); empty when neither XDG_CONFIG_HOME nor HOME says
// where it goes, and then nothing is kept.
std::filesystem::path default_file();

struct Loaded {
  Settings settings;
  std::optional<std::string> problem;  // "settings file PATH, line N: …" or why it could not be read
};
Loaded load(const std::filesystem::path& file);

// Writes the whole file atomically, creating its folder when missing. The error names the file
// and says what failed; the old file is then unchanged.
Status save(const std::filesystem::path& file, const Settings& settings);

// The text save() writes, and its reading (load() of a file holding it gives the same settings).
std::string to_text(const Settings& settings);
Loaded from_text(std::string_view text, const std::string& name);

// Puts `repository` first in the recent list (once), keeping at most kRecentKept.
void remember(std::vector<std::string>& recent, const std::string& repository);
inline void remember(Settings& settings, const std::string& repository) { remember(settings.recent, repository); }

}  // namespace varnel::settings
