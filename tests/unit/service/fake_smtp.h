// Loopback servers for the service's mail tests: a one-connection TCP server
// on 127.0.0.1 that runs a script, an SMTP conversation player the script
// can use, and FakeSmtp, a well-behaved SMTP server built from the two.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace qlm::testing {

// A one-connection server on 127.0.0.1 running `script(fd)` in its thread,
// recording nothing itself: the script keeps what it needs.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> script) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      close(c);
    });
  }
  ~LoopbackServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    join();
  }
  uint16_t port() const { return port_; }
  // Waits until the session's script has ended.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

inline void say(int c, const std::string& s) { (void)!write(c, s.data(), s.size()); }

// Reads lines until the peer closes or says QUIT; `answer(line)` gives the
// reply ("" for none). A message's lines after DATA are kept, not answered,
// until the lone "." (then "250 queued").
inline void playSmtp(int c, std::string& received, bool& inData,
                     const std::function<std::string(const std::string&)>& answer) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = read(c, tmp, sizeof tmp);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    received.append(tmp, static_cast<size_t>(n));
    size_t eol;
    while ((eol = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      if (inData) {
        if (line == ".") {
          inData = false;
          say(c, "250 queued\r\n");
        }
        continue;
      }
      if (line.rfind("DATA", 0) == 0) inData = true;
      std::string a = answer(line);
      if (!a.empty()) say(c, a);
      if (line == "QUIT") return;
    }
  }
}

// A well-behaved SMTP server for one session. With `refuseRcpt` it refuses
// the recipient.
class FakeSmtp {
 public:
  explicit FakeSmtp(bool refuseRcpt)
      : server_([this, refuseRcpt](int c) {
          say(c, "220 fake ESMTP\r\n");
          bool inData = false;
          playSmtp(c, in_, inData, [refuseRcpt](const std::string& line) -> std::string {
            const std::string verb = line.substr(0, 4);
            if (verb == "EHLO" || verb == "HELO") return "250 fake\r\n";
            if (verb == "RCPT") return refuseRcpt ? "550 no such user\r\n" : "250 ok\r\n";
            if (verb == "DATA") return "354 go on\r\n";
            if (verb == "QUIT") return "221 bye\r\n";
            return "250 ok\r\n";
          });
        }) {}
  uint16_t port() const { return server_.port(); }
  // Everything the client sent, once the session has ended.
  std::string received() {
    server_.join();
    return in_;
  }

 private:
  std::string in_;  // before server_: its thread writes here
  LoopbackServer server_;
};

}  // namespace qlm::testing
