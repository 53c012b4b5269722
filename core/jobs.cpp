#include "core/jobs.h"

#include <git2.h>

#include <utility>

#include "core/git2.h"

namespace varnel::jobs {

bool covers(Topic newer, Topic older) {
  switch (newer) {
    case Topic::Reload:
      return older == Topic::Reload || older == Topic::Status || older == Topic::Poll || older == Topic::More ||
             older == Topic::Messages;
    case Topic::Status: return older == Topic::Status || older == Topic::Poll;
    case Topic::View: return older == Topic::View;
    case Topic::More: return older == Topic::More;
    case Topic::Blame: return older == Topic::Blame;
    case Topic::Messages: return older == Topic::Messages;
    case Topic::Poll:
    case Topic::Command:
    case Topic::Dispose: return false;
  }
  return false;
}

std::unique_ptr<Runner> Runner::start(git_repository* session_repo) {
  if (!session_repo) return nullptr;
  // Discovery from the work tree (or a bare repository's own directory) finds the repository the
  // session has open, with the same guarded object reads.
  const char* dir = git_repository_workdir(session_repo);
  if (!dir) dir = git_repository_path(session_repo);
  auto own = git2::discover(dir);
  if (!own.ok()) return nullptr;
  return std::unique_ptr<Runner>(new Runner(std::move(own).value().release()));
}

Runner::Runner(git_repository* own) : repo_(own) { worker_ = std::thread([this] { loop(); }); }

Runner::~Runner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Reads not started are pointless now, and so are writes not started: nothing will show
    // their results. A running read stops early; a running write finishes (its git is never
    // interrupted).
    queue_.clear();
    if (running_ && running_->kind == Kind::Read) {
      running_->cancel->store(true);
      running_cancelled_ = true;
    }
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  kept_.reset();
  git_repository_free(repo_);
}

void Runner::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Runner::hold(std::function<void(Topic)> before_work) {
  std::lock_guard lock(mutex_);
  before_work_ = std::move(before_work);
}

void Runner::submit(Kind kind, Topic topic, std::string label, Work work) {
  std::lock_guard lock(mutex_);
  if (kind == Kind::Read) cancel_reads([topic](Topic older) { return covers(topic, older); });
  queue_.push_back(Job{kind, topic, std::move(label), std::move(work), std::make_shared<std::atomic<bool>>(false)});
  work_cv_.notify_one();
}

void Runner::cancel(Topic topic) {
  std::lock_guard lock(mutex_);
  cancel_reads([topic](Topic t) { return t == topic; });
}

void Runner::cancel_reads(const std::function<bool(Topic)>& which) {
  auto cancel_if = [&](Kind k, Topic t, const std::shared_ptr<std::atomic<bool>>& flag) {
    if (k != Kind::Read || !which(t)) return false;
    flag->store(true, std::memory_order_relaxed);
    return true;
  };
  for (const Job& j : queue_) cancel_if(j.kind, j.topic, j.cancel);
  if (running_ && cancel_if(running_->kind, running_->topic, running_->cancel)) running_cancelled_ = true;
  for (const Ready& r : ready_) cancel_if(r.kind, r.topic, r.cancel);
}

void Runner::loop() {
  for (;;) {
    std::function<void(Topic)> before;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      running_ = std::move(queue_.front());
      queue_.pop_front();
      started_ = std::chrono::steady_clock::now();
      progress_ = 0;
      running_cancelled_ = running_->cancel->load();
      before = before_work_;
    }
    Job& job = *running_;  // only this thread replaces running_
    Apply apply;
    if (!job.cancel->load()) {
      if (before) before(job.topic);
      Context ctx(repo_, &running_cancelled_, &stop_, &progress_, &kept_, [&](Apply part) {
        deliver(Ready{job.kind, job.topic, false, job.label, job.cancel, std::move(part)});
      });
      apply = job.work(ctx);
    }
    deliver(Ready{job.kind, job.topic, true, job.label, job.cancel, std::move(apply)});
  }
}

void Runner::deliver(Ready ready) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const bool last = ready.last;
    ready_.push_back(std::move(ready));
    if (last) running_.reset();
    wake = wake_;
  }
  ready_cv_.notify_all();
  if (wake) wake();
}

std::optional<Apply> Runner::pop_ready() {
  while (!ready_.empty()) {
    Ready r = std::move(ready_.front());
    ready_.pop_front();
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
  for (const Ready& r : ready_)
    if (r.kind == Kind::Write && r.last) return r.label;
  if (running_ && running_->kind == Kind::Write) return running_->label;
  for (const Job& j : queue_)
    if (j.kind == Kind::Write) return j.label;
  return std::nullopt;
}

std::optional<Activity> Runner::activity() const {
  std::lock_guard lock(mutex_);
  if (!running_ || running_->label.empty()) return std::nullopt;
  return Activity{running_->label, progress_.load(std::memory_order_relaxed),
                  std::chrono::steady_clock::now() - started_, running_->kind};
}

}  // namespace varnel::jobs
