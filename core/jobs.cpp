/*
 * Runs the workers that jobs.h describes. start opens the handles, and the constructor starts one
 * thread per opened handle. submit routes each job to a worker's queue under the single mutex_.
 * loop takes jobs, runs them with a Context and passes every result to deliver, which queues it in
 * ready_ and calls the wake callback; the window's thread drains ready_ through take or wait_next.
 * A read is cancelled through its shared flag, which goes with the job into ready_, so a result
 * that arrives late is still dropped.
 */
#include "core/jobs.h"

#include <git2.h>

#include <utility>

#include "core/git2.h"

namespace varnel::jobs {

// Reload covers every read topic except View and Blame. Poll, Command and Dispose cover nothing,
// so submitting them never cancels another read.
bool covers(Topic newer, Topic older) {
  switch (newer) {
    case Topic::Reload:
      return older == Topic::Reload || older == Topic::Status || older == Topic::Poll || older == Topic::More ||
             older == Topic::Messages || older == Topic::Search;
    case Topic::Status: return older == Topic::Status || older == Topic::Poll;
    case Topic::View: return older == Topic::View;
    case Topic::More: return older == Topic::More;
    case Topic::Blame: return older == Topic::Blame;
    case Topic::Messages: return older == Topic::Messages;
    case Topic::Search: return older == Topic::Search;
    case Topic::Poll:
    case Topic::Command:
    case Topic::Dispose: return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

std::unique_ptr<Runner> Runner::start(git_repository* session_repo) {
  if (!session_repo) return nullptr;
  // Discovery from the work tree (or a bare repository's own directory) finds the repository the
  // session has open, with the same guarded object reads.
  const char* dir = git_repository_workdir(session_repo);
  if (!dir) dir = git_repository_path(session_repo);
  // Each discover call gives a worker a handle of its own. Only the ordered handle is required; a
  // failed objects or search handle becomes nullptr, and submit then routes that lane to the
  // ordered worker.
  auto ordered = git2::discover(dir);
  if (!ordered.ok()) return nullptr;
  auto objects = git2::discover(dir);
  auto search = git2::discover(dir);
  // release hands each handle to the Runner, and the destructor frees it.
  return std::unique_ptr<Runner>(new Runner(std::move(ordered).value().release(),
                                            objects.ok() ? std::move(objects).value().release() : nullptr,
                                            search.ok() ? std::move(search).value().release() : nullptr));
}

Runner::Runner(git_repository* ordered, git_repository* objects, git_repository* search) {
  ordered_.repo = ordered;
  objects_.repo = objects;
  search_.repo = search;
  // Each thread starts only after its handle is stored, because loop passes w.repo to every job's
  // Context.
  ordered_.thread = std::thread([this] { loop(ordered_); });
  if (objects_.repo) objects_.thread = std::thread([this] { loop(objects_); });
  if (search_.repo) search_.thread = std::thread([this] { loop(search_); });
}

Runner::~Runner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Reads not started are pointless now, and so are writes not started: nothing will show
    // their results. A running read stops early; a running write finishes (its git is never
    // interrupted).
    for (Worker* w : {&ordered_, &objects_, &search_}) {
      w->queue.clear();
      if (w->running && w->running->kind == Kind::Read) {
        w->running->cancel->store(true);
        // The running job's Context watches running_cancelled, not the job's flag, so both must be
        // set.
        w->running_cancelled = true;
      }
    }
  }
  // Joins happen outside the lock, because loop needs mutex_ to see stop_ and return. kept is
  // reset before the handle is freed because it was made with that handle.
  for (Worker* w : {&ordered_, &objects_, &search_}) {
    w->work_cv.notify_all();
    if (w->thread.joinable()) w->thread.join();
    w->kept.reset();
    if (w->repo) git_repository_free(w->repo);
  }
}

void Runner::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Runner::hold(std::function<void(Topic)> before_work) {
  std::lock_guard lock(mutex_);
  before_work_ = std::move(before_work);
}

void Runner::submit(Kind kind, Topic topic, std::string label, Work work, Lane lane) {
  std::lock_guard lock(mutex_);
  // Cancelling happens before the push; otherwise covers(topic, topic) would cancel the new read
  // itself.
  if (kind == Kind::Read) cancel_reads([topic](Topic older) { return covers(topic, older); });
  Worker& w = kind == Kind::Write                         ? ordered_
              : lane == Lane::Objects && objects_.repo ? objects_
              : lane == Lane::Search && search_.repo   ? search_
                                                       : ordered_;
  // Each job gets a fresh flag. It is shared because its Ready entries can outlive the Job.
  w.queue.push_back(Job{kind, topic, std::move(label), std::move(work), std::make_shared<std::atomic<bool>>(false)});
  w.work_cv.notify_one();
}

void Runner::cancel(Topic topic) {
  std::lock_guard lock(mutex_);
  cancel_reads([topic](Topic t) { return t == topic; });
}

void Runner::cancel_reads(const std::function<bool(Topic)>& which) {
  auto cancel_if = [&](Kind k, Topic t, const std::shared_ptr<std::atomic<bool>>& flag) {
    // Writes are never cancelled.
    if (k != Kind::Read || !which(t)) return false;
    flag->store(true, std::memory_order_relaxed);
    return true;
  };
  for (Worker* w : {&ordered_, &objects_, &search_}) {
    for (const Job& j : w->queue) cancel_if(j.kind, j.topic, j.cancel);
    if (w->running && cancel_if(w->running->kind, w->running->topic, w->running->cancel)) w->running_cancelled = true;
  }
  // Results already waiting are flagged too, and pop_ready drops them.
  for (const Ready& r : ready_) cancel_if(r.kind, r.topic, r.cancel);
}

void Runner::loop(Worker& w) {
  for (;;) {
    std::function<void(Topic)> before;
    {
      std::unique_lock lock(mutex_);
      w.work_cv.wait(lock, [&] { return stop_ || !w.queue.empty(); });
      if (stop_) return;
      w.running = std::move(w.queue.front());
      w.queue.pop_front();
      w.started = std::chrono::steady_clock::now();
      w.progress = 0;
      // This picks up a cancel that was set while the job was still queued.
      w.running_cancelled = w.running->cancel->load();
      before = before_work_;
    }
    Job& job = *w.running;  // only this thread replaces w.running
    Apply apply;
    // A job cancelled before it starts skips its work but still delivers a final empty result, so
    // running is cleared and idle_locked can become true.
    if (!job.cancel->load()) {
      if (before) before(job.topic);
      // publish delivers parts with last false, so running stays set while the work goes on.
      Context ctx(w.repo, &w.running_cancelled, &stop_, &w.progress, &w.kept, [&](Apply part) {
        deliver(w, Ready{job.kind, job.topic, false, job.label, job.cancel, std::move(part)});
      });
      apply = job.work(ctx);
    }
    deliver(w, Ready{job.kind, job.topic, true, job.label, job.cancel, std::move(apply)});
  }
}

void Runner::deliver(Worker& w, Ready ready) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const bool last = ready.last;
    ready_.push_back(std::move(ready));
    // Only the final result clears running, so the worker counts as busy until its job has fully
    // finished.
    if (last) w.running.reset();
    wake = wake_;
  }
  // Notifying and waking happen outside the lock. wake was copied under the lock because set_wake
  // may replace it.
  ready_cv_.notify_all();
  if (wake) wake();
}

std::optional<Apply> Runner::pop_ready() {
  while (!ready_.empty()) {
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    // The flag is checked at pop time, so a read cancelled after its result arrived is still
    // dropped.
    if (r.kind == Kind::Read && r.cancel->load()) continue;
    if (!r.apply) continue;  // a job with nothing to change
    return std::move(r.apply);
  }
  return std::nullopt;
}

std::optional<Apply> Runner::take() {
  std::lock_guard lock(mutex_);
  return pop_ready();
}

std::optional<Apply> Runner::wait_next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto a = pop_ready()) return a;
    if (idle_locked()) return std::nullopt;
    // deliver notifies on every result, including a job's final one, so this wait also ends when
    // the runner turns idle.
    ready_cv_.wait(lock, [&] { return !ready_.empty() || idle_locked(); });
  }
}

bool Runner::idle() const {
  std::lock_guard lock(mutex_);
  return idle_locked();
}

bool Runner::writing() const { return write_label().has_value(); }

std::optional<std::string> Runner::write_label() const {
  std::lock_guard lock(mutex_);
  // Order of the search: finished writes waiting to be applied, then the running write, then
  // queued ones, so the oldest write not yet applied is found first.
  for (const Ready& r : ready_)
    if (r.kind == Kind::Write && r.last) return r.label;
  // Writes only ever run on the ordered worker.
  if (ordered_.running && ordered_.running->kind == Kind::Write) return ordered_.running->label;
  for (const Job& j : ordered_.queue)
    if (j.kind == Kind::Write) return j.label;
  return std::nullopt;
}

std::optional<Activity> Runner::activity() const {
  std::lock_guard lock(mutex_);
  // The ordered worker's job is the one the user waits for (a fetch, a load); a commit's read
  // shows only while nothing else runs.
  for (const Worker* w : {&ordered_, &objects_, &search_}) {
    if (!w->running || w->running->label.empty()) continue;
    return Activity{w->running->label, w->progress.load(std::memory_order_relaxed),
                    std::chrono::steady_clock::now() - w->started, w->running->kind};
  }
  return std::nullopt;
}

}  // namespace varnel::jobs
