#pragma once
// Noticing changes made outside the program without polling: file-system events on the git
// directory (HEAD, the index, references) and on the folders of the work tree tell the frame when
// a poll is worth running. The poll itself stays what decides what changed; a watch only says when
// to run it. This is the only platform-specific piece of the refresh: watch_linux.cpp implements
// it with inotify; another system gets its own watch_<system>.cpp behind the same declaration.
//
// The watch runs in a thread of its own: setting it up walks the whole work tree (thousands of
// folders in a large repository), which must not hold up the first frame, and the thread turns a
// burst of events (a build, a checkout, an editor's save) into few reports: the burst's first
// work-tree event at once, so that an outside edit shows as soon as one git status allows, and the
// burst again once it is quiet when more came after that first report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct git_repository;

namespace varnel {

class Watcher {
 public:
  struct Options {
    // A burst is reported (again, if its start was reported at once) once no event arrived for
    // this long...
    std::chrono::milliseconds quiet{100};
    // ...or once it has lasted this long, so that a build writing for minutes is still seen.
    std::chrono::milliseconds longest{1000};
    // More folders than this count as the system's watch limit being reached; 0 leaves the limit
    // to the system alone. (Lowering the real limit would affect every program of the user.)
    std::size_t watch_limit = 0;
  };

  enum class State : std::uint8_t {
    Starting = 0,  // walking the work tree; changes are reported once the walk is done
    Watching = 1,
    Failed = 2,  // no events (see note()): the caller polls on its timer instead
  };

  // Starts watching the repository's git directory and work tree. `wake` is called from the
  // watch's thread whenever changed() turns true or the state changes, so that a sleeping frame
  // loop can wake up; it must be safe to call from any thread. Gives nothing for a bare repository
  // (nothing there is ever polled).
  static std::unique_ptr<Watcher> start(git_repository* repo, std::function<void()> wake, Options options);
  static std::unique_ptr<Watcher> start(git_repository* repo, std::function<void()> wake) {
    return start(repo, std::move(wake), Options{});
  }

  // Stops the thread and releases every watch; returns promptly even in the middle of a walk.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // True once for every settled burst of events since the last call (and once when the watch is
  // set up, for whatever changed while the work tree was being walked).
  bool take_changed();

  // Drops the git directory's events not yet taken. The caller has just run git itself and read
  // back everything that git run can have changed (the index refresh of its own status run
  // included); without this every action would be followed by a second, useless poll. Events of
  // the work tree are kept: an outside edit must never be lost.
  void forget_repository_events();

  State state() const;
  // One line for developers: what is watched, or why nothing is and polling took over.
  std::string note() const;
  // The folders being watched (git directory folders included).
  std::size_t folders() const;

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel
