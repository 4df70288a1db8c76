// The control socket of a running `qlm run`: a Unix stream socket named
// "qlm.sock" in the data directory, mode 0600 inside the private data
// directory, so only the owner reaches it. A client writes one command
// line and reads the answer until the server closes the connection.
//
// Commands: "snapshot" (the current snapshot as indented JSON) and
// "account" followed by a JSON object (an account command, see
// account_commands.h), answered "ok: " or "error: " and a sentence.
// Anything else is answered with "error: unknown command".
//
// The server runs one thread, owned by ControlServer and joined by stop()
// or the destructor; requests are served one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

inline constexpr const char* kControlSocketName = "qlm.sock";

class ControlServer {
 public:
  // Answers one command line (without its line end).
  using Handler = std::function<std::string(const std::string& command)>;
  // Listens on DIR/qlm.sock. A socket file left by a process that ended is
  // replaced; one that a running process still serves is an error.
  static Result<std::unique_ptr<ControlServer>> start(const std::string& dataDir, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops serving and removes the socket file. Idempotent.
  void stop();

 private:
  ControlServer(int fd, std::string path, Handler handler);
  void serve();
  void answer(int conn);

  const int fd_;
  const int wake_;
  const std::string path_;
  const Handler handler_;
  std::thread thread_;
  bool stopped_ = false;
};

// Sends `command` to the process serving DIR/qlm.sock and gives its answer;
// an error of kind kErrNotExist when no process serves that directory.
Result<std::string> controlRequest(const std::string& dataDir, const std::string& command,
                                   Duration timeout = std::chrono::seconds(30));

}  // namespace qlm
