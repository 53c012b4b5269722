#pragma once
// Holding the session's worker on purpose: a job of one topic waits at the gate until the test
// opens it, so that a test can force an interleaving (a selection while a load runs, a poll while
// a write runs) instead of hoping for one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "core/session.h"

namespace varnel::testing {

// Holds the worker before the first job of `topic` until opened, and records the topic of every
// job the worker starts.
class Gate {
 public:
  explicit Gate(jobs::Topic topic) : topic_(topic) {}
  void attach(Session& s) {
    s.runner()->hold([this](jobs::Topic t) { arrive(t); });
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<jobs::Topic> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void arrive(jobs::Topic t) {
    std::unique_lock lock(mutex_);
    seen_.push_back(t);
    if (t != topic_ || used_) return;
    used_ = held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  jobs::Topic topic_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool used_ = false, held_ = false, open_ = false;
  std::vector<jobs::Topic> seen_;
};

// Opens the gate when a test leaves early, before the session (declared earlier) joins its worker.
struct Opener {
  Gate& gate;
  ~Opener() { gate.open(); }
};

// Opens the gate if the test is still waiting after a long while: a result that cannot come while
// the gate holds its worker then fails the checks after the wait instead of hanging the run.
class Watchdog {
 public:
  explicit Watchdog(Gate& gate)
      : thread_([this, &gate] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) gate.open();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace varnel::testing
