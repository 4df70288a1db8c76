// The account service against the real service object on 127.0.0.1, spoken
// to over HTTP, with a clock the tests move (code and token expiry).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/account/labels.h"
#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "service/store.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;

// A verifier as the program makes it: 32 bytes in base64url.
std::string verifierOf(const std::string& seed) {
  return base64UrlEncode(sha256("verifier|" + seed));
}

class AccountService : public ::testing::Test {
 protected:
  InProcessService svc;
  ServiceDriver& d() { return *svc.driver; }
  TestDevice dev = TestDevice::make();

  void expectRefused(const HttpResult& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.body << r.error;
    EXPECT_EQ(jsonText(r.body, "error"), text);
  }
};

TEST_F(AccountService, CodeFromTheOutboxSignsInOnceAndKeepsOneAccountPerAddress) {
  ASSERT_TRUE(svc.server);
  ASSERT_EQ(d().post("/v1/app/email/code", jsonOf({{"email", "  Ann@Example.COM "}})).status, 200);
  std::string code = readCodeFromOutbox(d().outbox(), "ann@example.com");
  ASSERT_EQ(code.size(), 6u) << "the code goes to the normalised address";

  HttpResult first = d().emailSignIn(dev, "ann@example.com", " " + code + " ");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string account = jsonText(first.body, "account");
  EXPECT_FALSE(jsonText(first.body, "token").empty());
  EXPECT_EQ(jsonText(first.body, "device"), dev.id);

  expectRefused(d().emailSignIn(dev, "ann@example.com", code), 401,
                "That code has expired. Ask for a new one.");

  TestDevice other = TestDevice::make();
  HttpResult second = d().emailSignIn(other, "ANN@example.com", d().mailCode("ann@example.com"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(jsonText(second.body, "account"), account);

  // Message files are private to the service user.
  struct stat st {};
  bool sawFile = false;
  for (const auto& e : std::filesystem::directory_iterator(d().outbox())) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    sawFile = true;
  }
  EXPECT_TRUE(sawFile);
}

TEST_F(AccountService, CodeRefusalsGiveTheirTexts) {
  ASSERT_TRUE(svc.server);
  std::string code = d().mailCode("bo@example.com");
  std::string wrong = code == "000000" ? "111111" : "000000";
  expectRefused(d().emailSignIn(dev, "bo@example.com", wrong), 401,
                "That code is not right. Check the e-mail and try again.");
  expectRefused(d().emailSignIn(dev, "bo@example.com", "12ab"), 401,
                "That code is not right. Check the e-mail and try again.");

  svc.clock.advance(10min + 1ms);
  expectRefused(d().emailSignIn(dev, "bo@example.com", code), 401,
                "That code has expired. Ask for a new one.");

  // Five attempts per code: the fifth wrong one ends it, and then even the
  // right code is refused.
  code = d().mailCode("bo@example.com");
  wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) {
    expectRefused(d().emailSignIn(dev, "bo@example.com", wrong), 401,
                  "That code is not right. Check the e-mail and try again.");
  }
  expectRefused(d().emailSignIn(dev, "bo@example.com", wrong), 403,
                "Too many wrong codes. Ask for a new one.");
  expectRefused(d().emailSignIn(dev, "bo@example.com", code), 403,
                "Too many wrong codes. Ask for a new one.");

  expectRefused(d().emailSignIn(dev, "nobody@example.com", "123456"), 401,
                "That code has expired. Ask for a new one.");
  for (const char* bad : {"", "no-at-sign", "a@b", "a@@b.c", "a b@c.de", "x@y.z\r\nBcc: e@f.g"}) {
    expectRefused(d().post("/v1/app/email/code", jsonOf({{"email", bad}})), 400,
                  "Enter a valid e-mail address.");
  }
}

TEST_F(AccountService, PasswordIsStoredOnlyAsASaltedHashOfTheVerifier) {
  ASSERT_TRUE(svc.server);
  std::string v = verifierOf("correct horse");
  std::string code = d().mailCode("cy@example.com");
  HttpResult set = d().emailSignIn(dev, "cy@example.com", code, "", v);
  ASSERT_EQ(set.status, 200) << set.body;

  auto acct = svc.server->store().accountByEmail("cy@example.com");
  ASSERT_TRUE(acct && acct.value());
  const std::string& stored = acct.value()->passwordHash;
  EXPECT_EQ(stored.rfind("a2id$", 0), 0u);
  EXPECT_EQ(stored.find(v), std::string::npos);

  HttpResult ok = d().emailSignIn(dev, "CY@example.com ", "", v);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonText(ok.body, "account"), jsonText(set.body, "account"));

  expectRefused(d().emailSignIn(dev, "cy@example.com", "", verifierOf("wrong")), 401,
                "Wrong e-mail address or password.");
  // An address without an account, or without a password, answers the same.
  expectRefused(d().emailSignIn(dev, "dee@example.com", "", v), 401,
                "Wrong e-mail address or password.");
  expectRefused(d().emailSignIn(dev, "cy@example.com", "", "short"), 400,
                "The request could not be read.");
  expectRefused(d().emailSignIn(dev, "cy@example.com", d().mailCode("cy@example.com"), "", "not-a-verifier"),
                400, "The request could not be read.");
}

TEST_F(AccountService, RequestsAreLimitedPerAddress) {
  ASSERT_TRUE(svc.server);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(d().post("/v1/app/email/code", jsonOf({{"email", "eve@example.com"}})).status, 200);
  }
  expectRefused(d().post("/v1/app/email/code", jsonOf({{"email", "eve@example.com"}})), 429,
                "Too many requests. Try again in a few minutes.");
  EXPECT_EQ(d().post("/v1/app/email/code", jsonOf({{"email", "fay@example.com"}})).status, 200);
  svc.clock.advance(61min);
  EXPECT_EQ(d().post("/v1/app/email/code", jsonOf({{"email", "eve@example.com"}})).status, 200);

  // Ten wrong passwords in 15 minutes lock the address, even for the right one.
  std::string v = verifierOf("pw");
  ASSERT_EQ(d().emailSignIn(dev, "gus@example.com", d().mailCode("gus@example.com"), "", v).status, 200);
  for (int i = 0; i < 10; ++i) {
    expectRefused(d().emailSignIn(dev, "gus@example.com", "", verifierOf("bad")), 401,
                  "Wrong e-mail address or password.");
  }
  expectRefused(d().emailSignIn(dev, "gus@example.com", "", v), 429,
                "Too many attempts. Try again in a few minutes.");
  svc.clock.advance(16min);
  EXPECT_EQ(d().emailSignIn(dev, "gus@example.com", "", v).status, 200);
}

TEST_F(AccountService, TokensAreRenewedWithASignedChallenge) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(dev, "hal@example.com");
  // Before the join the service knows no device with this key.
  expectRefused(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})), 403, "signed out");
  ASSERT_EQ(d().join(dev, token, "desk").status, 200);

  HttpResult c = d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}}));
  ASSERT_EQ(c.status, 200) << c.body;
  std::string challenge = jsonText(c.body, "challenge");
  std::string sig = dev.sign(std::string(kRenewalLabel) + challenge);
  HttpResult t = d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", challenge}, {"sig", sig}}));
  ASSERT_EQ(t.status, 200) << t.body;
  std::string renewed = jsonText(t.body, "token");
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, token);
  // A challenge is good once.
  expectRefused(d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", challenge}, {"sig", sig}})),
                401, "The sign-in check has expired. Try again.");

  // Signed with another key, or with the label left out.
  TestDevice thief = TestDevice::make();
  using Signer = std::function<std::string(const std::string&)>;
  for (const Signer& signer : {Signer([&](const std::string& ch) { return thief.sign(std::string(kRenewalLabel) + ch); }),
                               Signer([&](const std::string& ch) { return dev.sign(ch); })}) {
    std::string ch = jsonText(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})).body, "challenge");
    ASSERT_FALSE(ch.empty());
    expectRefused(d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", ch}, {"sig", signer(ch)}})),
                  401, "This computer's key was not accepted.");
  }

  // Tokens expire; the program renews long before.
  svc.clock.advance(61min);
  expectRefused(d().join(dev, renewed, "desk"), 401, "Your sign-in has expired. Sign in again.");
}

TEST_F(AccountService, SigningOutRemovesTheDeviceAndItsTokens) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(dev, "ida@example.com");
  HttpResult j = d().join(dev, token, "laptop");
  ASSERT_EQ(j.status, 200);
  std::string account = jsonText(j.body, "account");

  expectRefused(httpCall(d().endpoint(), "DELETE", "/v1/app/device"), 401,
                "You are signed out. Sign in again.");
  EXPECT_EQ(httpCall(d().endpoint(), "DELETE", "/v1/app/device", "", token).status, 200);
  expectRefused(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})), 403, "signed out");
  expectRefused(d().join(dev, token, "laptop"), 401, "You are signed out. Sign in again.");
  int status = 0;
  EXPECT_FALSE(WsClient::open(d().endpoint(), d().connectTarget(account, dev.id), &status));
  EXPECT_EQ(status, 403);

  // Deleting the account takes every device with it.
  TestDevice other = TestDevice::make();
  std::string otherToken = d().signIn(other, "ida@example.com");
  ASSERT_EQ(jsonText(d().join(other, otherToken, "desk").body, "account"), account);
  EXPECT_EQ(httpCall(d().endpoint(), "DELETE", "/v1/app/me", "", otherToken).status, 200);
  EXPECT_FALSE(WsClient::open(d().endpoint(), d().connectTarget(account, other.id), &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(svc.server->store().accountById(account).value().has_value());
}

TEST(AccountServiceLimits, CodesArePerClientAddressToo) {
  svc::AccountLimits limits;
  limits.codesPerClient = 2;
  InProcessService svc(limits);
  ASSERT_TRUE(svc.server);
  EXPECT_EQ(svc.driver->post("/v1/app/email/code", jsonOf({{"email", "a@example.com"}})).status, 200);
  EXPECT_EQ(svc.driver->post("/v1/app/email/code", jsonOf({{"email", "b@example.com"}})).status, 200);
  HttpResult third = svc.driver->post("/v1/app/email/code", jsonOf({{"email", "c@example.com"}}));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(jsonText(third.body, "error"), "Too many requests. Try again in a few minutes.");
  // Another client address has its own allowance.
  Endpoint elsewhere = svc.driver->endpoint();
  elsewhere.bindAddress = "127.0.0.2";
  EXPECT_EQ(httpCall(elsewhere, "POST", "/v1/app/email/code", jsonOf({{"email", "c@example.com"}})).status, 200);
}

TEST_F(AccountService, AppleAnswerIsSentOnToTheProgramsLoopbackPort) {
  ASSERT_TRUE(svc.server);
  HttpResult r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return",
                          "state=51234.Ab-_9&id_token=h.p.s&code=c%2B1",
                          "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.location, "http://127.0.0.1:51234/?state=51234.Ab-_9&id_token=h.p.s&code=c%2B1");
  EXPECT_EQ(r.cacheControl, "no-store");

  r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return",
               "state=80.x&error=user_cancelled_authorize", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.location, "http://127.0.0.1:80/?state=80.x&error=user_cancelled_authorize&error_description=");

  for (const char* state : {"", "x.1", "0.abc", "65536.abc", "123", "-1.abc", "12a.b"}) {
    r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return",
                 std::string("state=") + state + "&id_token=t", "", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 400) << state;
    EXPECT_TRUE(r.location.empty());
  }
}

TEST_F(AccountService, MalformedRequestsAreRefusedPlainly) {
  ASSERT_TRUE(svc.server);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/app/email/code", "not json", 400, "The request could not be read."},
      {"POST", "/v1/app/email/code", R"({"email": 5})", 400, "The request could not be read."},
      {"POST", "/v1/app/email/signin", R"({"app":"other","pub":"x","email":"a@b.cd","code":"1"})", 400,
       "The request could not be read."},
      {"POST", "/v1/app/token/challenge", R"({"dev":"short"})", 400, "The request could not be read."},
      {"GET", "/v1/app/email/code", "", 405, "Method not allowed."},
      {"POST", "/v1/nothing", "{}", 404, "Not found."},
      {"POST", "/v1/app/signin", jsonOf({{"app", "quillmoor"}, {"pub", dev.pubText}, {"id_token", "a.b.c"}}),
       503, "Sign-in with this provider is not available on this service. Use your e-mail address."},
  };
  for (const Case& c : cases) {
    HttpResult r = httpCall(d().endpoint(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(jsonText(r.body, "error"), c.error) << c.path;
  }
  // Bodies over 64 KiB are not read.
  EXPECT_EQ(d().post("/v1/app/email/code", std::string(70000, ' ')).status, 413);
}

TEST_F(AccountService, LogsCarryNoSecrets) {
  ASSERT_TRUE(svc.server);
  std::vector<std::string> lines;
  std::mutex mu;
  setLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  });
  std::string v = verifierOf("secret");
  std::string code = d().mailCode("jo@example.com");
  HttpResult r = d().emailSignIn(dev, "jo@example.com", code, "", v);
  std::string token = jsonText(r.body, "token");
  ASSERT_EQ(d().join(dev, token, "desk").status, 200);
  (void)d().emailSignIn(dev, "jo@example.com", "", verifierOf("wrong"));
  EXPECT_EQ(httpCall(d().endpoint(), "DELETE", "/v1/app/device", "", token).status, 200);
  setLogSink(nullptr);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    for (const std::string& secret : {code, token, v, std::string("jo@example.com")}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace qlm::testing
