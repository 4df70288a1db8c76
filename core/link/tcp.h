// TCP connections for links: dialling with a connect time-out, and a
// listener whose accept can be ended from another thread. Connections have
// TCP_NODELAY set (the multiplexer writes small control frames).
#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/base/stream.h"

namespace qlm {

// Connects to "host:port" within `timeout`, trying each address the host
// resolves to.
Result<std::unique_ptr<FdStream>> dialTCPConn(const std::string& addr, Duration timeout);

class TcpListener {
 public:
  // Listens on `host` ("" = every address) and `port` (0 = any free port).
  static Result<std::unique_ptr<TcpListener>> listen(const std::string& host, int port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  // The next connection; kErrClosed once close() was called.
  Result<std::unique_ptr<FdStream>> accept();
  // Ends a waiting accept and every later one. Safe from any thread.
  void close();
  int port() const { return port_; }

 private:
  TcpListener(int fd, int port);
  const int fd_;
  const int wake_;
  const int port_;
};

}  // namespace qlm
