// The service's smaller parts on their own: raw JSON members, URL forms,
// the rate limiter, password hashing, settings, the SQLite store's schema
// update and the SMTP sender (against a minimal SMTP server on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/json_raw.h"
#include "core/proto/labels.h"
#include "service/bus_pack.h"
#include "service/mailer.h"
#include "service/password_hash.h"
#include "service/rate_limit.h"
#include "service/settings.h"
#include "service/store.h"
#include "service/url.h"
#include "tests/unit/service/fake_smtp.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using svc::ManualClock;

TEST(JsonRaw, FindsTheExactTextOfAMember) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"t":"signal","data":{"a": [1, 2.50]} })", "data", R"({"a": [1, 2.50]})"},
      {R"({"data" : "x\"}" , "t":1})", "data", R"("x\"}")"},
      {R"({"d\u0061ta":true})", "data", "true"},
      {R"({"DATA":1,"data":2})", "data", "2"},
      {R"({"DATA":1})", "data", "1"},
      {R"({"data":1,"data":-3e5})", "data", "-3e5"},
      {R"({"nested":{"data":1}})", "data", std::nullopt},
      {R"([{"data":1}])", "data", std::nullopt},
      {R"({})", "data", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = rawMember(c.text, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
  }
}

TEST(BusPack, SharesNotificationsPerChannelInOrderAndWithinTheLimit) {
  using svc::BusNote;
  constexpr size_t kLimit = 200;
  std::vector<BusNote> sent;
  // Messages with newlines and digits (as JSON may hold), one over the
  // limit, interleaved over three channels.
  for (int i = 0; i < 40; ++i) {
    std::string body = "s\nsender\n" + std::to_string(i) + "\n{\"n\":\n" + std::string(size_t(i % 7), '9') + "}";
    sent.push_back({"qlm_" + std::to_string(i % 3), body});
    if (i == 17) sent.push_back({"qlm_1", std::string(250, 'x')});
  }
  std::vector<BusNote> notes = svc::packNotes(sent, kLimit);
  EXPECT_LT(notes.size(), sent.size() / 3);
  std::map<std::string, std::vector<std::string>> got, want;
  for (const BusNote& b : sent) want[b.channel].push_back(b.payload);
  for (const BusNote& n : notes) {
    if (n.payload.size() > kLimit) {
      EXPECT_EQ(n.payload, std::string(250, 'x')) << "only a lone large message";
    }
    for (std::string& m : svc::unpackNote(n.payload)) got[n.channel].push_back(std::move(m));
  }
  EXPECT_EQ(got, want);

  // A lone message travels as itself.
  auto one = svc::packNotes({{"qlm_a", "c\nx\n1\nacct\n\n\n"}}, kLimit);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].payload, "c\nx\n1\nacct\n\n\n");
}

TEST(BusPack, AMalformedPackYieldsOnlyTheWholeItemsBeforeTheFault) {
  struct Case {
    std::string payload;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"+3\nabc2\nde", {"abc", "de"}},
      {"+3\nabc9\nde", {"abc"}},                  // longer than what is left
      {"+3\nabcx\nde", {"abc"}},                  // not a length
      {"+3\nabc\nde", {"abc"}},                   // empty length
      {"+99999999999999999999\nx", {}},           // no overflow
      {"+", {}},
      {"s\nplain", {"s\nplain"}},
  };
  for (const Case& c : cases) EXPECT_EQ(svc::unpackNote(c.payload), c.want) << c.payload;
}

TEST(UrlForms, DecodeAndEncodeTheWayBrowsersDo) {
  auto f = svc::parseForm("state=5.a%2Bb&id_token=x+y&empty=&state=second&bad=%zz");
  EXPECT_EQ(f["state"], "5.a+b");
  EXPECT_EQ(f["id_token"], "x y");
  EXPECT_EQ(f["empty"], "");
  EXPECT_EQ(f["bad"], "%zz");
  EXPECT_EQ(svc::formEncode({{"state", "1.a b"}, {"code", "é&="}}), "state=1.a+b&code=%C3%A9%26%3D");
  EXPECT_EQ(svc::splitTarget("/v1/connect?account=a&device=d"),
            (std::pair<std::string, std::string>{"/v1/connect", "account=a&device=d"}));
}

TEST(RateLimiter, CountsWithinASlidingWindow) {
  ManualClock clock;
  svc::RateLimiter lim(3, 10s, clock);
  EXPECT_TRUE(lim.allow("a"));
  clock.advance(4s);
  EXPECT_TRUE(lim.allow("a"));
  EXPECT_TRUE(lim.allow("a"));
  EXPECT_FALSE(lim.allow("a"));
  EXPECT_TRUE(lim.allow("b"));
  clock.advance(6s);  // the first event leaves the window
  EXPECT_TRUE(lim.wouldAllow("a"));
  EXPECT_TRUE(lim.allow("a"));
  EXPECT_FALSE(lim.allow("a"));
  lim.reset("a");
  EXPECT_TRUE(lim.allow("a"));
}

TEST(PasswordHash, SaltedAndCheckedInFull) {
  std::string v = base64UrlEncode(sha256("pw"));
  auto h1 = svc::hashVerifier(v);
  auto h2 = svc::hashVerifier(v);
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(h1.value(), h2.value()) << "each hash has its own salt";
  EXPECT_TRUE(svc::checkVerifier(v, h1.value()));
  EXPECT_FALSE(svc::checkVerifier(base64UrlEncode(sha256("other")), h1.value()));
  std::string tampered = h1.value();
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  for (const std::string& stored :
       {tampered, std::string(""), std::string("a2id$t=99,m=8192,p=1$x$y"), std::string("plain")}) {
    EXPECT_FALSE(svc::checkVerifier(v, stored)) << stored;
  }
  // Computed apart from this code (Argon2id with 2 passes, 8 MiB, 1 lane
  // over the verifier's text, salt bytes 0 to 15): a stored hash keeps
  // matching in every build.
  EXPECT_TRUE(svc::checkVerifier(
      "verifier-text", "a2id$t=2,m=8192,p=1$AAECAwQFBgcICQoLDA0ODw$UdUj0PHZPHW0LxASwu1yD4ZuemGepLZZreRTnX5-5BU"));
}

TEST(Settings, FileThenCommandLine) {
  TempDir dir;
  std::ofstream(dir.sub("s.json")) << R"({"listen": "[::1]:9000", "data": "d1", "threads": 3,
      "auth_label": "abcdefghijk\n", "smtp_url": "smtps://mail.example:465", "smtp_password": "pw",
      "trusted_proxies": ["10.0.0.1"]})";
  std::vector<std::string> args = {"quillmoor-service", "--config",        dir.sub("s.json"), "--data",
                                   dir.sub("d2"),       "--renewal-label", "0123456789ab|",   "--workers=7"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  auto parsed = svc::parseServiceArgs(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(parsed) << parsed.error().message();
  svc::ServiceSettings s = parsed.value().settings;
  ASSERT_TRUE(svc::finishSettings(s));
  EXPECT_EQ(s.listenHost, "::1");
  EXPECT_EQ(s.listenPort, 9000);
  EXPECT_EQ(s.dataDir, dir.sub("d2"));
  EXPECT_EQ(s.database, dir.sub("d2") + "/service.db");
  EXPECT_EQ(s.outbox, dir.sub("d2") + "/outbox");
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.workers, 7);
  EXPECT_EQ(s.authLabel, "abcdefghijk\n");
  EXPECT_EQ(s.renewalLabel, "0123456789ab|");
  EXPECT_EQ(s.smtp.password, "pw");
  EXPECT_EQ(s.trustedProxies, std::vector<std::string>{"10.0.0.1"});

  // Defaults are the program's own labels.
  svc::ServiceSettings plain;
  plain.dataDir = dir.sub("d3");
  ASSERT_TRUE(svc::finishSettings(plain));
  EXPECT_EQ(plain.authLabel, kServiceAuthLabel);
  EXPECT_EQ(plain.renewalLabel, kRenewalLabel);
}

TEST(Settings, WarnsOfADatabasePasswordOnTheCommandLine) {
  struct Case {
    std::string uri;
    bool password;
  } cases[] = {
      {"postgresql://svc:secret@db.example.org/quillmoor", true},
      {"postgresql://db.example.org/quillmoor?user=svc&password=secret", true},
      {"postgres://svc@db.example.org:5432/quillmoor", false},
      {"postgresql:///quillmoor?host=/run/postgresql&passfile=/etc/qs/pgpass", false},
      {"/var/lib/qs/service.db", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc::uriHasPassword(c.uri), c.password) << c.uri;
    std::vector<std::string> argv = {"quillmoor-service", "--data", "/tmp/x", "--db", c.uri};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    auto parsed = svc::parseServiceArgs(static_cast<int>(raw.size()), raw.data());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value().settings.database, c.uri);
    EXPECT_EQ(parsed.value().warnings.size(), c.password ? 1u : 0u) << c.uri;
  }
}

// A database made before clients' code tries were kept: its pending code
// still works, and the new table arrives.
TEST(SqliteStore, OpensADatabaseOfTheEarlierSchema) {
  TempDir dir;
  const std::string path = dir.sub("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* oldSchema = R"sql(
    CREATE TABLE accounts(id TEXT PRIMARY KEY, email TEXT UNIQUE,
      password TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL);
    CREATE TABLE codes(email TEXT PRIMARY KEY, hash TEXT NOT NULL, created INTEGER NOT NULL,
      expires INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
    INSERT INTO accounts VALUES('acct1', 'old@example.com', '', 1);
    INSERT INTO codes VALUES('old@example.com', 'h-old', 5, 1000, 2);
    PRAGMA user_version = 1;)sql";
  ASSERT_EQ(sqlite3_exec(db, oldSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto opened = svc::openSqliteStore(path);
  ASSERT_TRUE(opened) << opened.error().message();
  svc::Store& st = *opened.value();
  EXPECT_EQ(st.accountByEmail("old@example.com").value()->id, "acct1");
  auto t = st.countCodeAttempt("old@example.com", "10.0.0.9", 10, 110);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t.value().code);
  EXPECT_EQ(t.value().code->attempts, 3);
  EXPECT_EQ(t.value().clientTries, 1);
  EXPECT_TRUE(st.takeCode("old@example.com", "h-old").value());
  EXPECT_TRUE(st.pruneExpired(2000));
  opened.value().reset();
  // Opening it again changes nothing.
  auto reopened = svc::openSqliteStore(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened.value()->accountByEmail("old@example.com").value()->id, "acct1");
}

TEST(ClientKey, CountsIPv6ByItsSlash64AndMappedIPv4AsIPv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::9]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(svc::clientKey(in), key) << in;
}

TEST(SmtpMailer, HandsTheMessageToTheServerAndReportsRefusals) {
  ManualClock clock;
  for (bool refuse : {false, true}) {
    FakeSmtp server(refuse);
    svc::SmtpSettings s;
    s.url = "smtp://127.0.0.1:" + std::to_string(server.port());
    s.from = "codes@quillmoor.example";
    auto m = svc::makeSmtpMailer(s, clock);
    ASSERT_TRUE(m);
    Status sent = m.value()->send(svc::MailMessage{"kim@example.com", "Subject line", "Body\n.dot line\n"});
    std::string wire = server.received();
    if (refuse) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message().rfind("smtp: ", 0), 0u) << sent.error().message();
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_NE(wire.find("MAIL FROM:<codes@quillmoor.example>"), std::string::npos) << wire;
    EXPECT_NE(wire.find("RCPT TO:<kim@example.com>"), std::string::npos);
    EXPECT_NE(wire.find("Subject: Subject line\r\n"), std::string::npos);
    EXPECT_NE(wire.find("\r\n..dot line\r\n"), std::string::npos) << "a leading dot is doubled";
  }
  // A URL that is not SMTP is refused at start.
  svc::SmtpSettings remote;
  remote.url = "ftp://mail.example";
  remote.from = "a@b.c";
  EXPECT_FALSE(svc::makeSmtpMailer(remote, clock));
}

TEST(SmtpMailer, AFailedSendIsNotReportedAsSent) {
  // A service whose SMTP server does not answer tells the program so.
  InProcessService svc({}, [](svc::ServiceSettings& s) { s.smtp.url = "smtp://127.0.0.1:1"; });
  ASSERT_TRUE(svc.server);
  HttpResult r = svc.driver->post("/v1/app/email/code", jsonOf({{"email", "lou@example.com"}}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(jsonText(r.body, "error"), "The code could not be sent. Try again later.");
}

}  // namespace
}  // namespace qlm::testing
