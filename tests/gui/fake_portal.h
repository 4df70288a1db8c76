// A stand-in for the desktop portal's Background interface on the session
// bus of the test (never the user's): it owns the portal's bus name on a
// connection of its own, records every request and answers it as the test
// chose, from a thread and main context of its own. It can also forge an
// answer from a second connection, as another client of the bus could.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/mutex.h"

namespace qlm::ui::testing {

class FakePortal {
 public:
  enum class Answer {
    granted,            // code 0, the login state asked for
    refused,            // code 1 (the user said no)
    otherState,         // code 0, but the other login state
    shortAnswer,        // only the code
    malformed,          // a text where the code belongs
    forgedThenRefused,  // another client "grants" first; then the portal refuses
    none,               // never answers
    held,               // answered later by answerHeld
  };
  struct Request {
    std::string caller;  // the unique bus name that asked
    std::string parent;
    std::string token;
    std::string reason;
    std::optional<bool> autostart;
    std::vector<std::string> commandLine;
    std::string path;  // the request object's path given back
  };

  explicit FakePortal(Answer answer);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Empty when the fake serves; else why it could not start.
  const std::string& failure() const { return failure_; }
  void setAnswer(Answer answer);
  std::vector<Request> requests() const;
  // Answers the requests held back so far with `code` and, when given, the
  // login state granted.
  void answerHeld(uint32_t code, std::optional<bool> autostart);

 private:
  void onCall(GDBusMethodInvocation* inv, GVariant* params);
  void respond(GDBusConnection* from, const char* destination, const std::string& path, GVariant* params);

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* other_ = nullptr;  // another client of the bus
  guint object_ = 0;
  std::thread thread_;
  std::string failure_;
  mutable Mutex mu_;
  Answer answer_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<std::string> held_ GUARDED_BY(mu_);
};

}  // namespace qlm::ui::testing
