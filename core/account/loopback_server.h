// LoopbackServer: the small HTTP/1.1 server of a browser sign-in, on the
// loopback interface only: 127.0.0.1 on a port the system picks, and [::1]
// on the same port when asked. It serves nothing but what its handler
// answers, one request per connection.
//
// Outside input is bounded: 10 s to read a request's head (16 KiB at most)
// and a form body (64 KiB at most), 10 s to write the answer, at most 16
// requests at once (a further connection is closed unanswered). Request
// targets are never logged: they carry codes, tokens and state.
//
// Threads: one accept thread per listener and one per request, all joined
// by close() (also run by the destructor), which ends requests under way.
// The handler runs on a request thread; close() must not be called from
// the handler.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"

namespace qlm {

struct LoopbackRequest {
  std::string method;
  std::string path;  // the target before "?", as sent
  // The query's parameters, and for a form POST the body's, which win. The
  // first value of a repeated key counts.
  std::map<std::string, std::string> params;
};

struct LoopbackReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// A request head as the server reads it: the bytes before the blank line.
struct LoopbackHead {
  LoopbackRequest req;
  std::optional<LoopbackReply> refusal;  // answered at once, without the handler
  size_t bodyLength = 0;                 // a POST's body, read before the handler runs
  bool formBody = false;                 // that body is a form whose parameters join `req.params`
};
LoopbackHead parseLoopbackHead(std::string_view head);
// Adds the parameters of a form body (its first `bodyLength` bytes) to the
// request; they win over the query's.
void addLoopbackBody(LoopbackHead& h, std::string_view body);

inline constexpr Duration kLoopbackHeadTime = 10s;
inline constexpr size_t kLoopbackMaxHead = 16 * 1024;
inline constexpr size_t kLoopbackMaxBody = 64 * 1024;
inline constexpr int kLoopbackMaxRequests = 16;

class LoopbackServer {
 public:
  // `closing` fires when the server closes, so a handler can end its wait.
  using Handler = std::function<LoopbackReply(const LoopbackRequest&, StopSignal& closing)>;

  // Listens on 127.0.0.1, and on [::1] with the same port when `alsoV6`
  // (if that fails, on 127.0.0.1 only). The first listener's error is the
  // result.
  static Result<std::unique_ptr<LoopbackServer>> listen(bool alsoV6, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool listensV6() const { return listeners_.size() > 1; }
  // Stops accepting, ends the requests under way and joins every thread.
  // A second call does nothing.
  void close();

 private:
  explicit LoopbackServer(Handler h);
  void acceptLoop(int fd);
  void serve(UniqueFd conn);

  const Handler handler_;
  int port_ = 0;
  std::vector<UniqueFd> listeners_;
  UniqueFd wake_;  // an eventfd, readable once close() ran
  StopSignal closing_;
  std::atomic<int> active_{0};
  std::vector<std::thread> acceptors_;
  ThreadGroup requests_;
  Mutex closeMu_;
  std::atomic<bool> closed_{false};
};

// Standard form encoding (application/x-www-form-urlencoded) of `params`
// in the order given: space as "+", every byte but A-Z a-z 0-9 - _ . ~ as
// %XX.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params);
// The parameters of a query or form body; a pair with a malformed escape
// is skipped; the first value of a key counts.
std::map<std::string, std::string> parseForm(std::string_view text);

}  // namespace qlm
