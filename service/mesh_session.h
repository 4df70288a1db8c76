// One device's WebSocket session with the mesh service, without the
// transport: the network front feeds it text messages and tells it when
// the connection ends; it answers through a PeerLink.
//
// States and transitions:
//
//   Challenged --auth--> Verifying --good signature--> Ready --end--> Closed
//        |                   |--bad signature: "denied"--> Closed
//        |--anything else: "denied"--> Closed
//   any state --connection ends / device removed--> Closed
//
//   start()      sends {"t":"challenge","nonce":...}; state Challenged.
//   onText()     in Challenged: "auth" moves to Verifying and hands the
//                check to a worker (Mesh::verifyAuth), which attaches the
//                session and sends "ready" (state Ready). In Ready: "ping"
//                is answered "pong", signals are passed on at once, and
//                requests go to a worker and are answered with their rid.
//   onClosed()   detaches from the mesh; nothing is sent afterwards.
//
// Threads: start, onText and onClosed run on the connection's own strand,
// one at a time; workers and other sessions call send/kick from any
// thread. The state is guarded by mu_, which is taken after Mesh::mu_.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/base/mutex.h"
#include "service/store.h"

namespace qlm::svc {

class Mesh;

// What the mesh needs of one WebSocket connection. Implemented by the
// network front. Safe from any thread.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one text message and never blocks. False when the connection is
  // closing, or when its send queue is over its limit (a peer that does not
  // read), in which case the connection is closed.
  virtual bool sendText(std::string text) = 0;
  // Closes the connection (status 1000) once the queued messages are sent.
  virtual void closeAfterFlush() = 0;
};

class MeshSession : public std::enable_shared_from_this<MeshSession> {
 public:
  enum class State { Challenged, Verifying, Ready, Closed };

  MeshSession(Mesh& mesh, DeviceRecord device, std::string clientIp, std::weak_ptr<PeerLink> link);

  void start() EXCLUDES(mu_);
  void onText(std::string text) EXCLUDES(mu_);
  void onClosed() EXCLUDES(mu_);

  bool authenticated() const EXCLUDES(mu_);
  State state() const EXCLUDES(mu_);

  const std::string& accountId() const { return device_.accountId; }
  const std::string& deviceId() const { return device_.id; }
  const std::string& clientIp() const { return clientIp_; }
  const std::string& nonce() const { return nonce_; }

  // Queues a message unless the session is closed.
  bool send(std::string text);
  // Ends the session: optionally one last message, then close.
  void endWith(const std::string& lastMessage) EXCLUDES(mu_);

  // Used by Mesh while it holds its own lock.
  bool markReady() EXCLUDES(mu_);

  // Requests being worked on; limited per session.
  std::atomic<int> pendingRequests{0};

 private:
  void handleReady(const std::string& text);

  Mesh& mesh_;
  const DeviceRecord device_;
  const std::string clientIp_;
  const std::string nonce_;
  const std::weak_ptr<PeerLink> link_;
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::Challenged;
};

}  // namespace qlm::svc
