// Linux file-system events: one inotify instance with one watch per folder (inotify does not
// watch a tree, only the entries of one folder), read by a thread of the watch's own that also
// waits out bursts. An eventfd wakes that thread when the watch is dropped.
//
// What is watched:
// * the git directory itself, without its subfolders (HEAD, the index, packed-refs, the state
//   files of a merge or rebase), and refs/ with every folder below it; the same for the common
//   directory of a linked worktree. Lock files are ignored there: git renames each one onto the
//   file it guards when it is done, and that rename is the event that matters.
// * every folder of the work tree except .git and the folders that git ignores as a whole
//   (a build output or node_modules can hold more folders than the rest of the tree, and the
//   events of a build there would only cause useless polls). Folders that appear later are
//   watched as they appear; a changed .gitignore makes the walk run again.
//
// Reads (IN_ACCESS, IN_OPEN) are not watched: the poll's own git status and every read of the
// repository would otherwise report themselves.

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/fd.h"
#include "core/git.h"
#include "core/watch.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// File systems whose changes made on another machine (or by the host of a virtual machine) raise
// no events here: watching them would miss exactly the changes that matter.
const char* remote_file_system(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return nullptr;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x73757245: return "Coda";
    case 0x5346414F: return "AFS";
    case 0x01021997: return "9P";
    case 0x00C36400: return "Ceph";
    case 0x65735546: return "FUSE";
    default: return nullptr;
  }
}

// The work-tree folders (relative, without a trailing slash) that git ignores as a whole: listed
// as ignored folders and matching an ignore rule themselves. The second test matters: a folder
// whose files all happen to be ignored today (a folder of *.o files) is listed too, yet a new
// source file in it would show in the status. Both runs only read. A failure leaves the set
// empty: every folder is then watched, which costs watches but misses nothing.
std::unordered_set<std::string> ignored_folders(const std::string& workdir) {
  std::unordered_set<std::string> result;
  auto listed = git::execute(workdir, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  if (!listed || listed->exit_code != 0) return result;
  std::string candidates;
  std::string_view out = listed->out;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view entry = out.substr(0, end);
    if (ends_with(entry, "/")) {
      candidates += entry;
      candidates += '\0';
    }
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  if (candidates.empty()) return result;
  git::Options options;
  options.input = candidates;
  auto checked = git::execute(workdir, {"check-ignore", "-z", "--stdin"}, options);
  // check-ignore exits 1 when none of the paths is ignored.
  if (!checked || (checked->exit_code != 0 && checked->exit_code != 1)) return result;
  out = checked->out;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view entry = out.substr(0, end);
    if (!entry.empty()) result.insert(without_trailing_slashes(std::string(entry)));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace

struct Watcher::Impl {
  // One watched folder. Repo is a git directory watched without its subfolders; Refs a folder of
  // references, watched with every folder below it; Tree a folder of the work tree.
  enum class Kind : std::uint8_t { Tree, Repo, Refs };
  struct Folder {
    std::string path;
    Kind kind;
  };

  Impl(std::string workdir, std::vector<std::string> git_dirs, std::function<void()> wake, Options options)
      : workdir_(std::move(workdir)), git_dirs_(std::move(git_dirs)), wake_(std::move(wake)), options_(options) {}

  // --- Shared with the caller's thread, under the mutex. ---
  mutable std::mutex mutex_;
  State state_ = State::Starting;
  std::string note_ = "setting up the watch of the work tree";  // while Starting, and why it Failed
  std::size_t folder_count_ = 0;
  bool burst_repo_ = false, burst_tree_ = false;  // the burst being waited out, not reported yet
  // The burst's first work-tree event was reported at once (see run()); the burst stays open for
  // its quiet time so that whatever came after that first report is reported again at its end.
  bool burst_led_ = false;
  Clock::time_point burst_first_, burst_last_;
  Clock::time_point last_report_{};
  bool changed_repo_ = false, changed_tree_ = false;  // settled, not yet taken

  // --- The watch's thread only. ---
  const std::string workdir_;
  const std::vector<std::string> git_dirs_;  // the git directory, then the common one if it differs
  const std::function<void()> wake_;
  const Options options_;
  Fd inotify_;
  Fd stop_fd_;
  std::atomic<bool> stopping_{false};
  std::unordered_map<int, Folder> folders_;
  std::unordered_set<std::string> ignored_;
  std::string failure_;  // why the watch ended, when it did
  std::thread thread_;

  void wake() const {
    if (wake_) wake_();
  }

  std::string relative(const std::string& path) const {
    if (path.size() > workdir_.size() && path.compare(0, workdir_.size(), workdir_) == 0 && path[workdir_.size()] == '/')
      return path.substr(workdir_.size() + 1);
    return {};
  }

  // Watches `root` and, unless it is a git directory, every folder below it that is not skipped.
  // False when the watch cannot go on (failure_ says why); a folder that vanished or cannot be
  // read is only skipped, since git cannot see into it either.
  bool add_tree(const std::string& root, Kind kind) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      if (stopping_.load(std::memory_order_relaxed)) return true;
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const int wd = inotify_add_watch(inotify_.get(), dir.c_str(), kMask);
      if (wd < 0) {
        const int e = errno;
        if (e == ENOSPC) {
          failure_ = "the system's limit of inotify watches (fs.inotify.max_user_watches) was reached after " +
                     counted(folders_.size(), "folder", "folders");
          return false;
        }
        if (e == ENOENT || e == ENOTDIR || e == EACCES || e == ELOOP) {
          if (dir != workdir_) continue;
        }
        failure_ = "cannot watch " + dir + ": " + std::strerror(e);
        return false;
      }
      folders_[wd] = Folder{dir, kind};
      if (options_.watch_limit != 0 && folders_.size() > options_.watch_limit) {
        failure_ = "the limit of " + std::to_string(options_.watch_limit) + " watched folders was reached";
        return false;
      }
      if (kind == Kind::Repo) continue;

      DIR* d = opendir(dir.c_str());
      if (!d) continue;
      while (const dirent* entry = readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        if (kind == Kind::Tree && name == ".git") continue;
        std::string child = join(dir, name);
        if (kind == Kind::Tree && ignored_.count(relative(child))) continue;
        pending.push_back(std::move(child));
      }
      closedir(d);
    }
    return true;
  }

  // Stops watching `path` and every folder below it (moved away: if it moved within the tree, the
  // event at its new place watches it again under its new path).
  void drop_below(const std::string& path) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      const std::string& p = it->second.path;
      if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/')) {
        inotify_rm_watch(inotify_.get(), it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The whole work tree, again: after lost events or a changed .gitignore. Folders already watched
  // keep their watch (inotify gives the same one back).
  bool walk_tree() {
    ignored_ = ignored_folders(workdir_);
    return add_tree(workdir_, Kind::Tree);
  }

  bool set_up() {
    for (const auto& dir : git_dirs_) {
      if (const char* remote = remote_file_system(dir)) {
        failure_ = "the git directory is on a " + std::string(remote) + " file system, which reports no changes made elsewhere";
        return false;
      }
    }
    if (const char* remote = remote_file_system(workdir_)) {
      failure_ = "the work tree is on a " + std::string(remote) + " file system, which reports no changes made elsewhere";
      return false;
    }
    inotify_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.open()) {
      failure_ = std::string("inotify is not available: ") + std::strerror(errno);
      return false;
    }
    for (const auto& dir : git_dirs_) {
      if (!add_tree(dir, Kind::Repo)) return false;
      struct stat st {};
      const std::string refs = join(dir, "refs");
      if (stat(refs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !add_tree(refs, Kind::Refs)) return false;
    }
    return walk_tree();
  }

  // Handles one event; `rescan` is set when the whole work tree must be walked again.
  void handle(const inotify_event& e, bool& repo, bool& tree, bool& rescan) {
    if (e.mask & IN_Q_OVERFLOW) {
      // Events were lost, folders created meanwhile among them: poll, and walk again.
      tree = true;
      rescan = true;
      return;
    }
    const auto it = folders_.find(e.wd);
    if (it == folders_.end()) return;
    if (e.mask & IN_IGNORED) {  // the folder is gone (or was dropped above)
      folders_.erase(it);
      return;
    }
    const std::string_view name = e.len ? std::string_view(e.name) : std::string_view();
    const std::string folder = it->second.path;  // copied: add_tree below may rehash folders_
    const Kind kind = it->second.kind;
    const bool new_dir = (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty();
    if (kind != Kind::Tree) {
      if (ends_with(name, ".lock")) return;
      if (kind == Kind::Refs && new_dir && !add_tree(join(folder, name), Kind::Refs)) return;
      repo = true;
      return;
    }
    if (name == ".git") return;
    if (!name.empty() && (e.mask & IN_ISDIR)) {
      const std::string path = join(folder, name);
      if (new_dir && !ignored_.count(relative(path))) {
        if (!add_tree(path, Kind::Tree)) return;
      } else if (e.mask & IN_MOVED_FROM) {
        drop_below(path);
      }
    }
    if (name == ".gitignore") rescan = true;  // folders may have stopped (or started) being ignored
    tree = true;
  }

  void fail() {
    inotify_.close();  // releases every watch at once
    folders_.clear();
    {
      std::lock_guard lock(mutex_);
      state_ = State::Failed;
      note_ = failure_;
      folder_count_ = 0;
      burst_repo_ = burst_tree_ = burst_led_ = false;
    }
    wake();
  }

  void run() {
    if (!set_up()) {
      if (!stopping_) fail();
      return;
    }
    if (stopping_) return;
    {
      std::lock_guard lock(mutex_);
      state_ = State::Watching;
      folder_count_ = folders_.size();
      changed_tree_ = true;  // whatever changed while the tree was being walked
    }
    wake();

    alignas(inotify_event) char buffer[65536];
    while (!stopping_) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (burst_repo_ || burst_tree_ || burst_led_) {
          const auto due = std::min(burst_last_ + options_.quiet, burst_first_ + options_.longest);
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
          timeout = static_cast<int>(std::max<long long>(left, 0));
        }
      }
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        failure_ = std::string("waiting for file-system events failed: ") + std::strerror(errno);
        fail();
        return;
      }
      if (stopping_) return;

      bool repo = false, tree = false, rescan = false;
      for (;;) {
        const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;  // EAGAIN: drained
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*e, repo, tree, rescan);
          if (!failure_.empty()) break;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (!failure_.empty()) break;
      }
      if (rescan && failure_.empty()) walk_tree();
      if (!failure_.empty()) {
        fail();
        return;
      }

      // An outside edit is usually one event or a handful within a millisecond (an editor's save,
      // `echo >> file`): waiting out a quiet time before polling would add that time to what the
      // user sees. So the first work-tree event of a burst is reported at once, and the burst is
      // still waited out: when more events came after that report, the burst's end is reported
      // again and the second poll sees what the first one may have met half-written. A report is
      // only led this way when the last one is at least a quiet time old, so an endless burst
      // (a build) is still reported once per `longest`, as before. Events of the git directory
      // alone never lead: the session's own git runs cause them, and forget_repository_events()
      // must get the chance to drop them before they make a poll.
      bool report = false;
      {
        std::lock_guard lock(mutex_);
        folder_count_ = folders_.size();
        const auto now = Clock::now();
        if (repo || tree) {
          const bool open = burst_repo_ || burst_tree_ || burst_led_;
          if (!open) burst_first_ = now;
          burst_last_ = now;
          if (tree && !open && now - last_report_ >= options_.quiet) {
            changed_tree_ = true;
            changed_repo_ |= repo;
            burst_led_ = true;
            last_report_ = now;
            report = true;
          } else {
            burst_repo_ |= repo;
            burst_tree_ |= tree;
          }
        }
        if ((burst_repo_ || burst_tree_ || burst_led_) &&
            (now - burst_last_ >= options_.quiet || now - burst_first_ >= options_.longest)) {
          if (burst_repo_ || burst_tree_) {
            changed_repo_ |= burst_repo_;
            changed_tree_ |= burst_tree_;
            last_report_ = now;
            report = true;
          }
          burst_repo_ = burst_tree_ = burst_led_ = false;
        }
      }
      if (report) wake();
    }
  }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Watcher> Watcher::start(git_repository* repo, std::function<void()> wake, Options options) {
  const char* workdir = repo ? git_repository_workdir(repo) : nullptr;
  if (!workdir) return nullptr;
  std::vector<std::string> git_dirs{without_trailing_slashes(git_repository_path(repo))};
  if (const char* common = git_repository_commondir(repo)) {
    std::string c = without_trailing_slashes(common);
    if (c != git_dirs.front()) git_dirs.push_back(std::move(c));
  }
  auto impl = std::make_unique<Impl>(without_trailing_slashes(workdir), std::move(git_dirs), std::move(wake), options);
  Impl& i = *impl;
  i.stop_fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!i.stop_fd_.open()) {
    i.state_ = State::Failed;
    i.note_ = std::string("cannot start the watch: ") + std::strerror(errno);
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
  }
  i.thread_ = std::thread([&i] { i.run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::~Watcher() {
  if (!impl_->thread_.joinable()) return;
  impl_->stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->stop_fd_.get(), &one, sizeof one);
  impl_->thread_.join();
}

bool Watcher::take_changed() {
  std::lock_guard lock(impl_->mutex_);
  const bool changed = impl_->changed_repo_ || impl_->changed_tree_;
  impl_->changed_repo_ = impl_->changed_tree_ = false;
  return changed;
}

void Watcher::forget_repository_events() {
  std::lock_guard lock(impl_->mutex_);
  impl_->changed_repo_ = false;
  impl_->burst_repo_ = false;
}

Watcher::State Watcher::state() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->state_;
}

std::string Watcher::note() const {
  std::lock_guard lock(impl_->mutex_);
  if (impl_->state_ == State::Watching) return "watching " + counted(impl_->folder_count_, "folder", "folders") + " for changes";
  return impl_->note_;
}

std::size_t Watcher::folders() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->folder_count_;
}

}  // namespace varnel
