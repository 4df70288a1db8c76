/*
 * Turns a non-blocking socket into a blocking byte stream whose waits a deadline change or a close
 * can interrupt. Reads and writes try the socket first and go to waitFor only when it would block.
 * That polls the socket together with an eventfd, one per direction, so waking the reader leaves
 * the writer's eventfd alone. Deadlines and the closed flag share mu_, which is released before
 * any poll, recv or send.
 */
#include "core/base/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qlm {

// Loops because a read may return fewer bytes than asked. An empty buffer succeeds without
// touching the stream, and errors other than end of stream pass through unchanged even after some
// bytes have arrived.
Status readFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = s.read(buf.subspan(got));
    if (!r) {
      if (r.error().is(kErrEOF) && got > 0) return Error(kErrUnexpectedEOF);
      return r.error();
    }
    got += r.value();
  }
  return {};
}

FdStream::FdStream(int fd)
    : fd_(fd),
      readWake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      writeWake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  int fl = ::fcntl(fd_, F_GETFL);
  // With O_NONBLOCK an idle socket gives EAGAIN instead of blocking in recv or send, where neither
  // a deadline nor a poke could reach the thread.
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

FdStream::~FdStream() {
  ::close(fd_);
  ::close(readWake_);
  ::close(writeWake_);
}

// Adds one to the eventfd counter, which stays readable until drained, so a poke sent just before
// the other thread enters poll still wakes it.
static void poke(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;
}

static void drain(int efd) {
  uint64_t v;
  ssize_t n = ::read(efd, &v, sizeof v);
  (void)n;
}

Clock::time_point FdStream::readDeadline() const {
  MutexLock lock(mu_);
  return readDeadline_;
}

Clock::time_point FdStream::writeDeadline() const {
  MutexLock lock(mu_);
  return writeDeadline_;
}

void FdStream::setReadDeadline(Clock::time_point t) {
  {
    MutexLock lock(mu_);
    readDeadline_ = t;
  }
  // Stored first, poked second: a waiter woken by the poke loops and reads the new deadline.
  poke(readWake_);
}

void FdStream::setWriteDeadline(Clock::time_point t) {
  {
    MutexLock lock(mu_);
    writeDeadline_ = t;
  }
  poke(writeWake_);
}

Status FdStream::waitFor(short events, int wakeFd, Clock::time_point (FdStream::*deadlineOf)() const) {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) return Error(kErrClosed);
    }
    Clock::time_point dl = (this->*deadlineOf)();
    int timeoutMs = -1;
    if (dl != kNoDeadline) {
      auto left = dl - Clock::now();
      if (left <= Duration::zero()) return Error(kErrTimeout);
      // Rounds up, so 0.4 ms left polls for 1 ms; rounding down would give 0 and spin until the
      // deadline.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    struct pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys("poll", errno);
    }
    // Draining comes before the next pass rereads closed_ and the deadline, so a change made after
    // the drain leaves a fresh poke behind. A time-out sets neither revents and is reported by the
    // deadline check above.
    if (fds[1].revents) drain(wakeFd);
    // Error and hang-up events count as ready too; the caller's next recv or send reports the
    // actual cause.
    if (fds[0].revents) return {};
  }
}

Result<size_t> FdStream::read(std::span<uint8_t> buf) {
  // recv with a zero length would return 0, which is taken for end of stream below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) return Error(kErrClosed);
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(kErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::sys("read", errno);
    QLM_TRY(waitFor(POLLIN, readWake_, &FdStream::readDeadline));
  }
}

Status FdStream::write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    {
      MutexLock lock(mu_);
      if (closed_) return Error(kErrClosed);
    }
    // MSG_NOSIGNAL makes a write to a gone peer fail with EPIPE instead of raising SIGPIPE. A
    // short send only advances off; if a later one fails, the earlier bytes have already been
    // handed to the socket.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::sys("write", errno);
    QLM_TRY(waitFor(POLLOUT, writeWake_, &FdStream::writeDeadline));
  }
  return {};
}

void FdStream::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // Set before the shutdown and the pokes, so a thread they wake finds the flag and returns
    // kErrClosed.
    closed_ = true;
  }
  // The descriptor itself is closed by the destructor, so a concurrent call
  // never touches a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  poke(readWake_);
  poke(writeWake_);
}

// Leaves closed_ unset, so reading can continue.
Status FdStream::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) < 0) return Error::sys("shutdown", errno);
  return {};
}

std::string socketAddressText(const struct sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // Ports are held in network byte order, hence ntohs.
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    return un->sun_path;
  }
  return "";
}

std::string FdStream::localAddress() const {
  // Zeroed so that an unnamed Unix socket, for which only the family is filled in, yields an empty
  // path.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return socketAddressText(reinterpret_cast<sockaddr*>(&ss));
}

std::string FdStream::remoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return socketAddressText(reinterpret_cast<sockaddr*>(&ss));
}

Result<std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>>> streamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
    return Error::sys("socketpair", errno);
  }
  return std::make_pair(std::make_unique<FdStream>(sv[0]), std::make_unique<FdStream>(sv[1]));
}

}  // namespace qlm
