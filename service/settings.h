// The service's settings: built-in defaults, then a JSON configuration file
// (--config FILE), then the command line, each overriding the one before.
// `quillmoor-service --listen 127.0.0.1:PORT --data DIR` alone runs the
// service with its database, outbox and log under DIR.
// Plain values; parse once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "service/mailer.h"

namespace qlm::svc {

// One OpenID Connect provider whose ID tokens the service accepts.
struct ProviderSettings {
  std::string id;                      // "google", "apple", "microsoft"
  std::vector<std::string> issuers;    // accepted "iss" values; "{tenantid}" matches the token's "tid"
  std::vector<std::string> audiences;  // the program's client IDs at this provider
  std::string jwksFile;                // the provider's JSON Web Key Set, read from a file
  std::string jwksUrl;                 // or fetched over HTTPS (and refreshed)
};

struct ServiceSettings {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  std::string dataDir;   // required
  std::string database;  // default <data>/service.db
  std::string outbox;    // default <data>/outbox
  std::string logFile;   // default <data>/service.log; "-" for standard error only
  std::string tlsCert;   // PEM chain; with tlsKey turns on TLS
  std::string tlsKey;
  // Plain HTTP on an address other than loopback (behind a TLS terminator).
  bool plainHttp = false;
  std::string mailFrom = "no-reply@quillmoor.invalid";
  SmtpSettings smtp;         // smtp.url "" means the outbox
  std::string authLabel;     // default kServiceAuthLabel
  std::string renewalLabel;  // default kRenewalLabel
  int threads = 2;           // network threads
  int workers = 4;           // worker threads
  // A mesh WebSocket silent for half this long is pinged, and one silent
  // for all of it is closed.
  std::chrono::milliseconds idleTime = std::chrono::seconds(75);
  std::vector<std::string> trustedProxies;
  std::vector<ProviderSettings> providers;
};

// The outcome of reading the command line: settings, or a request for
// help or the version (the caller prints and exits 0).
struct ParsedArgs {
  ServiceSettings settings;
  bool help = false;
  bool version = false;
  // Said on standard error before the service starts.
  std::vector<std::string> warnings;
};

Result<ParsedArgs> parseServiceArgs(int argc, char** argv);
// Reads a configuration file into `s` (keys as in the usage text).
Status loadSettingsFile(const std::string& path, ServiceSettings& s);
// Whether a connection URI carries a password (user:password@ or password=).
bool uriHasPassword(const std::string& uri);
// Fills defaults that depend on the data directory and checks the whole.
Status finishSettings(ServiceSettings& s);

extern const char kServiceUsage[];

}  // namespace qlm::svc
