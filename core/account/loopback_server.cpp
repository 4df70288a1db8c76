/*
 * Serves small HTTP/1 requests on the loopback addresses, with one thread per listening socket and
 * one per connection. A connection's thread reads the head, parses it, reads the body of a POST,
 * asks the handler for a reply, sends it and closes. The parsing functions touch no socket: a
 * refused head carries its own reply, and the handler is then skipped. Waits on sockets also watch
 * one eventfd, which close writes to and nobody reads, so it stays readable and ends each wait
 * before the threads are joined.
 */
#include "core/account/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/base/accept_backoff.h"
#include "core/base/text.h"

namespace qlm {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a+b%26" gives "a b&". A % without two hex digits after it fails the whole
// text, and `out` then holds only the part before it.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Waits until `fd` is ready for `events`, the deadline passes (false) or the
// server closes (false).
bool waitFd(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Each poll lasts at most a second before the time left is worked out again. The cap also
    // keeps the cast to int in range when the deadline is time_point::max(), as in acceptLoop.
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool sendAll(int fd, std::string_view data, int wake, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(fd, POLLOUT, wake, deadline)) continue;
    return false;
  }
  return true;
}

// Reads more into `buf` (up to `limit` bytes in all); false at the end of
// the stream, on an error, at the deadline or when the server closes.
bool readMore(int fd, std::string& buf, size_t limit, int wake, Clock::time_point deadline) {
  if (buf.size() >= limit) return false;
  if (!waitFd(fd, POLLIN, wake, deadline)) return false;
  char chunk[4096];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buf.size()), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // recv gives 0 at the end of the stream. A wake-up with nothing to read is no failure: true with
  // `buf` unchanged sends the caller round its loop again.
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// `name` must be in lower case, since only the header's side is lowered; the first match wins, and
// an absent header gives the same "" as an empty one.
std::string headerValue(std::string_view head, std::string_view name) {
  for (const std::string& line : splitString(head, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (asciiLower(trimSpace(std::string_view(line).substr(0, colon))) == name) {
      return trimSpace(std::string_view(line).substr(colon + 1));
    }
  }
  return "";
}

UniqueFd listenOn(int family, int port, Error& err) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    err = Error::sys("socket", errno);
    return {};
  }
  int one = 1;
  int rc;
  // With IPV6_V6ONLY the IPv6 socket leaves IPv4 alone, so both can hold the same port number.
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd.get(), 16) != 0) {
    err = Error::sys(rc != 0 ? "bind" : "listen", errno);
    return {};
  }
  return fd;
}

}  // namespace

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  auto esc = [](const std::string& s) {
    std::string out;
    // unsigned char matters: isalnum is undefined for most negative values, which a plain char may
    // hold for UTF-8 bytes. "a b&" becomes "a+b%26".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += strf("%%%02X", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& pair : splitString(text, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(std::string_view(pair).substr(0, eq), k)) continue;
    if (eq != std::string::npos && !unescape(std::string_view(pair).substr(eq + 1), v)) continue;
    // emplace keeps the first of several equal names: "a=1&a=2" gives 1. A pair that does not
    // decode is left out and the rest stay; "a" without = has an empty value.
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

LoopbackHead parseLoopbackHead(std::string_view head) {
  LoopbackHead h;
  // The request line must split at its spaces into exactly three parts, such as GET, /done and
  // HTTP/1.1.
  std::vector<std::string> first = splitString(head.substr(0, head.find("\r\n")), ' ');
  if (first.size() != 3 || !hasPrefix(first[2], "HTTP/1.")) {
    h.refusal = LoopbackReply{400, "text/plain; charset=utf-8", "400 Bad Request\n"};
    return h;
  }
  LoopbackRequest& req = h.req;
  req.method = first[0];
  const std::string& target = first[1];
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.params = parseForm(std::string_view(target).substr(q + 1));
  if (req.method == "POST") {
    std::string lenText = headerValue(head, "content-length");
    // At most six digits get through to stoul, so it cannot throw or overflow; 999999 is the most
    // it sees. A POST without a length is refused as well, because serve needs to know how much to
    // read.
    if (lenText.empty() || lenText.size() > 6 || lenText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(lenText) > kLoopbackMaxBody) {
      h.refusal = LoopbackReply{413, "text/plain; charset=utf-8", "413 Payload Too Large\n"};
      return h;
    }
    h.bodyLength = std::stoul(lenText);
    h.formBody = hasPrefix(asciiLower(headerValue(head, "content-type")), "application/x-www-form-urlencoded");
  } else if (req.method != "GET" && req.method != "HEAD") {
    h.refusal = LoopbackReply{405, "text/plain; charset=utf-8", "405 Method Not Allowed\n"};
  }
  return h;
}

void addLoopbackBody(LoopbackHead& h, std::string_view body) {
  if (h.refusal || !h.formBody) return;
  // Fields of the body replace query fields of the same name. The cut at bodyLength drops bytes
  // that arrived beyond the announced length.
  for (auto& [k, v] : parseForm(body.substr(0, h.bodyLength))) h.req.params[k] = std::move(v);
}

LoopbackServer::LoopbackServer(Handler h) : handler_(std::move(h)) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(bool alsoV6, Handler handler) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer(std::move(handler)));
  s->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_.valid()) return Error::sys("eventfd", errno);
  Error err("listen");
  UniqueFd v4 = listenOn(AF_INET, 0, err);
  if (!v4.valid()) return err;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Error::sys("getsockname", errno);
  s->port_ = ntohs(a.sin_port);
  s->listeners_.push_back(std::move(v4));
  if (alsoV6) {
    // IPv6 is tried on the same port and is optional: when it fails, say because the port is taken
    // there, the IPv4 listener serves alone.
    UniqueFd v6 = listenOn(AF_INET6, s->port_, err);
    if (v6.valid()) s->listeners_.push_back(std::move(v6));
  }
  for (const UniqueFd& l : s->listeners_) {
    std::thread t;
    LoopbackServer* raw = s.get();
    int fd = l.get();
    if (!startThread(t, [raw, fd] { raw->acceptLoop(fd); })) {
      return Error("cannot start a thread for the sign-in page");
    }
    s->acceptors_.push_back(std::move(t));
  }
  return s;
}

void LoopbackServer::close() {
  // A second caller waits until the first has joined everything.
  MutexLock lock(closeMu_);
  if (closed_.exchange(true)) return;
  closing_.fire();
  uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  // The order matters: the acceptors are joined first, so no new request can be spawned, then the
  // requests, and only then are the listening sockets closed, whose descriptors the acceptors were
  // still using.
  for (std::thread& t : acceptors_) {
    if (t.joinable()) t.join();
  }
  requests_.closeAndJoin();
  listeners_.clear();
}

void LoopbackServer::acceptLoop(int fd) {
  AcceptBackoff backoff("sign-in page");
  for (;;) {
    if (!waitFd(fd, POLLIN, wake_.get(), Clock::time_point::max())) return;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: pause rather than spin.
      const Duration pause = backoff.failed(std::string("accept: ") + std::strerror(errno));
      pollfd p{wake_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())) > 0) {
        return;
      }
      continue;
    }
    backoff.succeeded();
    UniqueFd conn(c);
    // fetch_add returns the count before this connection, so at most kLoopbackMaxRequests are
    // served at once. Each way out gives its place back.
    if (active_.fetch_add(1) >= kLoopbackMaxRequests) {
      active_.fetch_sub(1);
      continue;  // closed unanswered
    }
    auto shared = std::make_shared<UniqueFd>(std::move(conn));
    if (!requests_.spawn([this, shared] {
          serve(std::move(*shared));
          active_.fetch_sub(1);
        })) {
      active_.fetch_sub(1);
    }
  }
}

void LoopbackServer::serve(UniqueFd conn) {
  const int fd = conn.get();
  const int wake = wake_.get();
  // This one deadline covers head and body together, so a slow sender cannot win more time by
  // trickling bytes.
  Clock::time_point deadline = Clock::now() + kLoopbackHeadTime;
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, kLoopbackMaxHead, wake, deadline)) return;
  }
  LoopbackHead h = parseLoopbackHead(std::string_view(buf).substr(0, end));
  // What was read past the blank line already belongs to the body; the 4 is the length of CR LF CR
  // LF.
  std::string body = buf.substr(end + 4);
  if (!h.refusal) {
    while (body.size() < h.bodyLength) {
      if (!readMore(fd, body, h.bodyLength, wake, deadline)) return;
    }
    addLoopbackBody(h, body);
  }
  const LoopbackRequest& req = h.req;
  const LoopbackReply reply = h.refusal ? *h.refusal : handler_(req, closing_);
  std::string out = strf("HTTP/1.1 %d %s\r\n", reply.status, reason(reply.status));
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += strf("Content-Length: %zu\r\n", reply.body.size());
  // The pages carry the outcome of a sign-in: never cached, and no address
  // (with its code or token) handed on to another site.
  out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD answer keeps the Content-Length of the full body but sends none of it.
  if (req.method != "HEAD") out += reply.body;
  // Writing gets a fresh time limit, so time spent in the handler does not count against it.
  sendAll(fd, out, wake, Clock::now() + kLoopbackHeadTime);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qlm
