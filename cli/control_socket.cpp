#include "cli/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/codec.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/stream.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr size_t kMaxCommand = 1024;
constexpr Duration kClientTimeout = std::chrono::seconds(5);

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
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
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
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("control socket: %s", errnoText(errno).c_str());
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
  }
}

void ControlServer::answer(int conn) {
  FdStream s(conn);
  s.setDeadline(Clock::now() + kClientTimeout);
  std::string line;
  uint8_t buf[256];
  while (line.find('\n') == std::string::npos && line.size() < kMaxCommand) {
    auto n = s.read(buf);
    if (!n) break;  // a client may end its command with the end of its writing
    line.append(reinterpret_cast<const char*>(buf), n.value());
  }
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
