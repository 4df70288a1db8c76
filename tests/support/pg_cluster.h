// A throw-away PostgreSQL cluster for one test process, started on first
// use by tests/support/pg_cluster.sh (a unix socket in its own directory,
// owned by an unprivileged user) and stopped when the process ends. Each
// caller of freshDatabase() gets an empty database of its own.
//
// Tests call skipReason() first and GTEST_SKIP with it when the server
// binaries are missing or the cluster does not start.
#pragma once

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qlm::testing {

class PgCluster {
 public:
  static PgCluster& shared() {
    static PgCluster c;
    return c;
  }
  // "" when the cluster runs.
  const std::string& skipReason() const { return skip_; }
  const std::string& adminUri() const { return uri_; }

  // Creates database t<n> and gives its URI ("" on failure).
  std::string freshDatabase() {
    std::string name = "t" + std::to_string(++made_);
    PGconn* c = PQconnectdb(uri_.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      // The name is made here from a counter: no input reaches the SQL.
      PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    PQfinish(c);
    if (!ok) return "";
    return "postgresql:///" + name + "?host=" + dir_ + "&user=qlm";
  }

  ~PgCluster() {
    if (!dir_.empty()) run("stop");
  }

 private:
  PgCluster() {
    char tmpl[] = "/tmp/qlmpg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      skip_ = "no temporary directory";
      return;
    }
    dir_ = tmpl;
    ::setenv("QLM_PG_FAST", "1", 0);
    int rc = run("start", &uri_);
    while (!uri_.empty() && (uri_.back() == '\n' || uri_.back() == '\r')) uri_.pop_back();
    if (rc == 77) skip_ = "no PostgreSQL server binaries (package postgresql)";
    else if (rc != 0 || uri_.empty()) skip_ = "the PostgreSQL test cluster did not start";
  }

  int run(const char* cmd, std::string* out = nullptr) {
    std::string line = std::string(QLM_SOURCE_DIR) + "/tests/support/pg_cluster.sh " + cmd + " " + dir_;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
      if (out) out->append(buf, n);
    }
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_;
  std::string uri_;
  std::string skip_;
  int made_ = 0;
};

}  // namespace qlm::testing
