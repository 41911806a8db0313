#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/watcher/watcher.h"

namespace vantorel::watcher {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDirMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

Error sysError(const char* what) {
  // Saved first, since later calls may overwrite errno.
  int e = errno;
  return Errorf("%s: %s", what, std::strerror(e));
}

// The watcher's state, shared with its thread: a watcher may be released from its own callback.
class Core {
 public:
  Core(int fd, int stopFd, std::vector<std::string> files, Callback cb, std::chrono::milliseconds coalesce)
      : fd_(fd), stopFd_(stopFd), files_(std::move(files)), cb_(std::move(cb)), coalesce_(coalesce) {}

  ~Core() {
    ::close(fd_);
    ::close(stopFd_);
  }

  Result<void> addWatches() {
    for (const auto& f : files_) {
      fs::path p(f);
      std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
      int wd = inotify_add_watch(fd_, dir.c_str(), kDirMask | IN_ONLYDIR);
      if (wd < 0) return Fail(sysError(("watch " + dir).c_str()));
      // Files in one directory share a watch descriptor: /c/a.pem and /c/b.pem give one entry
      // holding both names.
      dirNames_[wd].insert(p.filename().string());
    }
    watchFiles();
    return {};
  }

  static Result<void> Start(const std::shared_ptr<Core>& self) {
    std::lock_guard lk(self->mu_);
    if (self->closed_) return Fail(Error::New("watcher closed"));
    if (self->thread_.joinable()) return {};
    self->thread_ = std::thread([self] { self->run(); });
    return {};
  }

  void Close() {
    // The thread is moved out and joined after mu_ is released, because run takes mu_ before a
    // callback and a join under the lock could deadlock.
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      t = std::move(thread_);
    }
    uint64_t one = 1;
    // The eventfd is never read, so it stays readable and the loop sees the stop even if it is
    // inside a callback now.
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // closed from its own callback: the loop ends after it returns, keeping Core alive
      } else {
        t.join();
      }
    }
  }

 private:
  // Watches the files themselves (following symbolic links), so that writes through a link to a
  // file elsewhere are seen. A replaced file is a new inode: watched anew after every change.
  void watchFiles() {
    for (const auto& f : files_) {
      // A missing file is no error: its directory watch reports when it appears. Adding an inode
      // already watched returns the same descriptor, so repeats are harmless.
      int wd = inotify_add_watch(fd_, f.c_str(), kFileMask);
      if (wd >= 0) fileWds_.insert(wd);
    }
  }

  // Reads the pending events; true when one concerns a watched file.
  bool drain() {
    alignas(inotify_event) char buf[4096];
    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // The kernel dropped events, so a change to a watched file may have been among them.
        if (ev->mask & IN_Q_OVERFLOW) {
          relevant = true;
          continue;
        }
        if (fileWds_.count(ev->wd)) {
          // IN_IGNORED means the kernel has removed this watch; its descriptor is forgotten and
          // not counted as a change.
          if (ev->mask & IN_IGNORED) {
            fileWds_.erase(ev->wd);
          } else {
            relevant = true;
          }
          continue;
        }
        auto it = dirNames_.find(ev->wd);
        if (it != dirNames_.end() && ev->len > 0 && it->second.count(ev->name)) relevant = true;
      }
    }
    return relevant;
  }

  void run() {
    bool pending = false;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      int timeout = -1;
      if (pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        timeout = left.count() < 0 ? 0 : int(left.count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (r > 0 && (fds[0].revents & POLLIN) && drain()) {
        pending = true;
        // Each relevant change restarts the wait: with 100 ms, changes at 0 and 60 ms give one
        // callback at about 160 ms.
        due = std::chrono::steady_clock::now() + coalesce_;
        continue;
      }
      if (pending && std::chrono::steady_clock::now() >= due) {
        pending = false;
        // Rewatching before the callback means that writes to a replaced file during it queue up
        // for the next drain.
        watchFiles();
        {
          // The lock is released before cb_ runs, so the callback may itself call Close.
          std::lock_guard lk(mu_);
          if (closed_) return;
        }
        cb_();
      }
    }
  }

  int fd_;
  int stopFd_;
  std::vector<std::string> files_;
  Callback cb_;
  std::chrono::milliseconds coalesce_;
  std::map<int, std::set<std::string>> dirNames_;
  std::set<int> fileWds_;
  std::mutex mu_;
  bool closed_ = false;
  std::thread thread_;
};

class InotifyWatcher final : public Watcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~InotifyWatcher() override { core_->Close(); }
  Result<void> Start() override { return Core::Start(core_); }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<WatcherPtr> New(std::vector<std::string> paths, Callback onChange, std::chrono::milliseconds coalesce) {
  if (paths.empty()) return Fail(Error::New("no file to watch"));
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(sysError("inotify"));
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    Error e = sysError("eventfd");
    ::close(fd);
    return Fail(e);
  }
  auto core = std::make_shared<Core>(fd, stopFd, std::move(paths), std::move(onChange), coalesce);
  // On failure the last reference to core goes, and its destructor closes both descriptors.
  if (auto r = core->addWatches(); !r) return Fail(r.error());
  return WatcherPtr(std::make_unique<InotifyWatcher>(std::move(core)));
}

}  // namespace vantorel::watcher
#endif  // __linux__
