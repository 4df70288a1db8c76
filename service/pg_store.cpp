// The PostgreSQL store, shared by every service process of one population:
// a small pool of connections, every value bound as a parameter, one
// transaction per method. The schema is created and updated by the service
// itself under an advisory lock, so that processes starting together do
// not race. Rate-limit events live here too (SharedLimits), as do the
// tables of the mesh bus (pg_bus.cpp), whose schema this store owns.
#include <utility>

#include "core/base/text.h"
#include "service/pg.h"
#include "service/store.h"
#include "service/store_schema.h"

namespace qlm::svc {
namespace {

// migrate() compares this with the number stored in the database and skips both table scripts when
// they are equal. A table change therefore reaches an existing database only if this is raised as
// well. IF NOT EXISTS also leaves a table that is already there as it is, so a new column in
// kSharedTables needs its own ALTER statement.
constexpr int kSchemaVersion = 1;
// The advisory lock key that serialises schema changes ("qlm-schema").
constexpr const char* kSchemaLock = "7164352";

// What only processes sharing one database need: rate-limit events and the
// mesh bus (pg_bus.cpp).
constexpr const char* kSharedTables = R"sql(
CREATE TABLE IF NOT EXISTS rate_events(
  bucket TEXT NOT NULL,
  key TEXT NOT NULL,
  at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS rate_events_key ON rate_events(bucket, key, at);
CREATE TABLE IF NOT EXISTS instances(
  id TEXT PRIMARY KEY,
  expires TIMESTAMPTZ NOT NULL);
CREATE TABLE IF NOT EXISTS presence(
  account TEXT NOT NULL,
  device TEXT NOT NULL,
  instance TEXT NOT NULL,
  session TEXT NOT NULL,
  ip TEXT NOT NULL,
  PRIMARY KEY(account, device));
CREATE INDEX IF NOT EXISTS presence_instance ON presence(instance);
CREATE TABLE IF NOT EXISTS bus_payloads(
  id BIGSERIAL PRIMARY KEY,
  body TEXT NOT NULL,
  created TIMESTAMPTZ NOT NULL DEFAULT now());
)sql";

// readDevice takes these columns by position, so the order here and the indexes there must change
// together.
const char* kDeviceCols = "account, id, pub, dev, name, platform, created, joined, last_seen";
// readAccount depends on this order. accountByIdentity writes the same four columns out with a
// table prefix and must follow any change.
const char* kAccountCols = "id, email, password, created";

DeviceRecord readDevice(const PgResult& r, int i) {
  DeviceRecord d;
  d.accountId = r.text(i, 0);
  d.id = r.text(i, 1);
  d.pub = r.text(i, 2);
  d.dev = r.text(i, 3);
  d.name = r.text(i, 4);
  d.platform = r.text(i, 5);
  d.created = r.i64(i, 6);
  d.joined = r.i64(i, 7);
  d.lastSeen = r.i64(i, 8);
  return d;
}

AccountRecord readAccount(const PgResult& r, int i) {
  AccountRecord a;
  a.id = r.text(i, 0);
  a.email = r.text(i, 1);  // NULL reads as ""
  a.passwordHash = r.text(i, 2);
  a.created = r.i64(i, 3);
  return a;
}

// Reads the five columns that countCodeAttempt returns. The requester is not among them, because
// putCode keeps it as a row in code_tries.
CodeRecord readCode(const PgResult& r, int i) {
  CodeRecord c;
  c.email = r.text(i, 0);
  c.codeHash = r.text(i, 1);
  c.created = r.i64(i, 2);
  c.expires = r.i64(i, 3);
  c.attempts = static_cast<int>(r.i64(i, 4));
  return c;
}

// Single statements go through exec, run, one or all, each of which takes its own connection from
// the pool. Methods whose statements must succeed or fail together use inTransaction.
class PgStore final : public Store, public SharedLimits {
 public:
  PgStore(std::string uri, int connections) : pool_(std::move(uri), connections) {}

  // Must succeed before the store is used. On an empty database the version reads as 0, both
  // scripts run and 1 is stored. A second process starting meanwhile waits at the lock, then reads
  // 1 and leaves without changes. An error in any step ends the transaction, so tables and version
  // number change together.
  Status migrate() {
    auto c = pool_.acquire();
    if (!c) return c.error();
    PgConn& db = **c;
    return pgTransaction(db, [&]() -> Status {
      // Taken before the first CREATE, since two concurrent CREATE TABLE IF NOT EXISTS can still
      // collide in PostgreSQL. The lock lasts until the transaction ends, so the next holder sees
      // the committed version.
      auto lock = db.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLock});
      if (!lock) return lock.error();
      auto made = db.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
      if (!made) return made.error();
      auto v = db.exec("SELECT version FROM schema_version");
      if (!v) return v.error();
      int64_t have = v.value().rows() ? v.value().i64(0, 0) : 0;
      // An older service refuses a newer database here, before it has changed any of its tables.
      if (have > kSchemaVersion) {
        return Error(strf("store: the database has schema version %lld, newer than this service's %d",
                          static_cast<long long>(have), kSchemaVersion));
      }
      if (have == kSchemaVersion) return {};
      QLM_TRY(db.script(kAccountTables));
      QLM_TRY(db.script(kSharedTables));
      // Deleting first keeps the table at one row, whether it was empty or held an older version.
      auto del = db.exec("DELETE FROM schema_version");
      if (!del) return del.error();
      auto put = db.exec("INSERT INTO schema_version(version) VALUES($1)", {pgInt(kSchemaVersion)});
      if (!put) return put.error();
      return {};
    });
  }

  // The limits are this same object, so the pointer is good only as long as the store lives.
  SharedLimits* sharedLimits() override { return this; }

  // An account stored without an address has NULL here, which no comparison with = matches, so
  // this lookup cannot find it.
  Result<std::optional<AccountRecord>> accountByEmail(const std::string& email) override {
    return one<AccountRecord>(strf("SELECT %s FROM accounts WHERE email = $1", kAccountCols), readAccount, {email});
  }

  Result<std::optional<AccountRecord>> accountById(const std::string& id) override {
    return one<AccountRecord>(strf("SELECT %s FROM accounts WHERE id = $1", kAccountCols), readAccount, {id});
  }

  // Returns the account that is in the database, which may not be the one passed in. If the
  // address already belongs to account A and c carries id B, nothing is inserted and A comes back
  // with its own password hash. Callers must go on with the returned id.
  Result<AccountRecord> ensureAccount(const AccountRecord& c) override {
    // No address is stored as NULL because the unique rule on email lets many NULLs coexist, while
    // a second empty string would conflict with the first.
    if (c.email.empty()) {
      QLM_TRY(run("INSERT INTO accounts(id, email, password, created) VALUES($1, NULL, $2, $3)",
                  {c.id, c.passwordHash, pgInt(c.created)}));
      return c;
    }
    // When another process inserted the same address first, its account
    // is the one read back.
    QLM_TRY(run("INSERT INTO accounts(id, email, password, created) VALUES($1, $2, $3, $4) "
                "ON CONFLICT(email) DO NOTHING",
                {c.id, c.email, c.passwordHash, pgInt(c.created)}));
    auto r = accountByEmail(c.email);
    if (!r) return r.error();
    // The insert and the read are separate statements, so a deletion in between can leave nothing
    // to read.
    if (!r.value()) return Error("store: account vanished after insert");
    return *r.value();
  }

  Result<std::optional<AccountRecord>> accountByIdentity(const std::string& provider,
                                                         const std::string& subject) override {
    return one<AccountRecord>(
        "SELECT a.id, a.email, a.password, a.created FROM identities i "
        "JOIN accounts a ON a.id = i.account WHERE i.provider = $1 AND i.subject = $2",
        readAccount, {provider, subject});
  }

  // An identity belongs to one account at a time: linking it again moves it to the new account.
  Status linkIdentity(const std::string& provider, const std::string& subject, const std::string& accountId) override {
    return run(
        "INSERT INTO identities(provider, subject, account) VALUES($1, $2, $3) "
        "ON CONFLICT(provider, subject) DO UPDATE SET account = excluded.account",
        {provider, subject, accountId});
  }

  // An unknown account id changes no row and still counts as success.
  Status setPasswordHash(const std::string& accountId, const std::string& hash) override {
    return run("UPDATE accounts SET password = $2 WHERE id = $1", {accountId, hash});
  }

  Result<bool> deleteAccount(const std::string& accountId) override {
    auto r = exec("DELETE FROM accounts WHERE id = $1", {accountId});
    if (!r) return r.error();
    return r.value().changed() > 0;
  }

  // Each address has one current code. A new one replaces the old, takes its attempts from the
  // record and discards the tries of all clients, in one transaction so that old tries never count
  // against the new code.
  Status putCode(const CodeRecord& c) override {
    return inTransaction([&](PgConn& db) -> Status {
      QLM_TRY(db.exec("INSERT INTO codes(email, hash, created, expires, attempts) VALUES($1, $2, $3, $4, $5) "
                      "ON CONFLICT(email) DO UPDATE SET hash = excluded.hash, created = excluded.created, "
                      "expires = excluded.expires, attempts = excluded.attempts",
                      {c.email, c.codeHash, pgInt(c.created), pgInt(c.expires), pgInt(c.attempts)}));
      // Must come before the insert below, which has no conflict clause and would fail on a row
      // left for the same address and client.
      QLM_TRY(db.exec("DELETE FROM code_tries WHERE email = $1", {c.email}));
      if (c.requester.empty()) return {};
      // Marks the client that asked for the code, with no tries yet. The mark lapses together with
      // the code.
      QLM_TRY(db.exec("INSERT INTO code_tries(email, client, tries, requester, expires) VALUES($1, $2, 0, 1, $3)",
                      {c.email, c.requester, pgInt(c.expires)}));
      return {};
    });
  }

  // Counts one try against the code and one against the client, and returns both totals. Suppose a
  // client has 2 tries expiring at 5000 and triesUntil is 9000. At 4000 it gets 3 tries and keeps
  // 5000. At 5000 the row has lapsed, so it restarts with 1 try, loses the requester mark and
  // expires at 9000.
  Result<CodeTry> countCodeAttempt(const std::string& email, const std::string& client, int64_t nowMs,
                                   int64_t triesUntil) override {
    CodeTry out;
    QLM_TRY(inTransaction([&](PgConn& db) -> Status {
      // RETURNING gives the values after the increment, so a code with 2 attempts reads as 3. The
      // update locks the row, so parallel calls each see a different number. Expiry is not checked
      // here; it is returned with the code.
      auto code = db.exec(
          "UPDATE codes SET attempts = attempts + 1 WHERE email = $1 "
          "RETURNING email, hash, created, expires, attempts",
          {email});
      if (!code) return code.error();
      // With no code for the address this is skipped, but the client's try is still counted below.
      if (code.value().rows()) out.code = readCode(code.value(), 0);
      // Tries that lapsed start again from one.
      auto tries = db.exec(
          "INSERT INTO code_tries AS t(email, client, tries, requester, expires) VALUES($1, $2, 1, 0, $4) "
          "ON CONFLICT(email, client) DO UPDATE SET "
          "tries = CASE WHEN t.expires <= $3 THEN 1 ELSE t.tries + 1 END, "
          "requester = CASE WHEN t.expires <= $3 THEN 0 ELSE t.requester END, "
          "expires = CASE WHEN t.expires <= $3 THEN excluded.expires ELSE t.expires END "
          "RETURNING tries, requester",
          {email, client, pgInt(nowMs), pgInt(triesUntil)});
      if (!tries) return tries.error();
      if (!tries.value().rows()) return Error("store: code tries vanished after insert");
      out.clientTries = static_cast<int>(tries.value().i64(0, 0));
      out.requester = tries.value().i64(0, 1) != 0;
      return {};
    }));
    return out;
  }

  // The delete is both the check and the use: of two calls with the same code, only one removes
  // the row and gets true. A wrong hash leaves the code and its tries in place.
  Result<bool> takeCode(const std::string& email, const std::string& codeHash) override {
    bool taken = false;
    QLM_TRY(inTransaction([&](PgConn& db) -> Status {
      auto del = db.exec("DELETE FROM codes WHERE email = $1 AND hash = $2", {email, codeHash});
      if (!del) return del.error();
      taken = del.value().changed() > 0;
      if (taken) QLM_TRY(db.exec("DELETE FROM code_tries WHERE email = $1", {email}));
      return {};
    }));
    return taken;
  }

  Status putToken(const TokenRecord& t) override {
    return run("INSERT INTO tokens(hash, account, device, pub, created, expires) VALUES($1, $2, $3, $4, $5, $6)",
               {t.hash, t.accountId, t.deviceId, t.pub, pgInt(t.created), pgInt(t.expires)});
  }

  // Expiry is not tested: a lapsed token is still returned until pruneExpired removes it, so the
  // caller has to compare expires.
  Result<std::optional<TokenRecord>> tokenByHash(const std::string& hash) override {
    return one<TokenRecord>(
        "SELECT hash, account, device, pub, created, expires FROM tokens WHERE hash = $1",
        [](const PgResult& r, int i) {
          TokenRecord t;
          t.hash = r.text(i, 0);
          t.accountId = r.text(i, 1);
          t.deviceId = r.text(i, 2);
          t.pub = r.text(i, 3);
          t.created = r.i64(i, 4);
          t.expires = r.i64(i, 5);
          return t;
        },
        {hash});
  }

  Status putChallenge(const ChallengeRecord& c) override {
    return run("INSERT INTO challenges(challenge, dev, expires) VALUES($1, $2, $3)",
               {c.challenge, c.dev, pgInt(c.expires)});
  }

  // Deleting and reading in one statement makes a challenge single-use, even when two processes
  // ask at once. A lapsed one is consumed and returned too, with expires for the caller to
  // compare.
  Result<std::optional<ChallengeRecord>> takeChallenge(const std::string& challenge) override {
    return one<ChallengeRecord>(
        "DELETE FROM challenges WHERE challenge = $1 RETURNING challenge, dev, expires",
        [](const PgResult& r, int i) {
          ChallengeRecord c;
          c.challenge = r.text(i, 0);
          c.dev = r.text(i, 1);
          c.expires = r.i64(i, 2);
          return c;
        },
        {challenge});
  }

  // The id settles equal creation times, and the "C" collation compares bytes, so the order does
  // not depend on the database's locale.
  Result<std::vector<DeviceRecord>> devices(const std::string& accountId) override {
    return all<DeviceRecord>(
        strf("SELECT %s FROM devices WHERE account = $1 ORDER BY created, id COLLATE \"C\"", kDeviceCols), readDevice,
        {accountId});
  }

  Result<std::optional<DeviceRecord>> device(const std::string& accountId, const std::string& deviceId) override {
    return one<DeviceRecord>(strf("SELECT %s FROM devices WHERE account = $1 AND id = $2", kDeviceCols), readDevice,
                             {accountId, deviceId});
  }

  // Searches across accounts, with the most recently seen device first.
  Result<std::vector<DeviceRecord>> devicesByDev(const std::string& dev) override {
    return all<DeviceRecord>(
        strf("SELECT %s FROM devices WHERE dev = $1 ORDER BY last_seen DESC, joined DESC", kDeviceCols), readDevice,
        {dev});
  }

  // Putting a known device again keeps its stored created and last_seen, whatever the record says.
  // Later changes to last_seen go through touchDevice.
  Status putDevice(const DeviceRecord& d) override {
    return run(
        "INSERT INTO devices(account, id, pub, dev, name, platform, created, joined, last_seen) "
        "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
        "ON CONFLICT(account, id) DO UPDATE SET pub = excluded.pub, dev = excluded.dev, "
        "name = excluded.name, platform = excluded.platform, joined = excluded.joined",
        {d.accountId, d.id, d.pub, d.dev, d.name, d.platform, pgInt(d.created), pgInt(d.joined), pgInt(d.lastSeen)});
  }

  // Tokens and device go in one transaction, so no failure can leave a removed device with working
  // tokens. Tokens are deleted even if the device row is absent, yet the result tells only whether
  // that row existed.
  Result<bool> removeDevice(const std::string& accountId, const std::string& deviceId) override {
    bool removed = false;
    QLM_TRY(inTransaction([&](PgConn& db) -> Status {
      QLM_TRY(db.exec("DELETE FROM tokens WHERE account = $1 AND device = $2", {accountId, deviceId}));
      auto del = db.exec("DELETE FROM devices WHERE account = $1 AND id = $2", {accountId, deviceId});
      if (!del) return del.error();
      removed = del.value().changed() > 0;
      return {};
    }));
    return removed;
  }

  Result<bool> renameDevice(const std::string& accountId, const std::string& deviceId,
                            const std::string& name) override {
    auto r = exec("UPDATE devices SET name = $3 WHERE account = $1 AND id = $2", {accountId, deviceId, name});
    if (!r) return r.error();
    return r.value().changed() > 0;
  }

  // Every sign-in and sign-off writes this: its commit does not wait for
  // the disk (a database crash may lose the latest times, nothing else).
  Result<bool> touchDevice(const std::string& accountId, const std::string& deviceId, int64_t lastSeen) override {
    int64_t changed = 0;
    QLM_TRY(inTransaction([&](PgConn& db) -> Status {
      // SET LOCAL ends with the transaction, which is why a single update runs inside one: the
      // pooled connection keeps its normal setting for the next user.
      QLM_TRY(db.exec("SET LOCAL synchronous_commit TO off"));
      auto r = db.exec("UPDATE devices SET last_seen = $3 WHERE account = $1 AND id = $2",
                       {accountId, deviceId, pgInt(lastSeen)});
      if (!r) return r.error();
      changed = r.value().changed();
      return {};
    }));
    return changed > 0;
  }

  // Each delete stands alone, so an error stops the later ones but does not undo the earlier ones.
  // A row that expires exactly at nowMs stays until a later pass.
  Status pruneExpired(int64_t nowMs) override {
    for (const char* sql :
         {"DELETE FROM codes WHERE expires < $1", "DELETE FROM code_tries WHERE expires < $1",
          "DELETE FROM tokens WHERE expires < $1", "DELETE FROM challenges WHERE expires < $1"}) {
      QLM_TRY(run(sql, {pgInt(nowMs)}));
    }
    // Events are kept for 86,400,000 ms. A limit with a longer window would lose events that it
    // still has to count.
    constexpr int64_t kDayMs = 24 * 3600 * 1000;
    return run("DELETE FROM rate_events WHERE at < $1", {pgInt(nowMs - kDayMs)});
  }

  // kAllow checks and records, kWouldAllow only checks, kCount only records. With max 3, a window
  // of 60000 and now at 100000, events after 40000 count. Two of them allow the call and add a
  // third; the next call finds 3, returns false and records nothing.
  Result<bool> limit(LimitOp op, const std::string& bucket, const std::string& key, int max, int64_t windowMs,
                     int64_t nowMs) override {
    bool out = true;
    QLM_TRY(inTransaction([&](PgConn& db) -> Status {
      if (op == LimitOp::kReset) {
        QLM_TRY(db.exec("DELETE FROM rate_events WHERE bucket = $1 AND key = $2", {bucket, key}));
        return {};
      }
      // One key's events are counted by one process at a time.
      QLM_TRY(db.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {bucket + "\n" + key}));
      // The lock is held until commit, so no other process can insert between this count and the
      // insert below. Keys whose hashes happen to be equal merely wait for each other.
      if (op != LimitOp::kCount) {
        auto n = db.exec("SELECT count(*) FROM rate_events WHERE bucket = $1 AND key = $2 AND at > $3",
                         {bucket, key, pgInt(nowMs - windowMs)});
        if (!n) return n.error();
        out = n.value().i64(0, 0) < max;
        if (op == LimitOp::kWouldAllow || !out) return {};
      }
      QLM_TRY(db.exec("INSERT INTO rate_events(bucket, key, at) VALUES($1, $2, $3)", {bucket, key, pgInt(nowMs)}));
      return {};
    }));
    return out;
  }

 private:
  // Two calls may use different connections and share no transaction. Steps passed to
  // inTransaction must therefore use the connection they are given; calling this from there would
  // run outside the transaction and need a second connection.
  Result<PgResult> exec(const std::string& sql, const std::vector<PgParam>& params) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    return (*c)->exec(sql, params);
  }

  Status run(const std::string& sql, const std::vector<PgParam>& params) {
    auto r = exec(sql, params);
    if (!r) return r.error();
    return {};
  }

  template <class F>
  Status inTransaction(F steps) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    PgConn& db = **c;
    return pgTransaction(db, [&] { return steps(db); });
  }

  // Finding no row is a success with an empty optional, distinct from a database error. Rows after
  // the first are ignored.
  template <class T, class F>
  Result<std::optional<T>> one(const std::string& sql, F read, const std::vector<PgParam>& params) {
    auto r = exec(sql, params);
    if (!r) return r.error();
    if (!r.value().rows()) return std::optional<T>();
    return std::optional<T>(read(r.value(), 0));
  }

  template <class T, class F>
  Result<std::vector<T>> all(const std::string& sql, F read, const std::vector<PgParam>& params) {
    auto r = exec(sql, params);
    if (!r) return r.error();
    std::vector<T> out;
    out.reserve(static_cast<size_t>(r.value().rows()));
    for (int i = 0; i < r.value().rows(); ++i) out.push_back(read(r.value(), i));
    return out;
  }

  PgPool pool_;
};

}  // namespace

// A connection count below 1 becomes 1. The store is handed out only after its schema is in place;
// if migrate fails, the store is destroyed and the error returned.
Result<std::unique_ptr<Store>> openPgStore(const std::string& uri, int connections) {
  auto st = std::make_unique<PgStore>(uri, connections < 1 ? 1 : connections);
  QLM_TRY(st->migrate());
  return std::unique_ptr<Store>(std::move(st));
}

// The connection count matters only for PostgreSQL and is ignored for SQLite.
Result<std::unique_ptr<Store>> openStore(const std::string& database, int connections) {
  if (isPostgresUri(database)) return openPgStore(database, connections);
  return openSqliteStore(database);
}

}  // namespace qlm::svc
