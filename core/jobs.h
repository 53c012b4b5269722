#pragma once
// The session's background work: a worker thread that runs jobs in the order they were asked
// for, each on the worker's own repository handle, and hands back what the window's thread then
// applies at the start of a frame. A job never sees the session: it gets copies of what it needs
// and returns a function that changes the session, run later on the window's thread.
//
// Writes (the git commands that change the repository) run one at a time, in order, and are never
// dropped. Reads of one topic replace each other: asking again cancels the older read (its work
// sees `cancelled()`, and whatever it still hands back is dropped), so a burst of selections or
// reloads ends with the newest one only.
//
// A second worker, with a handle of its own, runs only reads of objects by id (a commit's details,
// its files and their diffs): their answer is the same whatever ran before them, so they need not
// wait behind a fetch or a long history load. Their results are handed back through the same
// queue and applied on the window's thread like the rest; whoever applies one checks that the row
// it was read for is still the one shown.
//
// A third worker, with a handle of its own too, runs the search over the whole history: a walk
// that takes seconds on a long history must hold back neither the reads and writes the user waits
// for nor the selected commit's details.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct git_repository;

namespace varnel {

class Session;

namespace jobs {

enum class Kind : std::uint8_t { Read = 0, Write = 1 };

// What a read is about; a newer read cancels the older ones it covers (see covers()).
enum class Topic : std::uint8_t {
  Reload = 0,   // history, branches, stashes and status
  Status = 1,   // the work tree's status
  View = 2,     // the selected row's details, files and diffs
  Poll = 3,     // a check for outside changes
  Command = 4,  // a write: never replaced
  More = 5,     // the history walked further
  Dispose = 6,  // freeing what the window's thread replaced: never replaced, never shown
  Blame = 7,    // who last changed each line of one file
  Messages = 8, // the whole messages of the listed commits, for the search
  Search = 9,   // the history walked for the matches of one query
};
// Whether a newer read of `newer` makes an older read of `older` pointless.
bool covers(Topic newer, Topic older);

// Which worker runs a job. Objects is for reads whose answer no other job can change (objects
// read by id); anything that reads refs, the index or the work tree, and every write, is Ordered.
// Search is for the search's own walk of the history.
enum class Lane : std::uint8_t { Ordered = 0, Objects = 1, Search = 2 };

// Runs on the window's thread: the job's result put into the session.
using Apply = std::function<void(Session&)>;

// What a job's work sees while it runs.
class Context {
 public:
  // The repository handle of the thread the work runs on (never shared with another thread).
  git_repository* repo() const { return repo_; }
  // The read was replaced by a newer one, or the window is closing: stop early, nothing that is
  // handed back will be applied.
  bool cancelled() const {
    return (cancel_ && cancel_->load(std::memory_order_relaxed)) || (stop_ && stop_->load(std::memory_order_relaxed));
  }
  // The flag a read's long loops check (set when the read is replaced or the window closes). It
  // outlives the job: a walk kept for a later job checks it for whichever job runs it then.
  const std::atomic<bool>* cancel_flag() const { return cancel_; }
  // How far the work is (commits walked, ...), for the status line.
  void count(std::size_t n) const {
    if (progress_) progress_->store(n, std::memory_order_relaxed);
  }
  // An early part of the result, applied before the rest (the first rows of a long history).
  void publish(Apply part) const { publish_(std::move(part)); }
  // What the worker keeps from one job for a later one (a history walk to go on with); it lives
  // on the worker's side, beside the repository handle it was made with.
  std::shared_ptr<void>& kept() const { return *kept_; }

  Context(git_repository* repo, const std::atomic<bool>* cancel, const std::atomic<bool>* stop,
          std::atomic<std::size_t>* progress, std::shared_ptr<void>* kept, std::function<void(Apply)> publish)
      : repo_(repo), cancel_(cancel), stop_(stop), progress_(progress), kept_(kept), publish_(std::move(publish)) {}

 private:
  git_repository* repo_;
  const std::atomic<bool>* cancel_;
  const std::atomic<bool>* stop_;
  std::atomic<std::size_t>* progress_;
  std::shared_ptr<void>* kept_;
  std::function<void(Apply)> publish_;
};

using Work = std::function<Apply(Context&)>;

// The job that runs right now, for the status line.
struct Activity {
  std::string label;  // "Loading history…"
  std::size_t count = 0;
  std::chrono::steady_clock::duration elapsed{};
  Kind kind = Kind::Read;
};

class Runner {
 public:
  // Opens a handle for each worker on the repository `session_repo` is open on, the same way the
  // session's was opened; nothing when the ordered worker's fails.
  static std::unique_ptr<Runner> start(git_repository* session_repo);
  // Cancels the reads and waits for a running write to finish: a git that holds the index lock is
  // never killed. Writes that had not started are dropped.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Called from the worker whenever a result is ready (the host wakes its frame loop there).
  void set_wake(std::function<void()> wake);
  // A newer read cancels the older reads it covers on either worker. A write always runs Ordered.
  void submit(Kind kind, Topic topic, std::string label, Work work, Lane lane = Lane::Ordered);
  // Cancels the reads of `topic` queued, running or waiting to be applied: what is shown no
  // longer wants them (a closed view).
  void cancel(Topic topic);

  // The next result to apply, if one is ready; never one of a cancelled read.
  std::optional<Apply> take();
  // Waits for the next result; nothing once every job asked for has been handed back.
  std::optional<Apply> wait_next();

  // Nothing queued, running or waiting to be applied.
  bool idle() const;
  // A write is queued, running or waiting to be applied.
  bool writing() const;
  // The label of the first write not yet applied ("Committing…").
  std::optional<std::string> write_label() const;
  std::optional<Activity> activity() const;

  // The window is closing: nothing new starts.
  bool stopping() const { return stop_.load(); }
  // Tests: runs on either worker before each job's work, with the job's topic (a latch there holds
  // a job back on purpose).
  void hold(std::function<void(Topic)> before_work);

 private:
  struct Job {
    Kind kind;
    Topic topic;
    std::string label;
    Work work;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct Ready {
    Kind kind;
    Topic topic;
    bool last;  // the job's final result (a job may publish parts before it)
    std::string label;
    std::shared_ptr<std::atomic<bool>> cancel;
    Apply apply;
  };

  // One thread with its repository handle and its own queue.
  struct Worker {
    git_repository* repo = nullptr;  // owned; used by this worker's thread only
    std::shared_ptr<void> kept;      // Context::kept(); goes before the handle does
    std::condition_variable work_cv;  // the thread waits for jobs
    std::deque<Job> queue;
    std::optional<Job> running;
    std::chrono::steady_clock::time_point started;
    std::atomic<std::size_t> progress{0};
    std::atomic<bool> running_cancelled{false};  // the running job's cancel flag, at a fixed place
    std::thread thread;
  };

  Runner(git_repository* ordered, git_repository* objects, git_repository* search);
  void loop(Worker& w);
  void deliver(Worker& w, Ready ready);
  // Cancels the reads whose topic `which` picks, on either worker (with mutex_ held).
  void cancel_reads(const std::function<bool(Topic)>& which);
  std::optional<Apply> pop_ready();  // with mutex_ held
  bool idle_locked() const {
    return ordered_.queue.empty() && !ordered_.running && objects_.queue.empty() && !objects_.running &&
           search_.queue.empty() && !search_.running && ready_.empty();
  }

  mutable std::mutex mutex_;  // guards both workers' queues and running jobs, and ready_
  std::condition_variable ready_cv_;  // wait_next waits for results
  Worker ordered_;
  Worker objects_;  // without a handle of its own (it could not be opened), its jobs run Ordered
  Worker search_;   // likewise
  std::deque<Ready> ready_;
  std::atomic<bool> stop_{false};
  std::function<void()> wake_;
  std::function<void(Topic)> before_work_;
};

}  // namespace jobs
}  // namespace varnel
