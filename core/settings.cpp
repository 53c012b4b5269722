/*
 * Turns Settings into the text of the settings file and back, and moves that text between memory
 * and disk. to_text writes one "key = value" line per field and escapes each recent path.
 * from_text reads the lines in order and keeps the default of any key whose line fails. load reads
 * the whole file with POSIX calls and passes it to from_text. save writes to_text's output to a
 * temporary file beside the target, syncs it and renames it over the target. remember orders the
 * recent list that both carry.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <system_error>

#include "core/fd.h"

namespace varnel::settings {

namespace fs = std::filesystem;

namespace {

// Spaces and tabs go from the front; carriage returns also go from the back, so a file saved with
// CRLF line ends reads like one with plain newlines.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A path may hold any byte but NUL: backslashes and line breaks are escaped so that each path
// stays on its one line, and spaces at either end survive the trimming of the value.
std::string escaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((c == ' ' || c == '\t') && (i == 0 || i + 1 == s.size())) out += c == ' ' ? "\\s" : "\\t";
    else out += c;
  }
  return out;
}

// Undoes escaped(). A backslash at the very end, or one before any letter other than n, r, s or t,
// makes the whole value invalid, and from_text reports it as a bad recent entry.
std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Accepts only a value that is entirely a decimal int within [lo, hi]. "12px", an empty value, a
// leading plus sign and numbers too big for int all give nullopt.
std::optional<int> whole(std::string_view s, int lo, int hi) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

fs::path default_file() {
  // Only absolute values count. An empty or relative XDG_CONFIG_HOME falls through to HOME, and a
  // relative HOME falls through to the empty path, which keeps nothing.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "varnel" / "settings";
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config" / "varnel" / "settings";
  return {};
}

std::string to_text(const Settings& s) {
  std::ostringstream out;
  out << "# Varnel's settings, kept between runs. One \"key = value\" a line; the program rewrites this\n"
         "# file whole when it closes. Recent repositories are listed newest first.\n";
  out << "window.width = " << s.window_width << '\n';
  out << "window.height = " << s.window_height << '\n';
  // A position is written only when it is set, so a window the system placed is still unplaced
  // after a reload.
  if (s.window_x) out << "window.x = " << *s.window_x << '\n';
  if (s.window_y) out << "window.y = " << *s.window_y << '\n';
  out << "theme = " << (s.theme == Theme::Light ? "light" : "dark") << '\n';
  // The paths are written in list order and read back in the same order, so newest first survives
  // a round trip.
  for (const std::string& r : s.recent) out << "recent = " << escaped(r) << '\n';
  return out.str();
}

Loaded from_text(std::string_view text, const std::string& name) {
  Loaded l;
  const auto complain = [&](std::size_t line, const std::string& what) {
    if (!l.problem) l.problem = "settings file " + name + ", line " + std::to_string(line) + ": " + what;
  };
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still read; a final newline leaves the text empty and ends
    // the loop.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    ++number;
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the key from the value, so a recent path may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      complain(number, "no \"=\" (lines are \"key = value\")");
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, eq));
    const std::string_view value = trimmed(line.substr(eq + 1));
    const auto bad = [&] { complain(number, "\"" + std::string(value) + "\" is not a valid " + std::string(key)); };
    if (key == "window.width" || key == "window.height") {
      const auto v = whole(value, kSmallestWindow, kLargestWindow);
      if (!v) bad();
      else (key == "window.width" ? l.settings.window_width : l.settings.window_height) = *v;
    } else if (key == "window.x" || key == "window.y") {
      // Positions may range from -65536 to 65536, four times the largest size, while sizes must
      // lie within 200 to 16384.
      const auto v = whole(value, -kLargestWindow * 4, kLargestWindow * 4);
      if (!v) bad();
      else (key == "window.x" ? l.settings.window_x : l.settings.window_y) = *v;
    } else if (key == "theme") {
      if (value == "dark") l.settings.theme = Theme::Dark;
      else if (value == "light") l.settings.theme = Theme::Light;
      else bad();
    } else if (key == "recent") {
      const auto v = unescaped(value);
      // A path seen before, or any path beyond kRecentKept entries, is dropped without a
      // complaint; the first occurrence wins, which keeps the newest.
      if (!v || v->empty()) bad();
      else if (l.settings.recent.size() < kRecentKept &&
               std::find(l.settings.recent.begin(), l.settings.recent.end(), *v) == l.settings.recent.end())
        l.settings.recent.push_back(*v);
    } else {
      // A key of a newer version, or a typo: said once, and the rest of the file still counts.
      complain(number, "unknown key \"" + std::string(key) + "\"");
    }
  }
  return l;
}

Loaded load(const fs::path& file) {
  if (file.empty()) return {};
  const auto unreadable = [&](int err) {
    Loaded l;
    l.problem = "cannot read the settings file " + file.string() + ": " + error_text(err) + " (defaults used)";
    return l;
  };
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) {
    if (errno == ENOENT) return {};  // never saved yet: the defaults, and nothing to say
    return unreadable(errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);  // EISDIR for a folder in its place, EIO, ...
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{1} << 20)) return unreadable(EFBIG);  // not a file this program wrote
  }
  return from_text(text, file.string());
}

Status save(const fs::path& file, const Settings& settings) {
  if (file.empty()) return Error("no settings file: neither XDG_CONFIG_HOME nor HOME is set");
  const std::string name = file.string();
  std::error_code ec;
  // A folder that already exists is no error; ec is set only when a missing folder cannot be made.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error("cannot keep the settings in " + name + ": " + ec.message());
  // A name of this process's own beside the file: two windows saving at once never write into
  // one temporary file, and the rename replaces the old file in one step.
  std::random_device rd;
  // For ~/.config/varnel/settings and process 4242, the name is ~/.config/varnel/.settings.4242.N:
  // hidden by its leading dot, with N taken from random_device.
  const fs::path temporary =
      file.parent_path() / ("." + file.filename().string() + "." + std::to_string(getpid()) + "." + std::to_string(rd()));
  const std::string text = to_text(settings);
  {
    // O_EXCL refuses a name that already exists rather than writing into it. The renamed file
    // keeps mode 0600.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.open()) return Error("cannot keep the settings in " + name + ": " + error_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that makes no progress sets no errno, so it is reported as no space.
        const int err = n < 0 ? errno : ENOSPC;
        ::unlink(temporary.c_str());
        return Error("cannot keep the settings in " + name + ": " + error_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // On disk before the rename, or a crash could leave an empty file where the old one was.
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(temporary.c_str());
      return Error("cannot keep the settings in " + name + ": " + error_text(err));
    }
  }
  // On failure the temporary is removed, and the old file is left as it was.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Error("cannot keep the settings in " + name + ": " + error_text(err));
  }
  return {};
}

// For example, {a, b, c} with b remembered becomes {b, a, c}, and a thirteenth distinct entry
// pushes the oldest off.
void remember(std::vector<std::string>& r, const std::string& repository) {
  if (repository.empty()) return;
  r.erase(std::remove(r.begin(), r.end(), repository), r.end());
  r.insert(r.begin(), repository);
  if (r.size() > kRecentKept) r.resize(kRecentKept);
}

}  // namespace varnel::settings
