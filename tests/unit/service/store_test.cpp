// The store's behaviour, the same over SQLite and PostgreSQL (a throw-away
// cluster; skipped when the server binaries are missing), and what only a
// store shared by several service processes must do: concurrent writers,
// rate limits counted across them, its own schema.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/clock.h"
#include "service/pg.h"
#include "service/rate_limit.h"
#include "service/store.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;

// Opens a new, empty store of the kind `kind`; skips without PostgreSQL.
class EachStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      auto opened = svc::openStore(dir_.sub("s.db"), 2);
      ASSERT_TRUE(opened) << opened.error().message();
      store_ = std::move(opened.value());
      return;
    }
    PgCluster& pg = PgCluster::shared();
    if (!pg.skipReason().empty()) GTEST_SKIP() << pg.skipReason();
    uri_ = pg.freshDatabase();
    ASSERT_FALSE(uri_.empty());
    auto opened = svc::openStore(uri_, 4);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened.value());
  }
  svc::Store& store() { return *store_; }

  TempDir dir_;
  std::string uri_;
  std::unique_ptr<svc::Store> store_;
};

TEST_P(EachStore, KeepsDevicesPerAccountAndTakesCodesOnce) {
  svc::Store& st = store();
  svc::AccountRecord a{"acct1", "o'hara@example.com", "", 1};
  auto made = st.ensureAccount(a);
  ASSERT_TRUE(made);
  auto again = st.ensureAccount(svc::AccountRecord{"acct2", "o'hara@example.com", "", 2});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().id, "acct1");
  // Accounts without an address are all distinct.
  ASSERT_TRUE(st.ensureAccount(svc::AccountRecord{"acct3", "", "", 3}));
  ASSERT_TRUE(st.ensureAccount(svc::AccountRecord{"acct4", "", "", 4}));

  // One key on two accounts: the one used most recently comes first.
  svc::DeviceRecord d{"acct1", "dev1", "pub", "nonce22", "one", "linux-laptop", 10, 10, 0};
  ASSERT_TRUE(st.putDevice(d));
  d.accountId = "acct3";
  ASSERT_TRUE(st.putDevice(d));
  ASSERT_TRUE(st.touchDevice("acct3", "dev1", 50));
  auto byDev = st.devicesByDev("nonce22");
  ASSERT_TRUE(byDev);
  ASSERT_EQ(byDev.value().size(), 2u);
  EXPECT_EQ(byDev.value()[0].accountId, "acct3");

  // Codes: tries are counted per client and on the code; the requester is
  // marked; a new code starts every client's tries again; tries lapse.
  const std::string e = "o'hara@example.com";
  ASSERT_TRUE(st.putCode(svc::CodeRecord{e, "h1", 0, 100, 0, "10.0.0.1"}));
  auto tryAt = [&](const std::string& client, int64_t now) {
    auto t = st.countCodeAttempt(e, client, now, now + 100);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? t.value() : svc::CodeTry{};
  };
  svc::CodeTry t = tryAt("10.0.0.2", 1);
  ASSERT_TRUE(t.code);
  EXPECT_EQ(t.code->attempts, 1);
  EXPECT_EQ(t.clientTries, 1);
  EXPECT_FALSE(t.requester);
  t = tryAt("10.0.0.2", 2);
  EXPECT_EQ(t.code->attempts, 2);
  EXPECT_EQ(t.clientTries, 2);
  t = tryAt("10.0.0.1", 3);
  EXPECT_EQ(t.code->attempts, 3);
  EXPECT_EQ(t.clientTries, 1);
  EXPECT_TRUE(t.requester);
  EXPECT_EQ(tryAt("10.0.0.2", 101).clientTries, 1) << "lapsed tries start again";
  ASSERT_TRUE(st.putCode(svc::CodeRecord{e, "h2", 200, 300, 0, "10.0.0.3"}));
  t = tryAt("10.0.0.2", 201);
  EXPECT_EQ(t.code->attempts, 1);
  EXPECT_EQ(t.clientTries, 1) << "a new code gives every client new tries";
  EXPECT_FALSE(st.takeCode(e, "h1").value());
  EXPECT_TRUE(st.takeCode(e, "h2").value());
  EXPECT_FALSE(st.takeCode(e, "h2").value());
  t = tryAt("10.0.0.2", 202);
  EXPECT_FALSE(t.code);
  EXPECT_EQ(t.clientTries, 1) << "a code taken clears the tries for the address";
  EXPECT_EQ(tryAt("10.0.0.2", 203).clientTries, 2) << "tries count with no code pending";

  ASSERT_TRUE(st.putToken(svc::TokenRecord{"th", "acct1", "dev1", "pub", 0, 100}));
  EXPECT_TRUE(st.removeDevice("acct1", "dev1").value());
  EXPECT_FALSE(st.tokenByHash("th").value().has_value()) << "a removed device's tokens go too";
  EXPECT_TRUE(st.deleteAccount("acct3").value());
  EXPECT_TRUE(st.devicesByDev("nonce22").value().empty());
}


TEST_P(EachStore, KeepsTextAsGiven) {
  svc::Store& st = store();
  ASSERT_TRUE(st.ensureAccount(svc::AccountRecord{"acct1", "x@example.com", "", 1}));
  // Quotes, backslashes, SQL and non-ASCII text are values, nothing more.
  const std::string name = "Bob's \\ '); DROP TABLE devices; -- \xc3\xa9\xe2\x82\xac";
  ASSERT_TRUE(st.putDevice(svc::DeviceRecord{"acct1", "dev1", "pub", "n", name, "linux", 5, 5, 0}));
  ASSERT_TRUE(st.putDevice(svc::DeviceRecord{"acct1", "Dev0", "pub", "n", "b", "", 5, 5, 0}));
  auto rows = st.devices("acct1");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows.value().size(), 2u);
  EXPECT_EQ(rows.value()[0].id, "Dev0") << "equal times order by ID, byte for byte";
  EXPECT_EQ(rows.value()[1].name, name);
  EXPECT_TRUE(st.renameDevice("acct1", "dev1", "it's").value());
  EXPECT_EQ(st.device("acct1", "dev1").value()->name, "it's");
  EXPECT_FALSE(st.renameDevice("acct1", "nobody", "x").value());
  // A rejoin updates the key fields but keeps created and last seen.
  ASSERT_TRUE(st.touchDevice("acct1", "dev1", 77).value());
  ASSERT_TRUE(st.putDevice(svc::DeviceRecord{"acct1", "dev1", "pub2", "n2", "new", "mac", 99, 99, 0}));
  auto d = st.device("acct1", "dev1");
  ASSERT_TRUE(d && d.value());
  EXPECT_EQ(d.value()->pub, "pub2");
  EXPECT_EQ(d.value()->created, 5);
  EXPECT_EQ(d.value()->joined, 99);
  EXPECT_EQ(d.value()->lastSeen, 77);
  // Challenges are taken once; identities link to one account.
  ASSERT_TRUE(st.putChallenge(svc::ChallengeRecord{"ch", "n", 10}));
  EXPECT_TRUE(st.takeChallenge("ch").value().has_value());
  EXPECT_FALSE(st.takeChallenge("ch").value().has_value());
  ASSERT_TRUE(st.linkIdentity("google", "sub'1", "acct1"));
  EXPECT_EQ(st.accountByIdentity("google", "sub'1").value()->id, "acct1");
  ASSERT_TRUE(st.setPasswordHash("acct1", "ph"));
  EXPECT_EQ(st.accountById("acct1").value()->passwordHash, "ph");
  // Expired tokens go with the pruner, live ones stay.
  ASSERT_TRUE(st.putToken(svc::TokenRecord{"old", "acct1", "dev1", "pub", 0, 10}));
  ASSERT_TRUE(st.putToken(svc::TokenRecord{"new", "acct1", "dev1", "pub", 0, 1000}));
  ASSERT_TRUE(st.pruneExpired(500));
  EXPECT_FALSE(st.tokenByHash("old").value().has_value());
  EXPECT_TRUE(st.tokenByHash("new").value().has_value());
}

INSTANTIATE_TEST_SUITE_P(Store, EachStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Two service processes on one PostgreSQL database.
class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    PgCluster& pg = PgCluster::shared();
    if (!pg.skipReason().empty()) GTEST_SKIP() << pg.skipReason();
    uri_ = pg.freshDatabase();
    ASSERT_FALSE(uri_.empty());
    for (auto* s : {&one_, &two_}) {
      auto opened = svc::openStore(uri_, 4);
      ASSERT_TRUE(opened) << opened.error().message();
      *s = std::move(opened.value());
    }
  }
  std::string uri_;
  std::unique_ptr<svc::Store> one_, two_;
};

TEST_F(SharedStore, OneAccountPerAddressWhoeverCreatesIt) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      svc::Store& st = i % 2 ? *one_ : *two_;
      auto a = st.ensureAccount(svc::AccountRecord{"acct" + std::to_string(i), "same@example.com", "", 1});
      if (a) ids[i] = a.value().id;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_FALSE(ids[0].empty());
}

TEST_F(SharedStore, RateLimitsHoldAcrossProcesses) {
  svc::ManualClock clock;
  ASSERT_NE(one_->sharedLimits(), nullptr);
  auto l1 = svc::makeLimiter(one_->sharedLimits(), "codes", 10, 1h, clock);
  auto l2 = svc::makeLimiter(two_->sharedLimits(), "codes", 10, 1h, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      svc::Limiter& l = i % 2 ? *l1 : *l2;
      for (int k = 0; k < 5; ++k) allowed += l.allow("10.0.0.1") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 10) << "40 tries from both processes, 10 allowed in all";
  EXPECT_FALSE(l1->wouldAllow("10.0.0.1"));
  EXPECT_TRUE(l1->wouldAllow("10.0.0.2")) << "other keys are counted apart";
  auto other = svc::makeLimiter(one_->sharedLimits(), "sign-ins", 10, 1h, clock);
  EXPECT_TRUE(other->wouldAllow("10.0.0.1")) << "and other limits too";
  clock.advance(1h + 1ms);
  EXPECT_TRUE(l2->allow("10.0.0.1")) << "events leave the window";
  l2->count("10.0.0.3");
  l1->reset("10.0.0.3");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l1->allow("10.0.0.3"));
  EXPECT_FALSE(l2->allow("10.0.0.3"));
}

TEST_F(SharedStore, KeepsItsSchemaAndRefusesANewerOne) {
  ASSERT_TRUE(one_->ensureAccount(svc::AccountRecord{"acct1", "a@example.com", "", 1}));
  one_.reset();
  two_.reset();
  // Opening again changes nothing.
  auto again = svc::openStore(uri_, 1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again.value()->accountByEmail("a@example.com").value()->id, "acct1");
  again.value().reset();
  // A database a later service version updated is left alone.
  auto conn = svc::PgConn::connect(uri_);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn.value()->exec("UPDATE schema_version SET version = 99"));
  auto newer = svc::openStore(uri_, 1);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer"), std::string::npos) << newer.error().message();
}

TEST_F(SharedStore, OnlyConnectionsForRebuiltStateSkipWaitingForTheDisk) {
  // The test cluster itself runs without waiting for the disk: what counts
  // is whether the connection asked for that.
  struct Case {
    svc::PgCommit commit;
    bool askedOff;
  };
  for (const Case& c : {Case{svc::PgCommit::Durable, false}, Case{svc::PgCommit::Fast, true}}) {
    auto conn = svc::PgConn::connect(uri_, c.commit);
    ASSERT_TRUE(conn) << conn.error().message();
    auto shown = conn.value()->exec("SELECT setting, source FROM pg_settings WHERE name = 'synchronous_commit'");
    ASSERT_TRUE(shown) << shown.error().message();
    bool askedOff = shown.value().text(0, 0) == "off" && shown.value().text(0, 1) == "client";
    EXPECT_EQ(askedOff, c.askedOff) << shown.value().text(0, 0) << " from " << shown.value().text(0, 1);
  }
  // The device's last-seen time, written at every sign-in, still lands.
  ASSERT_TRUE(one_->ensureAccount(svc::AccountRecord{"acct1", "a@example.com", "", 1}));
  ASSERT_TRUE(one_->putDevice(svc::DeviceRecord{"acct1", "dev1", "pub", "nonce", "one", "linux-server", 1, 1, 0}));
  EXPECT_TRUE(one_->touchDevice("acct1", "dev1", 4242).value());
  EXPECT_FALSE(one_->touchDevice("acct1", "nobody", 4242).value());
  EXPECT_EQ(two_->device("acct1", "dev1").value()->lastSeen, 4242);
}

TEST_F(SharedStore, APreparedStatementRunsAgainWithOnlyItsValues) {
  auto conn = svc::PgConn::connect(uri_);
  ASSERT_TRUE(conn) << conn.error().message();
  svc::PgConn& c = *conn.value();
  const std::string sql = "SELECT $1::text || '|' || $2::text";
  // Values travel as they are: quotes, backslashes, braces and commas (what
  // an array literal would have to escape), an empty text and NULL.
  struct Case {
    svc::PgParam a, b;
    std::string want;
    bool null;
  };
  const Case cases[] = {
      {std::string("one"), std::string("two"), "one|two", false},
      {std::string(R"(a"b\c{d,e})"), std::string("'; DROP TABLE devices; --"),
       R"(a"b\c{d,e}|'; DROP TABLE devices; --)", false},
      {std::string(""), std::string(""), "|", false},
      {std::string("x"), std::nullopt, "", true},
  };
  for (const Case& k : cases) {
    auto r = c.execPrepared("joined", sql, {k.a, k.b});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().isNull(0, 0), k.null);
    if (!k.null) EXPECT_EQ(r.value().text(0, 0), k.want);
  }
  // Another name on the same connection is its own statement.
  auto other = c.execPrepared("count", "SELECT count(*) FROM devices WHERE account = $1", {std::string("nobody")});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other.value().i64(0, 0), 0);
  EXPECT_EQ(c.execPrepared("joined", sql, {std::string("p"), std::string("q")}).value().text(0, 0), "p|q");
  // A statement the server refuses stays an error on every run, and the
  // connection goes on serving.
  for (int i = 0; i < 2; ++i) {
    auto bad = c.execPrepared("bad", "SELECT FROM nowhere_at_all WHERE $1", {std::string("1")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("store: query:", 0), 0u) << bad.error().message();
  }
  EXPECT_FALSE(c.broken());
  EXPECT_EQ(c.execPrepared("joined", sql, {std::string("r"), std::string("s")}).value().text(0, 0), "r|s");
}

TEST(PostgresStore, AServerThatIsNotThereIsAnError) {
  TempDir dir;
  auto opened = svc::openStore("postgresql:///postgres?host=" + dir.path() + "&connect_timeout=2", 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("store: connect:", 0), 0u) << opened.error().message();
}

}  // namespace
}  // namespace qlm::testing
