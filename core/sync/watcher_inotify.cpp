#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/base/thread_group.h"
#include "core/sync/names.h"
#include "core/sync/watcher.h"

namespace qlm {

namespace {

// The cookies of the last few moves out of a temporary name. The two
// halves of a rename within one directory come one after the other, so a
// few are plenty; an older one is forgotten, which only costs a scan.
class MoveCookies {
 public:
  void remember(uint32_t cookie) {
    cookies_[next_] = cookie;
    next_ = (next_ + 1) % cookies_.size();
  }
  bool forget(uint32_t cookie) {
    for (uint32_t& c : cookies_) {
      if (c == cookie) {
        c = 0;
        return true;
      }
    }
    return false;
  }

 private:
  std::array<uint32_t, 16> cookies_{};
  size_t next_ = 0;
};

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

Result<std::unique_ptr<Watcher>> Watcher::create(std::function<void()> onQuiet, Duration quiet) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::sys("inotify_init1", errno);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Error::sys("eventfd", e);
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, wake, std::move(onQuiet), quiet));
  if (!startThread(w->thread_, [p = w.get()] { p->loop(); })) {
    return Error("inotify watcher: the system has no thread to spare");
  }
  return w;
}

Watcher::Watcher(int inotifyFd, int wakeFd, std::function<void()> onQuiet, Duration quiet)
    : fd_(inotifyFd), wake_(wakeFd), onQuiet_(std::move(onQuiet)), quiet_(quiet) {}

Watcher::~Watcher() {
  close();
  ::close(fd_);
  ::close(wake_);
}

Status Watcher::add(const std::string& dir) {
  if (::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) return Error::sys("watch", dir, errno);
  return {};
}

void Watcher::close() {
  if (closed_.exchange(true)) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
}

void Watcher::loop() {
  alignas(inotify_event) char buf[16384];
  MoveCookies ownMoves;
  bool pending = false;
  Clock::time_point due{};
  while (!closed_.load()) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) break;
    if (closed_.load() || (rc > 0 && (fds[1].revents & POLLIN))) break;
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN: drained; errors are ignored
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
          if (name.find(kTempPrefix) != std::string_view::npos) {
            // A move out of a temporary name is a received file put in
            // place: the folder records it itself, so the move's other
            // half, the file's new name, is not a change to look for.
            if ((ev->mask & IN_MOVED_FROM) && ev->cookie != 0) ownMoves.remember(ev->cookie);
            continue;
          }
          if ((ev->mask & IN_MOVED_TO) && ev->cookie != 0 && ownMoves.forget(ev->cookie)) continue;
          if (ev->mask & IN_IGNORED) continue;  // a watch went away with its directory
          pending = true;
          due = Clock::now() + quiet_;
        }
      }
      continue;
    }
    if (pending && Clock::now() >= due) {
      pending = false;
      onQuiet_();
    }
  }
}

}  // namespace qlm
