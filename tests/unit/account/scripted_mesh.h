// A scripted mesh service for the session's edge cases: a real WebSocket
// and HTTP server on 127.0.0.1 (libsoup, on a GLib thread of its own)
// where the test itself reads every message a client sends and writes
// every message it gets, in any order. Plain HTTP requests to any other
// path get the answer the test set. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qlm::testing {

class ScriptedMesh {
 public:
  class Peer {
   public:
    virtual ~Peer() = default;
    virtual void send(const std::string& text) = 0;
    // The next message from the client; nothing when none came in time or
    // the connection ended.
    virtual std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
    virtual void close(int code = 1000) = 0;
  };

  ScriptedMesh();
  ~ScriptedMesh();
  ScriptedMesh(const ScriptedMesh&) = delete;
  ScriptedMesh& operator=(const ScriptedMesh&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The next WebSocket a client opened on /v1/connect, with the query it
  // used; null when none came in time.
  std::shared_ptr<Peer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                               std::string* query = nullptr);
  // The answer to every plain HTTP request.
  void setHttpAnswer(int status, std::string body);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm::testing
