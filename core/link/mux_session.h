// A multiplexer session over one connection (normally a TLS session): any
// number of independent byte streams in both directions, with flow control,
// keep-alive pings and the open and close time-outs of MuxState.
//
// Threads: a receiving thread reads frames; a control thread sends control
// frames (acknowledgements, window updates, pings, go away) and runs the
// time-outs. Stream writers send their own data frames; every write to the
// connection holds the session's write lock, and the control frames queued
// before a data frame always go out first. Streams (MuxStream) follow the
// Stream contract; the session's operations are safe from any thread. The
// destructor closes the session and joins its threads.
#pragma once

#include <memory>
#include <thread>

#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/link/mux_state.h"

namespace qlm {

struct MuxCore;

class MuxSession {
 public:
  // Starts a session over `conn` (the TLS client is the multiplexer's
  // client). The session owns the connection from now on. Fails, with the
  // connection closed, when its threads cannot be started.
  static Result<std::unique_ptr<MuxSession>> start(std::shared_ptr<Stream> conn, MuxRole role, MuxConfig cfg = {});
  ~MuxSession();
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // Opens a stream to the peer. Waits while the peer has not acknowledged
  // as many streams as the backlog allows, up to `wait`.
  Result<std::unique_ptr<Stream>> open(Duration wait = kForever);
  // The next stream the peer opens; fails once the session has ended.
  Result<std::unique_ptr<Stream>> accept();
  // Sends a ping and waits for its answer, up to `timeout`.
  Status ping(Duration timeout);
  // Ends the session: go away 0, then the connection is closed. Never
  // blocks; harmless when already ended.
  void close();
  // Fires once the session has ended for any reason.
  StopSignal& done();
  // Why the session ended; none while it runs or after a normal end.
  std::optional<Error> error() const;

 private:
  MuxSession() = default;
  std::shared_ptr<MuxCore> core_;
  std::thread reader_;
  std::thread control_;
};

}  // namespace qlm
