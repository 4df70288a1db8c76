// A thin layer over libpq for the PostgreSQL store and the mesh bus: one
// connection (RAII), queries whose values always travel as parameters
// ($1, $2, ...; never spliced into the SQL text), and a small pool of
// connections that replaces a broken one on its next use.
//
// Connections carry a connect timeout and a statement timeout, so that no
// worker waits on the database for ever. The connection URI may hold a
// password: it is never logged or put into an error text.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "service/store.h"

namespace qlm::svc {


// One parameter: text, or SQL NULL.
using PgParam = std::optional<std::string>;
inline PgParam pgInt(int64_t v) { return std::to_string(v); }
// A text[] literal of `items`, passed as one parameter.
std::string pgTextArray(const std::vector<std::string>& items);

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r, &PQclear) {}
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  std::string text(int row, int col) const;
  int64_t i64(int row, int col) const;
  bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // Rows a command changed (UPDATE, DELETE, INSERT).
  int64_t changed() const;

 private:
  std::shared_ptr<PGresult> r_;
};

// Whether a commit waits for its WAL to reach the disk. State that is
// rebuilt anyway after a database crash (which device a process holds,
// heartbeats, notifications) need not wait; a crash then loses at most the
// last moments of it, never consistency.
enum class PgCommit { Durable, Fast };

class PgConn {
 public:
  static Result<std::unique_ptr<PgConn>> connect(const std::string& uri, PgCommit commit = PgCommit::Durable);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  Result<PgResult> exec(const std::string& sql, const std::vector<PgParam>& params = {});
  // Like exec, for a statement run often: the server parses and plans `sql`
  // once per connection, under `name` (a fixed identifier of the caller's),
  // and each run sends only the values.
  Result<PgResult> execPrepared(const std::string& name, const std::string& sql, const std::vector<PgParam>& params);
  // Runs `sql` (no parameters), which may hold several statements.
  Status script(const std::string& sql);
  bool broken() const { return PQstatus(c_) != CONNECTION_OK; }
  PGconn* raw() { return c_; }

 private:
  explicit PgConn(PGconn* c) : c_(c) {}
  Result<PgResult> result(PGresult* raw);
  PGconn* c_;
  std::vector<std::string> prepared_;  // names prepared on this connection
};

// At most `size` connections, each used by one caller at a time; a caller
// finding none free waits for one.
class PgPool {
 public:
  PgPool(std::string uri, int size, PgCommit commit = PgCommit::Durable)
      : uri_(std::move(uri)), size_(size), commit_(commit) {}
  ~PgPool();

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConn> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), c_(std::move(o.c_)) {}
    ~Lease();
    PgConn& operator*() { return *c_; }
    PgConn* operator->() { return c_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConn> c_;
  };

  Result<Lease> acquire() EXCLUDES(mu_);

 private:
  void release(std::unique_ptr<PgConn> c) EXCLUDES(mu_);

  const std::string uri_;
  const int size_;
  const PgCommit commit_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<PgConn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
};

// Runs `steps` inside BEGIN ... COMMIT on `c`, rolled back when a step fails.
template <class F>
Status pgTransaction(PgConn& c, F steps) {
  auto b = c.exec("BEGIN");
  if (!b) return b.error();
  Status s = steps();
  if (!s) {
    (void)c.exec("ROLLBACK");
    return s;
  }
  auto e = c.exec("COMMIT");
  if (!e) return e.error();
  return {};
}

}  // namespace qlm::svc
