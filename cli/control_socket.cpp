#include "cli/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/accept_backoff.h"
#include "core/base/codec.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/stream.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr size_t kMaxCommand = 1024;
constexpr Duration kClientTimeout = std::chrono::seconds(5);
// How long a new client waits for room (clients closed to make room end at
// once; a command being answered may take long).
constexpr Duration kRoomWait = std::chrono::seconds(1);
constexpr const char* kTooMany = "error: too many control connections at once; try again";

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    return Error(strf("the data directory's path is too long for a control socket (%s)", path.c_str()));
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A connected client socket, or the error of connect.
Result<int> connectTo(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::sys("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    int e = errno;
    ::close(fd);
    return Error::sys("connect", a.sun_path, e);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& dataDir, Handler handler) {
  const std::string path = joinPath(dataDir, kControlSocketName);
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  if (auto c = connectTo(addr.value())) {
    ::close(c.value());
    return Error("another qlm is running on " + dataDir);
  }
  ::unlink(path.c_str());  // left by a process that ended
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::sys("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) < 0 ||
      ::chmod(path.c_str(), 0600) < 0 || ::listen(fd, 16) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::sys("control socket", path, e);
  }
  std::unique_ptr<ControlServer> s(new ControlServer(fd, path, std::move(handler)));
  if (!startThread(s->thread_, [p = s.get()] { p->serve(); })) {
    return Error("control socket: the system has no thread to spare");
  }
  return s;
}

ControlServer::ControlServer(int fd, std::string path, Handler handler)
    : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
  stop();
  ::close(fd_);
  ::close(wake_);
}

void ControlServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
  {
    // Clients still sending their command are closed; commands being
    // answered finish first.
    MutexLock lock(mu_);
    closing_ = true;
    for (Client& c : clients_) {
      if (!c.busy) c.conn->close();
    }
  }
  threads_.closeAndJoin();
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  AcceptBackoff backoff("control socket");
  Duration pause{};  // while accepts fail, how long to wait before the next
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const bool waiting = pause > Duration::zero();
    int timeout = waiting ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()) : -1;
    // During a pause only the stop request is watched: the listener stays
    // readable while the error lasts.
    if (::poll(waiting ? &p[1] : p, waiting ? 1 : 2, timeout) < 0) {
      if (errno == EINTR) continue;
      logf("control socket: %s", errnoText(errno).c_str());
      return;
    }
    if (p[1].revents) return;
    pause = Duration::zero();
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      pause = backoff.failed("accept: " + errnoText(e));
      continue;
    }
    backoff.succeeded();
    auto conn = std::make_shared<FdStream>(c);
    uint64_t id = 0;
    if (!admit(conn, id)) {
      // A fresh socket's buffer takes this short line without waiting.
      conn->setWriteDeadline(Clock::now() + std::chrono::seconds(1));
      (void)conn->write(asBytes(std::string(kTooMany)));
      continue;
    }
    if (threads_.spawn([this, id, conn] {
          answer(id, *conn);
          release(id);
        })) {
      continue;
    }
    release(id);  // no thread to be had (logged once): this client is refused
    conn->setWriteDeadline(Clock::now() + std::chrono::seconds(1));
    (void)conn->write(asBytes(std::string(kTooMany)));
  }
}

bool ControlServer::admit(const std::shared_ptr<FdStream>& conn, uint64_t& id) {
  MutexLock lock(mu_);
  const Clock::time_point deadline = Clock::now() + kRoomWait;
  for (;;) {
    if (closing_) return false;
    size_t live = 0;
    for (const Client& c : clients_) live += !c.dropped;
    if (clients_.size() < kMaxControlClients) {
      id = nextID_++;
      clients_.push_back(Client{id, conn});
      return true;
    }
    if (!std::exchange(crowded_, true)) {
      lock.unlock();
      logf("control socket: more than %zu clients at once; the oldest idle ones are closed to make room",
           kMaxControlClients);
      lock.lock();
      continue;  // the table may have changed meanwhile
    }
    // Closed clients stay counted until their threads end: close only as
    // many as it takes to make room once they have.
    if (live >= kMaxControlClients) {
      for (Client& c : clients_) {
        if (c.busy || c.dropped) continue;
        c.dropped = true;
        c.conn->close();
        break;
      }
    }
    if (!freed_.waitUntil(lock, deadline) && clients_.size() >= kMaxControlClients) {
      return false;
    }
  }
}

bool ControlServer::markBusy(uint64_t id) {
  MutexLock lock(mu_);
  for (Client& c : clients_) {
    if (c.id != id) continue;
    if (c.dropped) return false;
    c.busy = true;
    return true;
  }
  return false;
}

void ControlServer::release(uint64_t id) {
  bool calm = false;
  {
    MutexLock lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->id == id) {
        clients_.erase(it);
        break;
      }
    }
    calm = clients_.empty() && std::exchange(crowded_, false);
  }
  freed_.notifyAll();
  if (calm) logf("control socket: no clients waiting any more");
}

void ControlServer::answer(uint64_t id, FdStream& s) {
  s.setDeadline(Clock::now() + kClientTimeout);
  std::string line;
  uint8_t buf[256];
  while (line.find('\n') == std::string::npos && line.size() < kMaxCommand) {
    auto n = s.read(buf);
    if (!n) {
      // Closed to make room or at stop: nothing is answered.
      if (n.error().is(kErrClosed)) return;
      break;  // a client may end its command with the end of its writing
    }
    line.append(reinterpret_cast<const char*>(buf), n.value());
  }
  if (!markBusy(id)) return;  // closed to make room meanwhile: not run
  line = trimSpace(line.substr(0, line.find('\n')));
  std::string reply = handler_(line);
  // A command may take long (an account sign-in): the answer gets its own time.
  s.setDeadline(Clock::now() + kClientTimeout);
  (void)s.write(asBytes(reply));
}

Result<std::string> controlRequest(const std::string& dataDir, const std::string& command, Duration timeout) {
  const std::string path = joinPath(dataDir, kControlSocketName);
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  auto fd = connectTo(addr.value());
  if (!fd) {
    const int e = fd.error().sysErrno();
    if (e == ENOENT || e == ECONNREFUSED) return Error(kErrNotExist, "no qlm runs on " + dataDir);
    return fd.error();
  }
  FdStream s(fd.value());
  s.setDeadline(Clock::now() + timeout);
  QLM_TRY(s.write(asBytes(command + "\n")));
  std::string reply;
  uint8_t buf[16384];
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      if (n.error().is(kErrEOF)) break;
      return n.error();
    }
    reply.append(reinterpret_cast<const char*>(buf), n.value());
  }
  return reply;
}

}  // namespace qlm
