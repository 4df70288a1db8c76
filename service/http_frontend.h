// The network front of the service: one listening socket, HTTP/1.1
// connections, the mesh WebSocket connections, and TLS with a configured
// certificate (or plain HTTP for development and tests on loopback). It
// moves bytes only; requests go to the Api on worker threads, WebSocket
// messages to the connection's MeshSession.
//
// Limits: a request's header and body must arrive within 30 s, bodies are
// at most 64 KiB, a WebSocket must authenticate within 20 s, incoming
// messages are at most 1 MiB, and a connection whose unsent messages pass
// 8 MiB is closed. An idle WebSocket is pinged and closed when it stays
// silent (FrontendOptions::idleTime).
//
// Threads: `threads` network threads run every connection on its own
// strand. start() returns once listening; stop() closes the listener,
// stops the network threads and joins them. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "service/api.h"
#include "service/mesh.h"
#include "service/worker_pool.h"

namespace qlm::svc {

struct FrontendOptions {
  std::string host = "127.0.0.1";  // address to listen on
  uint16_t port = 0;               // 0: the system chooses
  std::string tlsCert;             // PEM certificate chain; "" for plain HTTP
  std::string tlsKey;              // PEM private key
  int threads = 2;
  // A mesh WebSocket that sends nothing (no message, no control frame) for
  // half this long is pinged, and one silent for all of it is closed.
  std::chrono::milliseconds idleTime = std::chrono::seconds(75);
  // Peers whose X-Forwarded-For header names the real client (a TLS
  // terminator in front of the service). Empty: the header is ignored.
  std::vector<std::string> trustedProxies;
};

class HttpFrontend {
 public:
  virtual ~HttpFrontend() = default;
  static Result<std::unique_ptr<HttpFrontend>> start(const FrontendOptions& opt, Api& api, Mesh& mesh,
                                                     WorkerPool& workers);
  // The port actually listened on.
  virtual uint16_t port() const = 0;
  virtual void stop() = 0;
};

}  // namespace qlm::svc
