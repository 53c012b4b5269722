// The settings file: what is saved reads back the same, a broken or unreadable file gives the
// defaults with one clear line, a failed save leaves the old file, and two processes saving at
// once leave one whole file.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using settings::Settings;
using settings::Theme;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Settings everything_set() {
  Settings s;
  s.window_width = 1500;
  s.window_height = 900;
  s.window_x = -40;  // a window partly left of the first monitor
  s.window_y = 25;
  s.theme = Theme::Light;
  // Paths a line-based file must carry whole: spaces at the ends, a backslash, a line break,
  // bytes that are not UTF-8.
  s.recent = {"/home/u/src/varnel", " /lead and trail ", "/back\\slash", "/line\nbreak", "/bytes\xff\xfe"};
  return s;
}

TEST(Settings, WhatIsSavedReadsBackTheSameAndTheFolderIsMadeOnce) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "config" / "varnel" / "settings";
  for (const Settings& s : {Settings{}, everything_set()}) {
    ASSERT_TRUE(settings::save(file, s).ok());
    const auto loaded = settings::load(file);
    EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
    EXPECT_EQ(loaded.settings, s);
  }
  // Only the file itself: no temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // Human-readable: one key a line.
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\nwindow.width = 1500\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntheme = light\n"), std::string::npos) << text;
}

TEST(Settings, TheFileIsFoundThroughXdgConfigHomeThenHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(settings::default_file(), fs::path("/cfg/varnel/settings"));
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(settings::default_file(), fs::path("/home/u/.config/varnel/settings"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(settings::default_file(), fs::path("/home/u/.config/varnel/settings"));
  unsetenv("HOME");
  EXPECT_TRUE(settings::default_file().empty());
  if (xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(Settings, ABrokenLineKeepsItsDefaultSaysWhereAndTheRestStillCounts) {
  struct Case {
    const char* text;
    const char* problem;  // expected in the first problem line; empty: none
    Settings expect;
  };
  Settings light;
  light.theme = Theme::Light;
  Settings wide_light = light;
  wide_light.window_width = 1600;
  const std::vector<Case> cases = {
      {"", "", Settings{}},
      {"# only a comment\n\n", "", Settings{}},
      {"theme = light\r\nwindow.width = 1600\r\n", "", wide_light},
      {"theme = light\nwindow.width = huge\n", "line 2: \"huge\" is not a valid window.width", light},
      {"window.width = 1600\ntheme light\n", "line 2: no \"=\"", [] {
         Settings s;
         s.window_width = 1600;
         return s;
       }()},
      {"theme = purple\nwindow.width = 1600\ntheme = light\n", "line 1: \"purple\" is not a valid theme", wide_light},
      {"window.width = 50\n", "\"50\" is not a valid window.width", Settings{}},  // smaller than any usable window
      {"window.height = 12abc\n", "\"12abc\" is not a valid window.height", Settings{}},
      {"window.x = \n", "\"\" is not a valid window.x", Settings{}},
      {"recent = /a\\q\n", "is not a valid recent", Settings{}},
      {"colour = blue\ntheme = light\n", "line 1: unknown key \"colour\"", light},
      {"\xff\xfe\x00garbage\n", "line 1", Settings{}},
  };
  for (const Case& c : cases) {
    const auto loaded = settings::from_text(std::string_view(c.text, std::char_traits<char>::length(c.text)), "F");
    if (*c.problem) {
      ASSERT_TRUE(loaded.problem.has_value()) << c.text;
      EXPECT_NE(loaded.problem->find(c.problem), std::string::npos) << *loaded.problem;
      EXPECT_EQ(loaded.problem->rfind("settings file F, ", 0), 0u) << *loaded.problem;
    } else {
      EXPECT_FALSE(loaded.problem.has_value()) << c.text << ": " << *loaded.problem;
    }
    EXPECT_EQ(loaded.settings, c.expect) << c.text;
  }
}

TEST(Settings, AMissingFileIsTheDefaultsAndAnUnreadableOneSaysSo) {
  testing::TempDir dir;
  const auto missing = settings::load(dir.path() / "nothing" / "settings");
  EXPECT_FALSE(missing.problem.has_value());
  EXPECT_EQ(missing.settings, Settings{});

  // A folder where the file should be cannot be read as one.
  fs::create_directories(dir.path() / "folder");
  const auto folder = settings::load(dir.path() / "folder");
  ASSERT_TRUE(folder.problem.has_value());
  EXPECT_NE(folder.problem->find("settings file"), std::string::npos) << *folder.problem;
  EXPECT_EQ(folder.settings, Settings{});
}

TEST(Settings, ASaveOntoAFolderFailsSaysWhyAndLeavesNothingBehind) {
  // A rename cannot replace a folder that holds something, as root neither.
  testing::TempDir dir;
  const fs::path file = dir.path() / "varnel" / "settings";
  write_file(file / "kept", "x\n");
  const Status failed = settings::save(file, everything_set());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find(file.string()), std::string::npos) << failed.error().text();
  EXPECT_EQ(read_file(file / "kept"), "x\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file was left behind";
}

TEST(Settings, ASaveWhereAFileBlocksTheFolderFailsWithoutCreatingAnything) {
  // Works as root too: a plain file where the folder should be.
  testing::TempDir dir;
  write_file(dir.path() / "varnel", "not a folder\n");
  const Status failed = settings::save(dir.path() / "varnel" / "settings", everything_set());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("cannot keep the settings"), std::string::npos) << failed.error().text();
  EXPECT_EQ(read_file(dir.path() / "varnel"), "not a folder\n");
}

TEST(Settings, TwoProcessesSavingAtOnceLeaveOneWholeFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "varnel" / "settings";
  Settings a = everything_set();
  Settings b;
  b.window_width = 640;
  for (std::size_t i = 0; i < settings::kRecentKept; ++i)
    b.recent.push_back("/" + std::string(3000, static_cast<char>('a' + i)));  // a longer text than a's
  // Both start from one pipe's signal, so their saves overlap as far as the machine allows.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (const Settings* s : {&a, &b}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);
      bool ok = true;
      for (int i = 0; i < 200 && ok; ++i) ok = settings::save(file, *s).ok();
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // end of file opens the gate for both
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto loaded = settings::load(file);
  EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
  EXPECT_TRUE(loaded.settings == a || loaded.settings == b) << read_file(file).substr(0, 200);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(Settings, RememberPutsARepositoryFirstOnceAndKeepsAFewOnly) {
  Settings s;
  for (int i = 0; i < 20; ++i) settings::remember(s, "/r" + std::to_string(i));
  ASSERT_EQ(s.recent.size(), settings::kRecentKept);
  EXPECT_EQ(s.recent.front(), "/r19");
  settings::remember(s, "/r15");
  EXPECT_EQ(s.recent.front(), "/r15");
  EXPECT_EQ(std::count(s.recent.begin(), s.recent.end(), "/r15"), 1);
  EXPECT_EQ(s.recent.size(), settings::kRecentKept);
  settings::remember(s, "");
  EXPECT_EQ(s.recent.front(), "/r15");
}

}  // namespace
}  // namespace varnel
