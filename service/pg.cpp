/*
 * Wraps libpq connections and results for callers that lease connections from a pool. A lease runs
 * its queries on a PgConn, where exec and execPrepared pass the raw result through PgConn::result,
 * which yields either an owned PgResult or an Error carrying the server's message. When the lease
 * ends, its destructor hands the connection back through PgPool::release. The idle list and the
 * open count, both under the pool's mutex, decide whether the next caller reuses, connects or
 * waits.
 */
#include "service/pg.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/text.h"

namespace qlm::svc {
namespace {

// A server's message without the trailing newline, prefixed as the store's.
Error pgError(const char* what, const char* msg) {
  std::string m = msg ? msg : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Error(strf("store: %s: %s", what, m.empty() ? "failed" : m.c_str()));
}

}  // namespace

bool isPostgresUri(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

// Quoting each item keeps commas, braces, empty strings and the word NULL as plain text: the items
// a"b and an empty string give {"a\"b",""}, and no items give {}.
std::string pgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// SQL NULL reads as "" here, just like an empty text; isNull tells them apart.
std::string PgResult::text(int row, int col) const {
  const char* v = PQgetvalue(r_.get(), row, col);
  return std::string(v, static_cast<size_t>(PQgetlength(r_.get(), row, col)));
}

int64_t PgResult::i64(int row, int col) const { return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10); }

int64_t PgResult::changed() const {
  // libpq gives "" for commands that have no row count, which becomes 0.
  const char* n = r_ ? PQcmdTuples(r_.get()) : "";
  return *n ? std::strtoll(n, nullptr, 10) : 0;
}

Result<std::unique_ptr<PgConn>> PgConn::connect(const std::string& uri, PgCommit commit) {
  // Earlier keywords are defaults the URI may override.
  const char* keys[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
  const char* options = commit == PgCommit::Fast ? "-c statement_timeout=30000 -c synchronous_commit=off"
                                                 : "-c statement_timeout=30000";
  const char* vals[] = {"10", options, "quillmoor-service", uri.c_str(), nullptr};
  // The final 1 lets libpq expand the URI in dbname. An `options` in the URI replaces the whole
  // string above, statement timeout included.
  PGconn* c = PQconnectdbParams(keys, vals, 1);
  if (!c) return Error("store: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message with the connection.
    Error e = pgError("connect", PQerrorMessage(c));
    PQfinish(c);
    return e;
  }
  // The server's notices ("already exists, skipping") are not errors.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConn>(new PgConn(c));
}

PgConn::~PgConn() { PQfinish(c_); }

namespace {

// The pointers borrow from `params`, which must outlive the libpq call; an empty optional becomes
// a null pointer, SQL NULL.
std::vector<const char*> paramValues(const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

// Takes ownership of `raw`. A null one reads as a fatal error, so its message comes from the
// connection.
Result<PgResult> PgConn::result(PGresult* raw) {
  ExecStatusType st = PQresultStatus(raw);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = pgError("query", raw ? PQresultErrorMessage(raw) : PQerrorMessage(c_));
    PQclear(raw);
    return e;
  }
  return PgResult(raw);
}

Result<PgResult> PgConn::exec(const std::string& sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values = paramValues(params);
  return result(
      PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

Result<PgResult> PgConn::execPrepared(const std::string& name, const std::string& sql,
                                      const std::vector<PgParam>& params) {
  // Only the name is looked up: reusing it with other SQL would run the statement prepared first.
  // A failed prepare is not recorded, so the next call tries again.
  if (std::find(prepared_.begin(), prepared_.end(), name) == prepared_.end()) {
    auto made = result(PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
    if (!made) return made.error();
    prepared_.push_back(name);
  }
  std::vector<const char*> values = paramValues(params);
  return result(
      PQexecPrepared(c_, name.c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0));
}

Status PgConn::script(const std::string& sql) {
  PGresult* r = PQexec(c_, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  Status out;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = pgError("query", PQerrorMessage(c_));
  PQclear(r);
  return out;
}

PgPool::~PgPool() = default;

PgPool::Lease::~Lease() {
  // A moved-from lease holds null and returns nothing, so each connection goes back once.
  if (c_) pool_->release(std::move(c_));
}

Result<PgPool::Lease> PgPool::acquire() {
  {
    MutexLock l(mu_);
    while (idle_.empty() && open_ >= size_) cv_.wait(l);
    if (!idle_.empty()) {
      std::unique_ptr<PgConn> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
    // Claims the slot before unlocking, so that the slow connect runs without the mutex yet open_
    // never passes size_.
    ++open_;
  }
  auto c = PgConn::connect(uri_, commit_);
  if (!c) {
    MutexLock l(mu_);
    // Gives the claimed slot back and wakes a waiter, who could otherwise sleep on despite the
    // room.
    --open_;
    cv_.notifyOne();
    return c.error();
  }
  return Lease(*this, std::move(c.value()));
}

void PgPool::release(std::unique_ptr<PgConn> c) {
  MutexLock l(mu_);
  if (c->broken()) {
    --open_;  // dropped: the next caller connects afresh
  } else {
    // Still counted in open_, which covers idle, leased and connecting ones.
    idle_.push_back(std::move(c));
  }
  cv_.notifyOne();
}

}  // namespace qlm::svc
