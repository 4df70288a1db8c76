// The HTTP client of the account client: one shared libsoup session for
// every call to the account service and the mesh service's join call.
// Server certificates are checked against the system's trust store (or the
// authorities of QLM_CA_FILE, a development setting); there is no way to
// accept an unchecked certificate.
//
// Created on the thread that opens the core; send() may then be called
// from any number of threads at once. Each call blocks its caller.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

// The limits of one call: a deadline and a signal that cancels it early
// (the core stopping). Either may be absent.
struct CallContext {
  Clock::time_point deadline = Clock::time_point::max();
  StopSignal* stop = nullptr;
  // A context ending `d` from now, also cancelled by `stop`.
  static CallContext within(Duration d, StopSignal* stop = nullptr) { return CallContext{deadlineIn(d), stop}; }
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::optional<std::string> body;  // sent with `contentType`
  std::string contentType = "application/json";
  std::string bearer;  // "Authorization: Bearer ..." when not empty
  std::string accept;  // "Accept" when not empty
};

struct HttpAnswer {
  int status = 0;
  std::string statusLine;  // "502 Bad Gateway"
  std::string body;        // at most the limit given to send()
};

inline const ErrorKind kErrCancelled{"cancelled"};
// This computer cannot make checked TLS connections at all (no TLS backend,
// or unreadable QLM_CA_FILE): a set-up problem, not a connection problem.
inline const ErrorKind kErrTlsSetup{"secure connections are not available"};

// Whether GLib has a TLS backend. Without glib-networking, https and wss
// cannot work; the error says so in a sentence for the user.
Status tlsAvailable();

class HttpClient {
 public:
  static std::unique_ptr<HttpClient> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and reads at most `maxBody` bytes of the answer. An error
  // means no answer arrived (refused, unreachable, certificate not
  // trusted, deadline passed or cancelled); its text is the transport's.
  Result<HttpAnswer> send(const HttpRequest& req, const CallContext& ctx, size_t maxBody);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm
