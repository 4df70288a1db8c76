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
// The server runs an accept thread and one thread per client, all owned by
// ControlServer and joined by stop() or the destructor. Up to 16 clients
// are served at once, each with 5 s to send its command; a 17th makes room
// by closing the oldest client that has not sent its command yet, and when
// every client's command is being answered it is refused with "error: too
// many control connections at once; try again". An accept that fails (no
// descriptor left) is retried after a pause of 100 ms doubling to 1 s.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"

namespace qlm {

inline constexpr const char* kControlSocketName = "qlm.sock";
inline constexpr size_t kMaxControlClients = 16;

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
  struct Client {
    uint64_t id;
    std::shared_ptr<FdStream> conn;
    bool busy = false;     // its command was read: never closed to make room
    bool dropped = false;  // closed to make room; its thread is ending
  };

  ControlServer(int fd, std::string path, Handler handler);
  void serve();
  // Records a new client, making room if needed; false when it is refused.
  bool admit(const std::shared_ptr<FdStream>& conn, uint64_t& id) EXCLUDES(mu_);
  void answer(uint64_t id, FdStream& s);
  // Marks the client's command as being answered; false when it was closed.
  bool markBusy(uint64_t id) EXCLUDES(mu_);
  void release(uint64_t id) EXCLUDES(mu_);

  const int fd_;
  const int wake_;
  const std::string path_;
  const Handler handler_;
  std::thread thread_;
  bool stopped_ = false;

  Mutex mu_;  // the client table; never held during I/O or a command
  CondVar freed_;
  std::list<Client> clients_ GUARDED_BY(mu_);  // oldest first
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  // An episode of closed or refused clients is under way.
  bool crowded_ GUARDED_BY(mu_) = false;
  ThreadGroup threads_;  // one per client
};

// Sends `command` to the process serving DIR/qlm.sock and gives its answer;
// an error of kind kErrNotExist when no process serves that directory.
Result<std::string> controlRequest(const std::string& dataDir, const std::string& command,
                                   Duration timeout = std::chrono::seconds(30));

}  // namespace qlm
