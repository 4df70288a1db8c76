/*
 * Opens TCP connections and accepts them, using poll to keep the waiting under control.
 * dialTCPConn resolves a name and hands its addresses one by one to connectOne, all against a
 * single deadline. TcpListener pairs the listening socket with an eventfd, and accept waits on
 * both so that close can end it from another thread. Either way the connected descriptor passes to
 * an FdStream once TCP_NODELAY has been requested.
 */
#include "core/link/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/base/net_addr.h"

namespace qlm {
namespace {

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects one socket to `ai` by `deadline`; the descriptor or an error.
Result<int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the waiting is done in poll,
  // which can be given a limit.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Error::sys("socket", errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error::sys("dial tcp", e);
  }
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired. It is worked out
    // anew on each pass, so a signal that interrupts poll doesn't extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return Error(kErrTimeout, "dial tcp: i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::sys("poll", e);
    }
    if (n == 0) continue;
    // The socket also turns writable when connecting failed; SO_ERROR tells the two apart, with 0
    // for connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return Error::sys("dial tcp", err);
    }
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<FdStream>> dialTCPConn(const std::string& addr, Duration timeout) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error(strf("dial tcp %s: missing port in address", addr.c_str()));
  // Taken before the name lookup, so with a timeout of 5 s and a lookup of 2 s all addresses
  // together get 3 s.
  const Clock::time_point deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Error(strf("dial tcp %s: %s", addr.c_str(), gai_strerror(rc)));
  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) {
      ::freeaddrinfo(res);
      noDelay(fd.value());
      return std::make_unique<FdStream>(fd.value());
    }
    last = fd.error();
    // Past the deadline any further address would fail at once, and its timeout would replace the
    // error that came before.
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return last ? *last : Error(strf("dial tcp %s: no address", addr.c_str()));
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE gives the wildcard addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error(strf("listen tcp %s: %s", joinHostPort(host, port).c_str(), gai_strerror(rc)));
  // With no host, prefer the IPv6 wildcard, which also takes IPv4.
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return Error::sys("listen tcp", e);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    // Set explicitly and before bind, because the system's default may limit an IPv6 socket to
    // IPv6.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) < 0 || ::listen(fd, 128) < 0) {
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return Error::sys("listen tcp", joinHostPort(host, port), e);
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks the port at bind, so the real one is read back here; if it chose
  // 40001, port() returns 40001.
  int actual = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, actual));
}

TcpListener::TcpListener(int fd, int port) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), port_(port) {}

// The descriptors are closed here and not in close(), so that a waiting accept never polls a
// closed or reused number. No accept may still be running at this point.
TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<FdStream>> TcpListener::accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys("accept", errno);
    }
    // The eventfd is never read, so after one close() it stays readable and later calls end here
    // too, even with connections waiting.
    if (p[1].revents) return Error(kErrClosed);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      noDelay(c);
      return std::make_unique<FdStream>(c);
    }
    // A connection that poll announced can be gone before accept4 takes it. The listening socket
    // is non-blocking, so this shows up as an error to retry and not as a wait that close()
    // couldn't end.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    return Error::sys("accept", errno);
  }
}

void TcpListener::close() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;
}

}  // namespace qlm
