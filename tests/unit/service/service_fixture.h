// Test fixtures for quillmoor-service: devices with their own keys, a real
// service on 127.0.0.1 (in-process with a movable clock, or as a separate
// process), and the steps of the program's sign-in: a code read from the
// outbox, the join call, and an authenticated mesh session.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/crypto.h"
#include "service/clock.h"
#include "service/server.h"
#include "tests/support/service_client.h"
#include "tests/support/temp_dir.h"

namespace qlm::testing {

// One computer: an Ed25519 key and the values derived from it.
struct TestDevice {
  Ed25519Priv priv{};
  Ed25519Pub pub{};
  std::string id;       // device ID
  std::string pubText;  // base64url public key
  std::string dev;      // first 22 characters of the device nonce
  static TestDevice make();
  // base64url signature of `text`.
  std::string sign(const std::string& text) const;
};

// The newest code mailed to `email` in `outbox`, or "".
std::string readCodeFromOutbox(const std::string& outbox, const std::string& email);

// A JSON object text from key/value pairs of texts.
std::string jsonOf(std::initializer_list<std::pair<std::string, std::string>> kv);
// The text member `key` of a JSON object text, or "".
std::string jsonText(const std::string& json, const std::string& key);

// Talks to one running service.
class ServiceDriver {
 public:
  explicit ServiceDriver(Endpoint ep, std::string outbox) : ep_(std::move(ep)), outbox_(std::move(outbox)) {}
  const Endpoint& endpoint() const { return ep_; }
  const std::string& outbox() const { return outbox_; }

  HttpResult post(const std::string& path, const std::string& body) const;
  // Asks for a code and reads it from the outbox.
  std::string mailCode(const std::string& email) const;
  // POST /v1/app/email/signin with a code (and optionally a new verifier), or
  // with a verifier only when `code` is "".
  HttpResult emailSignIn(const TestDevice& d, const std::string& email, const std::string& code,
                         const std::string& verifier = "", const std::string& newVerifier = "") const;
  // A token through the code flow (fails the test when it does not work).
  std::string signIn(const TestDevice& d, const std::string& email) const;
  HttpResult join(const TestDevice& d, const std::string& token, const std::string& name) const;
  // Signs in by code and joins; gives the account ID.
  std::string signInAndJoin(const TestDevice& d, const std::string& email, const std::string& name) const;
  std::string connectTarget(const std::string& account, const std::string& device) const;
  // Opens and authenticates a mesh session; `ready` receives the "ready"
  // message. Null (and a test failure) when that does not work.
  std::unique_ptr<WsClient> connect(const TestDevice& d, const std::string& account,
                                    std::string* ready = nullptr) const;
  // The first message of `ws` whose "t" is `type`, skipping others.
  static std::optional<std::string> readType(WsClient& ws, const std::string& type);

 private:
  Endpoint ep_;
  std::string outbox_;
};

// The real service object on 127.0.0.1:0 with a temporary data directory
// and a clock the test moves.
class InProcessService {
 public:
  // Changes settings before the service starts.
  using Tweak = std::function<void(svc::ServiceSettings&)>;
  explicit InProcessService(const svc::AccountLimits& limits = {}, const Tweak& tweak = {});
  ~InProcessService();
  svc::ManualClock clock;
  TempDir dir;
  std::unique_ptr<svc::Server> server;
  std::unique_ptr<ServiceDriver> driver;
};

// The quillmoor-service program started with --listen 127.0.0.1:0; the port
// is read from its first line of output.
class ServiceProcess {
 public:
  // Extra arguments follow --listen and --data.
  explicit ServiceProcess(const std::string& dataDir, std::vector<std::string> extra = {});
  ~ServiceProcess();
  bool running() const { return pid_ > 0 && port_ > 0; }
  uint16_t port() const { return port_; }
  const std::string& firstLine() const { return line_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and gives the exit status (-1 if it did not exit normally).
  int terminate();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string line_;
};

// The built service program.
std::string servicePath();

}  // namespace qlm::testing
