// The service's store: accounts, their devices, pending e-mail codes,
// account tokens and token challenges. An interface, so that the embedded
// SQLite store can be replaced by a shared database when several service
// processes serve one population. Every method is one transaction.
//
// Secrets never reach the store in clear: codes and tokens are kept as
// digests, passwords as a salted hash of the program's verifier.
//
// Implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace qlm::svc {

struct AccountRecord {
  std::string id;
  std::string email;         // normalised address; "" when the account has none
  std::string passwordHash;  // "" while no password is set
  int64_t created = 0;       // ms since 1970
};

// One computer on one account. A device key may be on several accounts
// (an old registration that was never signed out), so the key of a device
// record is the pair (accountId, id).
struct DeviceRecord {
  std::string accountId;
  std::string id;   // device ID derived from pub
  std::string pub;  // public key, base64url without padding
  std::string dev;  // first 22 characters of the device nonce
  std::string name;
  std::string platform;
  int64_t created = 0;   // first joined this account, ms
  int64_t joined = 0;    // last joined, ms
  int64_t lastSeen = 0;  // last authenticated session, ms; 0 = never
};

struct CodeRecord {
  std::string email;
  std::string codeHash;
  int64_t created = 0;
  int64_t expires = 0;
  int attempts = 0;       // wrong and right attempts so far, from every client
  std::string requester;  // client key of the request that made it; "" = unknown
};

// One counted sign-in attempt with a code: the pending code of the address
// (its attempts include this one), and the tries of the client that made
// the attempt. A client's tries are counted per address whether or not a
// code is pending, so that the answers do not tell whether one is; they
// start again with every new code and lapse at their `until` time.
struct CodeTry {
  std::optional<CodeRecord> code;
  int clientTries = 0;     // this client's tries for the address, this one included
  bool requester = false;  // this client asked for the pending code
};

struct TokenRecord {
  std::string hash;  // hex SHA-256 of the token text
  std::string accountId;
  std::string deviceId;  // the device the token was issued to
  std::string pub;
  int64_t created = 0;
  int64_t expires = 0;
};

struct ChallengeRecord {
  std::string challenge;
  std::string dev;
  int64_t expires = 0;
};

// What a rate limiter asks of limits kept in a shared database.
enum class LimitOp {
  kAllow,       // count one event when within the limit; true when it was
  kWouldAllow,  // true when one more event would be within the limit
  kCount,       // count one event without checking
  kReset,       // forget the key's events
};

// Rate-limit events kept in the database, so that every service process
// sharing it counts the same events. A key's events are serialised.
class SharedLimits {
 public:
  virtual ~SharedLimits() = default;
  virtual Result<bool> limit(LimitOp op, const std::string& bucket, const std::string& key, int max, int64_t windowMs,
                             int64_t nowMs) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // The store's shared rate limits, or null when limits are kept in memory
  // (a store only one process uses).
  virtual SharedLimits* sharedLimits() { return nullptr; }

  // Accounts.
  virtual Result<std::optional<AccountRecord>> accountByEmail(const std::string& email) = 0;
  virtual Result<std::optional<AccountRecord>> accountById(const std::string& id) = 0;
  // The account of `candidate.email`, created from `candidate` when there
  // is none yet. An empty address always creates a new account.
  virtual Result<AccountRecord> ensureAccount(const AccountRecord& candidate) = 0;
  // The account linked to a provider's user, if any.
  virtual Result<std::optional<AccountRecord>> accountByIdentity(const std::string& provider,
                                                                 const std::string& subject) = 0;
  virtual Status linkIdentity(const std::string& provider, const std::string& subject,
                              const std::string& accountId) = 0;
  virtual Status setPasswordHash(const std::string& accountId, const std::string& hash) = 0;
  // Deletes the account with its devices and tokens; false when absent.
  virtual Result<bool> deleteAccount(const std::string& accountId) = 0;

  // E-mail codes, at most one per address.
  // Replaces any earlier code and forgets every client's tries for the
  // address; `c.requester` starts with no tries and is marked as requester.
  virtual Status putCode(const CodeRecord& c) = 0;
  // Counts one attempt by `client` (a client key) for `email`, both on the
  // pending code and on the client's tries. Tries that lapsed before
  // `nowMs` start again from one, then lapse at `triesUntil`.
  virtual Result<CodeTry> countCodeAttempt(const std::string& email, const std::string& client, int64_t nowMs,
                                           int64_t triesUntil) = 0;
  // Removes the code if it is still `codeHash`, with the tries for the
  // address; true when this call removed it.
  virtual Result<bool> takeCode(const std::string& email, const std::string& codeHash) = 0;

  // Account tokens.
  virtual Status putToken(const TokenRecord& t) = 0;
  virtual Result<std::optional<TokenRecord>> tokenByHash(const std::string& hash) = 0;

  // Token challenges, used once.
  virtual Status putChallenge(const ChallengeRecord& c) = 0;
  virtual Result<std::optional<ChallengeRecord>> takeChallenge(const std::string& challenge) = 0;

  // Devices.
  virtual Result<std::vector<DeviceRecord>> devices(const std::string& accountId) = 0;
  virtual Result<std::optional<DeviceRecord>> device(const std::string& accountId, const std::string& deviceId) = 0;
  virtual Result<std::vector<DeviceRecord>> devicesByDev(const std::string& dev) = 0;
  // Adds the device or, when it is on the account already, updates its key
  // fields, name, platform and joined time (created and lastSeen are kept).
  virtual Status putDevice(const DeviceRecord& d) = 0;
  // Removes the device and its tokens; false when it was not on the account.
  virtual Result<bool> removeDevice(const std::string& accountId, const std::string& deviceId) = 0;
  virtual Result<bool> renameDevice(const std::string& accountId, const std::string& deviceId,
                                    const std::string& name) = 0;
  virtual Result<bool> touchDevice(const std::string& accountId, const std::string& deviceId, int64_t lastSeen) = 0;

  // Drops codes, code tries, tokens and challenges that expired before
  // `nowMs`, and shared rate-limit events older than a day.
  virtual Status pruneExpired(int64_t nowMs) = 0;
};

// Opens (creating when missing) the SQLite database at `path`, mode 0600.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);
// Connects to the PostgreSQL server of a libpq connection URI with up to
// `connections` connections, creating or updating the schema.
Result<std::unique_ptr<Store>> openPgStore(const std::string& uri, int connections);
// Whether `database` is a PostgreSQL connection URI (postgresql:// or
// postgres://) rather than a SQLite file.
bool isPostgresUri(const std::string& database);
// PostgreSQL for a connection URI, else the SQLite file.
Result<std::unique_ptr<Store>> openStore(const std::string& database, int connections);

}  // namespace qlm::svc
