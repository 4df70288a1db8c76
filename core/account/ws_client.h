// The WebSocket client of the mesh service session.
//
// A WsLoop is the GLib main context of one session thread: only that
// thread runs it (between enter and leave), and every connection it opens
// lives on that thread. Reads, dials and waits are written as blocking
// calls that run the context until their event arrives. Other threads
// reach the loop only through cancel() and WsConn::write(), which hand
// their work to the loop thread and never touch libsoup themselves; that
// also keeps every written message whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

class WsConn;

// Incoming messages are limited to this many bytes; a longer one ends the
// connection.
inline constexpr size_t kWsMaxMessage = 1 << 20;

class WsLoop {
 public:
  WsLoop();
  ~WsLoop();
  WsLoop(const WsLoop&) = delete;
  WsLoop& operator=(const WsLoop&) = delete;

  // Loop thread, once at its start: makes the context the thread's own
  // and creates the HTTP session (certificates checked as the HTTP client
  // does).
  Status enter();
  // Loop thread, once at its end: frees the session and the context's
  // claim on the thread.
  void leave();

  // Any thread: the current wait of the loop thread, and every later one,
  // ends with kErrCancelled.
  void cancel();
  bool cancelled() const;

  // Loop thread: opens a WebSocket to `url` (ws or wss) within `timeout`.
  // When the server answered the upgrade with an HTTP status instead,
  // `httpStatus` receives it (else 0).
  Result<std::shared_ptr<WsConn>> dial(const std::string& url, Duration timeout, int* httpStatus);
  // Loop thread: waits `d`; false when cancelled first.
  bool sleep(Duration d);

  // Loop thread: runs `fn` on the loop thread every `interval` until the
  // returned handle is destroyed (on the loop thread).
  class Ticker {
   public:
    virtual ~Ticker() = default;
  };
  std::unique_ptr<Ticker> every(Duration interval, std::function<void()> fn);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsConn {
 public:
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Loop thread: the next incoming message; an error when the connection
  // ended (with the reason), at `deadline` (kErrTimeout) or on cancel.
  Result<std::string> read(Clock::time_point deadline);
  // Loop thread: sends one text message now.
  Status sendNow(std::string_view text);
  // Any thread: hands one text message to the loop thread and waits at
  // most `timeout` until it is sent (on the loop thread it is sent at
  // once). kErrClosed once the connection is closed.
  Status write(std::string text, Duration timeout);
  // Loop thread: closes with status `code` (when still open), waits
  // briefly for the close handshake, and refuses further writes.
  void close(int code);

  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qlm
