// The SQLite store: one connection in WAL mode, serialised by a mutex. Every
// statement binds its values as parameters; no SQL text is ever built from
// input.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "core/base/mutex.h"
#include "core/base/text.h"
#include "service/store.h"
#include "service/store_schema.h"

namespace qlm::svc {
namespace {

constexpr const char* kUserVersion = "PRAGMA user_version = 2;";

// SQLite keeps one error text per connection, so this must run before another call on `db`
// replaces it. A null `db` means that sqlite3_open_v2 could not even allocate the handle.
Error sqlError(sqlite3* db, const char* what) {
  return Error(strf("store: %s: %s", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement; finalised on destruction.
class Stmt {
 public:
  // A failed prepare leaves the statement null. Callers must check ok() before binding or
  // stepping, and error() then still gives the reason from the connection.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // A copy would finalise the same sqlite3_stmt twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& bind(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive this call.
    // Parameter numbers start at 1, hence the increment before use.
    sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // A NULL column reads as "", which is how an account stored without an address comes back with
  // an empty email.
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  Error error(const char* what) const { return sqlError(db_, what); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
};

// The order here is the contract with readDevice, which reads by position: a column added or moved
// in one must change in the other.
const char* kDeviceCols = "account, id, pub, dev, name, platform, created, joined, last_seen";

DeviceRecord readDevice(const Stmt& s) {
  DeviceRecord d;
  d.accountId = s.text(0);
  d.id = s.text(1);
  d.pub = s.text(2);
  d.dev = s.text(3);
  d.name = s.text(4);
  d.platform = s.text(5);
  d.created = s.i64(6);
  d.joined = s.i64(7);
  d.lastSeen = s.i64(8);
  return d;
}

// Expects id, email, password and created in that order, so each account query must select them
// so.
AccountRecord readAccount(const Stmt& s) {
  AccountRecord a;
  a.id = s.text(0);
  a.email = s.text(1);
  a.passwordHash = s.text(2);
  a.created = s.i64(3);
  return a;
}

// Reads five columns in the order of the RETURNING list in countCodeAttemptLocked. `requester` is
// not among them and stays "".
CodeRecord readCode(const Stmt& s) {
  CodeRecord c;
  c.email = s.text(0);
  c.codeHash = s.text(1);
  c.created = s.i64(2);
  c.expires = s.i64(3);
  c.attempts = static_cast<int>(s.i64(4));
  return c;
}

class SqliteStore final : public Store {
 public:
  // Takes over the open connection, which the destructor closes.
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  Result<std::optional<AccountRecord>> accountByEmail(const std::string& email) override {
    MutexLock l(mu_);
    return queryOne<AccountRecord>("SELECT id, email, password, created FROM accounts WHERE email = ?1", readAccount,
                                   email);
  }

  Result<std::optional<AccountRecord>> accountById(const std::string& id) override {
    MutexLock l(mu_);
    return queryOne<AccountRecord>("SELECT id, email, password, created FROM accounts WHERE id = ?1", readAccount, id);
  }

  Result<AccountRecord> ensureAccount(const AccountRecord& c) override {
    MutexLock l(mu_);
    if (c.email.empty()) {
      // The address is stored as NULL rather than "", because a unique column accepts many NULLs
      // but only one empty string.
      QLM_TRY(exec("INSERT INTO accounts(id, email, password, created) VALUES(?1, NULL, ?2, ?3)", c.id, c.passwordHash,
                   c.created));
      return c;
    }
    // When the address is taken, the insert does nothing and the query below returns the existing
    // row, so the caller may get back another id and password hash than it passed in. Only a clash
    // on the address is tolerated; other constraint failures are still errors.
    QLM_TRY(
        exec("INSERT INTO accounts(id, email, password, created) VALUES(?1, ?2, ?3, ?4) "
             "ON CONFLICT(email) DO NOTHING",
             c.id, c.email, c.passwordHash, c.created));
    auto r = queryOne<AccountRecord>("SELECT id, email, password, created FROM accounts WHERE email = ?1", readAccount,
                                     c.email);
    if (!r) return r.error();
    if (!r.value()) return Error("store: account vanished after insert");
    return *r.value();
  }

  Result<std::optional<AccountRecord>> accountByIdentity(const std::string& provider,
                                                         const std::string& subject) override {
    MutexLock l(mu_);
    // The join returns the account's columns in readAccount's order, and gives no result when the
    // identity is unknown.
    return queryOne<AccountRecord>(
        "SELECT a.id, a.email, a.password, a.created FROM identities i "
        "JOIN accounts a ON a.id = i.account WHERE i.provider = ?1 AND i.subject = ?2",
        readAccount, provider, subject);
  }

  Status linkIdentity(const std::string& provider, const std::string& subject, const std::string& accountId) override {
    MutexLock l(mu_);
    return exec("INSERT OR REPLACE INTO identities(provider, subject, account) VALUES(?1, ?2, ?3)", provider, subject,
                accountId);
  }

  Status setPasswordHash(const std::string& accountId, const std::string& hash) override {
    MutexLock l(mu_);
    // An unknown id matches no row and still returns success.
    return exec("UPDATE accounts SET password = ?2 WHERE id = ?1", accountId, hash);
  }

  Result<bool> deleteAccount(const std::string& accountId) override {
    MutexLock l(mu_);
    QLM_TRY(exec("DELETE FROM accounts WHERE id = ?1", accountId));
    // Counts the rows changed by the last statement on this connection. The lock, still held,
    // keeps another thread's statement from coming between.
    return sqlite3_changes(db_) > 0;
  }

  Status putCode(const CodeRecord& c) override {
    MutexLock l(mu_);
    // IMMEDIATE takes the write lock at the start, so the steps that follow do not have to gain it
    // halfway through, where another writer could make them fail.
    QLM_TRY(exec("BEGIN IMMEDIATE"));
    return commitOrRollback(putCodeLocked(c));
  }

  Result<CodeTry> countCodeAttempt(const std::string& email, const std::string& client, int64_t nowMs,
                                   int64_t triesUntil) override {
    MutexLock l(mu_);
    CodeTry out;
    QLM_TRY(exec("BEGIN IMMEDIATE"));
    // `out` is filled inside the transaction but handed back only after the commit worked, so a
    // caller does not act on a count that was rolled back.
    QLM_TRY(commitOrRollback(countCodeAttemptLocked(email, client, nowMs, triesUntil, out)));
    return out;
  }

  Result<bool> takeCode(const std::string& email, const std::string& codeHash) override {
    MutexLock l(mu_);
    QLM_TRY(exec("BEGIN IMMEDIATE"));
    // Matching the hash as well as the address protects a newer code that replaced this one in the
    // meantime. Of two callers with the same code, only the one whose DELETE removes the row gets
    // true.
    Status s = exec("DELETE FROM codes WHERE email = ?1 AND hash = ?2", email, codeHash);
    // Must be read before the next DELETE, which overwrites the change count.
    bool taken = s && sqlite3_changes(db_) > 0;
    if (taken) s = exec("DELETE FROM code_tries WHERE email = ?1", email);
    QLM_TRY(commitOrRollback(std::move(s)));
    return taken;
  }

  Status putToken(const TokenRecord& t) override {
    MutexLock l(mu_);
    return exec(
        "INSERT INTO tokens(hash, account, device, pub, created, expires) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
        t.hash, t.accountId, t.deviceId, t.pub, t.created, t.expires);
  }

  Result<std::optional<TokenRecord>> tokenByHash(const std::string& hash) override {
    // Expiry is not checked here: a lapsed token is returned until pruneExpired removes it, so the
    // caller has to compare `expires`.
    MutexLock l(mu_);
    return queryOne<TokenRecord>(
        "SELECT hash, account, device, pub, created, expires FROM tokens WHERE hash = ?1",
        [](const Stmt& s) {
          TokenRecord t;
          t.hash = s.text(0);
          t.accountId = s.text(1);
          t.deviceId = s.text(2);
          t.pub = s.text(3);
          t.created = s.i64(4);
          t.expires = s.i64(5);
          return t;
        },
        hash);
  }

  Status putChallenge(const ChallengeRecord& c) override {
    MutexLock l(mu_);
    return exec("INSERT INTO challenges(challenge, dev, expires) VALUES(?1, ?2, ?3)", c.challenge, c.dev, c.expires);
  }

  Result<std::optional<ChallengeRecord>> takeChallenge(const std::string& challenge) override {
    MutexLock l(mu_);
    // Reading and deleting in one statement means that two callers cannot both get the same
    // challenge. One past its `expires` is still returned, for the caller to judge.
    return queryOne<ChallengeRecord>(
        "DELETE FROM challenges WHERE challenge = ?1 RETURNING challenge, dev, expires",
        [](const Stmt& s) {
          ChallengeRecord c;
          c.challenge = s.text(0);
          c.dev = s.text(1);
          c.expires = s.i64(2);
          return c;
        },
        challenge);
  }

  Result<std::vector<DeviceRecord>> devices(const std::string& accountId) override {
    MutexLock l(mu_);
    // The id breaks ties between devices created in the same millisecond, which keeps the order
    // stable.
    return queryAll<DeviceRecord>(strf("SELECT %s FROM devices WHERE account = ?1 ORDER BY created, id", kDeviceCols),
                                  readDevice, accountId);
  }

  Result<std::optional<DeviceRecord>> device(const std::string& accountId, const std::string& deviceId) override {
    MutexLock l(mu_);
    return queryOne<DeviceRecord>(strf("SELECT %s FROM devices WHERE account = ?1 AND id = ?2", kDeviceCols),
                                  readDevice, accountId, deviceId);
  }

  Result<std::vector<DeviceRecord>> devicesByDev(const std::string& dev) override {
    MutexLock l(mu_);
    // Searches across accounts, the most recently seen first. Devices never seen have last_seen 0
    // and come last, ordered among themselves by when they joined.
    return queryAll<DeviceRecord>(
        strf("SELECT %s FROM devices WHERE dev = ?1 ORDER BY last_seen DESC, joined DESC", kDeviceCols), readDevice,
        dev);
  }

  Status putDevice(const DeviceRecord& d) override {
    MutexLock l(mu_);
    // For example, a row with created 100 and last_seen 900, put again with created 500, joined
    // 500 and lastSeen 0, ends as created 100, joined 500, last_seen 900.
    return exec(
        "INSERT INTO devices(account, id, pub, dev, name, platform, created, joined, last_seen) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(account, id) DO UPDATE SET pub = excluded.pub, dev = excluded.dev, "
        "name = excluded.name, platform = excluded.platform, joined = excluded.joined",
        d.accountId, d.id, d.pub, d.dev, d.name, d.platform, d.created, d.joined, d.lastSeen);
  }

  Result<bool> removeDevice(const std::string& accountId, const std::string& deviceId) override {
    MutexLock l(mu_);
    QLM_TRY(exec("BEGIN IMMEDIATE"));
    // Tokens and device go in one transaction, so a failure cannot leave one removed without the
    // other. The result reflects the device row alone, not the tokens.
    Status s = exec("DELETE FROM tokens WHERE account = ?1 AND device = ?2", accountId, deviceId);
    bool removed = false;
    if (s) {
      s = exec("DELETE FROM devices WHERE account = ?1 AND id = ?2", accountId, deviceId);
      removed = s && sqlite3_changes(db_) > 0;
    }
    QLM_TRY(commitOrRollback(std::move(s)));
    return removed;
  }

  Result<bool> renameDevice(const std::string& accountId, const std::string& deviceId,
                            const std::string& name) override {
    MutexLock l(mu_);
    QLM_TRY(exec("UPDATE devices SET name = ?3 WHERE account = ?1 AND id = ?2", accountId, deviceId, name));
    // SQLite counts matched rows even when the value stays the same, so renaming to the current
    // name also returns true.
    return sqlite3_changes(db_) > 0;
  }

  Result<bool> touchDevice(const std::string& accountId, const std::string& deviceId, int64_t lastSeen) override {
    MutexLock l(mu_);
    QLM_TRY(exec("UPDATE devices SET last_seen = ?3 WHERE account = ?1 AND id = ?2", accountId, deviceId, lastSeen));
    return sqlite3_changes(db_) > 0;
  }

  Status pruneExpired(int64_t nowMs) override {
    MutexLock l(mu_);
    // The comparison is strict: with nowMs 1000, a row that expires at 999 is dropped and one at
    // 1000 stays.
    QLM_TRY(exec("DELETE FROM codes WHERE expires < ?1", nowMs));
    QLM_TRY(exec("DELETE FROM code_tries WHERE expires < ?1", nowMs));
    QLM_TRY(exec("DELETE FROM tokens WHERE expires < ?1", nowMs));
    return exec("DELETE FROM challenges WHERE expires < ?1", nowMs);
  }

 private:
  // The fold binds from left to right, so arguments must be passed in the order of ?1, ?2 and so
  // on.
  template <class... A>
  static void bindAll(Stmt& s, const A&... args) {
    (s.bind(args), ...);
  }

  // Ends the transaction begun before the steps whose outcome is `s`:
  // committed when they all worked, else rolled back.
  Status commitOrRollback(Status s) REQUIRES(mu_) {
    if (!s) {
      (void)exec("ROLLBACK");
      // Returns the error of the failed step, not the outcome of the rollback, so the caller sees
      // the cause.
      return s;
    }
    return exec("COMMIT");
  }

  // Needs the transaction opened by putCode. Old tries are deleted before the requester's row is
  // added, or that row would be deleted too.
  Status putCodeLocked(const CodeRecord& c) REQUIRES(mu_) {
    QLM_TRY(
        exec("INSERT OR REPLACE INTO codes(email, hash, created, expires, attempts) "
             "VALUES(?1, ?2, ?3, ?4, ?5)",
             c.email, c.codeHash, c.created, c.expires, static_cast<int64_t>(c.attempts)));
    QLM_TRY(exec("DELETE FROM code_tries WHERE email = ?1", c.email));
    if (c.requester.empty()) return {};
    // Starts at 0 tries, so the requester's first attempt counts as 1. The row lapses together
    // with the code.
    return exec(
        "INSERT INTO code_tries(email, client, tries, requester, expires) "
        "VALUES(?1, ?2, 0, 1, ?3)",
        c.email, c.requester, c.expires);
  }

  // Example: a client row has tries 2, requester 1, expires 5000. An attempt at 4000 gives tries 3
  // and keeps the rest, so attempts do not extend the period. An attempt at 5000 finds it lapsed
  // and gives tries 1, requester 0, expires `triesUntil`.
  Status countCodeAttemptLocked(const std::string& email, const std::string& client, int64_t nowMs, int64_t triesUntil,
                                CodeTry& out) REQUIRES(mu_) {
    // Raises and reads the count in one statement, so `attempts` includes this attempt. No pending
    // code gives an empty optional, not an error, and the client's tries are still counted below.
    auto code = queryOne<CodeRecord>(
        "UPDATE codes SET attempts = attempts + 1 WHERE email = ?1 "
        "RETURNING email, hash, created, expires, attempts",
        readCode, email);
    if (!code) return code.error();
    out.code = std::move(code.value());
    // In the update, bare column names are the stored row's values; tries
    // that lapsed start again from one.
    auto tries = queryOne<std::pair<int64_t, int64_t>>(
        "INSERT INTO code_tries(email, client, tries, requester, expires) "
        "VALUES(?1, ?2, 1, 0, ?4) "
        "ON CONFLICT(email, client) DO UPDATE SET "
        "tries = CASE WHEN expires <= ?3 THEN 1 ELSE tries + 1 END, "
        "requester = CASE WHEN expires <= ?3 THEN 0 ELSE requester END, "
        "expires = CASE WHEN expires <= ?3 THEN excluded.expires ELSE expires END "
        "RETURNING tries, requester",
        [](const Stmt& st) { return std::pair<int64_t, int64_t>(st.i64(0), st.i64(1)); }, email, client, nowMs,
        triesUntil);
    if (!tries) return tries.error();
    if (!tries.value()) return Error("store: code tries vanished after insert");
    out.clientTries = static_cast<int>(tries.value()->first);
    out.requester = tries.value()->second != 0;
    return {};
  }

  // Runs a single statement, since sqlite3_prepare_v2 compiles only the first one in the text.
  // Rows it yields are discarded.
  template <class... A>
  Status exec(const std::string& sql, const A&... args) REQUIRES(mu_) {
    Stmt s(db_, sql.c_str());
    if (!s.ok()) return s.error("prepare");
    bindAll(s, args...);
    int rc = s.step();
    while (rc == SQLITE_ROW) rc = s.step();
    if (rc != SQLITE_DONE) return s.error("step");
    return {};
  }

  // Gives an error, an empty optional when there is no row, or the first row; further rows are
  // ignored.
  template <class T, class F, class... A>
  Result<std::optional<T>> queryOne(const std::string& sql, F read, const A&... args) REQUIRES(mu_) {
    Stmt s(db_, sql.c_str());
    if (!s.ok()) return s.error("prepare");
    bindAll(s, args...);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<T>();
    if (rc != SQLITE_ROW) return s.error("step");
    // Must copy the values out now, because the next step invalidates the column pointers.
    std::optional<T> out = read(s);
    // Run a RETURNING statement to its end so that its change is complete.
    while ((rc = s.step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return s.error("step");
    return out;
  }

  // No match gives an empty vector. An error partway drops the rows read so far instead of
  // returning a partial list.
  template <class T, class F, class... A>
  Result<std::vector<T>> queryAll(const std::string& sql, F read, const A&... args) REQUIRES(mu_) {
    Stmt s(db_, sql.c_str());
    if (!s.ok()) return s.error("prepare");
    bindAll(s, args...);
    std::vector<T> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(read(s));
    if (rc != SQLITE_DONE) return s.error("step");
    return out;
  }

  // Held for the whole of each operation, not just each SQLite call, because transactions, the
  // change count and the error text belong to the shared connection.
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  // Create the file with mode 0600 before SQLite opens it (SQLite would use
  // 0644); its journal files take the database file's mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::sys("open", path, errno);
  struct stat st {};
  // Covers a file that already existed, whose mode open() leaves alone: 0644 & 077 is 044, so it
  // becomes 0600, while 0600 & 077 is 0 and needs no change.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The text is built before the close, as it belongs to the handle. SQLite can hand back a
    // handle even when opening fails, so it has to be closed here.
    Error e = Error(strf("store: open %s: %s", path.c_str(), db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close_v2(db);
    return e;
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  // Foreign key enforcement is a setting of the connection, not of the file, so it has to be
  // switched on at every open. With WAL, NORMAL may lose the latest commits on a power cut but
  // keeps the database consistent.
  const char* setup = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;";
  // The order matters: the settings come before the tables, and the version is written only once
  // the tables are in place. The first failure ends the open.
  for (const char* sql : {setup, kAccountTables, kUserVersion}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // Copies the message before sqlite3_free releases it.
      Error e = Error(strf("store: %s: %s", path.c_str(), msg ? msg : "setup failed"));
      sqlite3_free(msg);
      sqlite3_close_v2(db);
      return e;
    }
  }
  return std::unique_ptr<Store>(new SqliteStore(db));
}

}  // namespace qlm::svc
