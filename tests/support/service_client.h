// A small blocking HTTP and WebSocket client for tests and benchmarks of
// quillmoor-service, over plain TCP or TLS. Every call has a time-out so a
// broken service fails a test instead of hanging it. One object per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qlm::testing {

struct HttpResult {
  int status = 0;  // 0 when no answer arrived
  std::string body;
  std::string location;  // Location header, if any
  std::string cacheControl;
  std::string error;  // why no answer arrived
};

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  std::string caFile;       // PEM file the server certificate must chain to (TLS)
  std::string bindAddress;  // local address to connect from ("" for any), e.g. 127.0.0.2
  // Sent as X-Forwarded-For with every HTTP request when set: the client
  // address a service that trusts this connection's address as a proxy counts.
  std::string forwardedFor;
};

// One request on a fresh connection. JSON bodies go with their content type,
// as the program sends them; tests pass another (or "" for none) to see it refused.
HttpResult httpCall(const Endpoint& ep, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& bearer = "",
                    const std::string& contentType = "application/json");

class WsClient {
 public:
  ~WsClient();
  // Opens a WebSocket to `target`. On failure gives null and, when the
  // server refused the upgrade, its HTTP status in `status`.
  static std::unique_ptr<WsClient> open(const Endpoint& ep, const std::string& target, int* status = nullptr,
                                        std::string* error = nullptr);
  bool send(const std::string& text);
  // The next text message; nothing when the connection ended or `timeout`
  // passed (closed() tells which).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The connection ended (the peer closed it or it failed).
  bool closed() const;
  // The close code the service sent, if it closed the connection.
  int closeCode() const;
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm::testing
