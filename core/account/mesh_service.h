// Service: the authenticated WebSocket session of this computer with the
// mesh service. It learns the account's device list (handed to the
// host), passes hole-punching signals to and from other devices, makes
// request/reply calls (remove a device, rename this one, delete the
// account, hand over an account token) and learns when this device was
// removed from the account. While a session is authenticated the Service
// is the host's Hub. It reaches the program only through MeshHost.
//
// One Service per start of the session; it reconnects forever with a
// growing delay until Close or a removal, and is then replaced as a whole.
//
// Threads: the session thread (owned by a ServiceThreads group, which the
// account session closes and joins when it stops) runs the WebSocket loop; the keep-alive is
// a timer on that loop. Send, Request, Connected, generation and Close are
// safe from any thread. mu_ is never held while writing or waiting, and
// never while calling the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/account/hub.h"
#include "core/account/mesh_host.h"
#include "core/account/service_threads.h"
#include "core/proto/svc_msg.h"
#include "core/account/ws_client.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/proto/svc_msg.h"

namespace qlm {

// Ends the session for good: this device is no longer on the account.
inline const ErrorKind kErrRemoved{"this device was removed from the account"};
inline const ErrorKind kErrNotConnected{"not connected to the service"};

// The wait before the next connection attempt: 1 s, doubling after every
// wait while below 120 s (1, 2, 4 ... 64, 128, 128 s); back to 1 s after a
// session that lasted more than 60 s.
class Backoff {
 public:
  Duration next(Duration lasted);

 private:
  Duration delay_ = std::chrono::seconds(1);
};

class Service : public Hub, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;

  // Ends the session thread and closes the connection (status 1000).
  // Does not wait.
  void close() override;
  // Writes {"t":"signal","to":to,"data":data} within 10 s while connected;
  // "not connected to the service" otherwise. `data` is one JSON value.
  Status send(const std::string& to, std::string_view data) override;
  // Whether a session is authenticated now, and the error with which the
  // last one ended.
  std::pair<bool, std::string> connected() EXCLUDES(mu_);
  // Sends `m` with a fresh "rid" and waits until `deadline` for its reply.
  // A reply with "ok" false gives its "err" as the error. Not from the
  // session thread (a signal handler): the reply is read there.
  Result<SvcMsg> request(Clock::time_point deadline, SvcMsg m) EXCLUDES(mu_);
  // How many sessions have been authenticated so far.
  int64_t generation() EXCLUDES(mu_);
  // Waits until the session thread has ended; false after `timeout`.
  bool waitDone(Duration timeout) { return done_.wait(timeout); }

 private:
  friend std::shared_ptr<Service> startService(MeshHost& host, ServiceThreads& threads, const std::string& base);
  Service(MeshHost& host, std::string base, std::string account);

  void run();
  Status session();
  Status converse(WsConn& ws, const std::shared_ptr<WsConn>& shared);
  Result<SvcMsg> readMsg(WsConn& ws, Clock::time_point deadline);
  void dispatch(const SvcMsg& m);

  MeshHost& host_;
  const std::string base_;
  const std::string account_;
  WsLoop loop_;
  StopSignal done_;
  std::atomic<int64_t> rid_{0};

  Mutex mu_;
  std::shared_ptr<WsConn> ws_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::string lastErr_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<OneSlot<SvcMsg>>> waiters_ GUARDED_BY(mu_);
  int64_t gen_ GUARDED_BY(mu_) = 0;
};

// Creates a Service for the mesh service URL `base` ("" for the default),
// with the host's account ID, starts its session thread on `threads` and
// returns at once. `host` must outlive the thread (`threads` joins it).
std::shared_ptr<Service> startService(MeshHost& host, ServiceThreads& threads, const std::string& base);

}  // namespace qlm
