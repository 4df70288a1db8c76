// The account service against the real service object on 127.0.0.1, spoken
// to over HTTP, with a clock the tests move (code and token expiry).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "core/proto/labels.h"
#include "service/store.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;

// A verifier as the program makes it: 32 bytes in base64url.
std::string verifierOf(const std::string& seed) { return base64UrlEncode(sha256("verifier|" + seed)); }

// The tests compare the whole error text, so a change of wording in the service has to be made
// here too. This one comes with status 401 and kTooManyWrong with 403.
constexpr const char* kNotRight = "That code is not right. Check the e-mail and try again.";
constexpr const char* kTooManyWrong = "Too many wrong codes. Ask for a new one.";

// A six-digit code that is not `code`.
std::string otherThan(const std::string& code) { return code == "000000" ? "111111" : "000000"; }

// GoogleTest builds a new fixture object for each TEST_F, so limits, accounts and clock moves of
// one test do not carry over to the next. Tests that need other service settings use plain TEST
// and build their own InProcessService.
class AccountService : public ::testing::Test {
 protected:
  InProcessService svc;
  // Dereferences svc.driver without a check, which is why the tests assert svc.server before they
  // call it.
  ServiceDriver& d() { return *svc.driver; }
  TestDevice dev = TestDevice::make();

  // Uses EXPECT, so a mismatch is recorded and the test goes on. A failure is reported at the
  // lines of this helper; loops over cases therefore add SCOPED_TRACE to show which case it was.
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

  // The spaces around the code stand for a careless paste; the service has to ignore them.
  HttpResult first = d().emailSignIn(dev, "ann@example.com", " " + code + " ");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string account = jsonText(first.body, "account");
  EXPECT_FALSE(jsonText(first.body, "token").empty());
  EXPECT_EQ(jsonText(first.body, "device"), dev.id);

  // The code was spent by the sign-in above, and a spent code gets the same answer as a wrong one.
  expectRefused(d().emailSignIn(dev, "ann@example.com", code), 401, kNotRight);

  // A new device key and another spelling of the address must still lead to the same account id:
  // accounts hang on the normalised address, not on the device.
  TestDevice other = TestDevice::make();
  HttpResult second = d().emailSignIn(other, "ANN@example.com", d().mailCode("ann@example.com"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(jsonText(second.body, "account"), account);

  // Message files are private to the service user.
  struct stat st {};
  // Without this flag an empty outbox would pass, as the loop body would never run.
  bool sawFile = false;
  for (const auto& e : std::filesystem::directory_iterator(d().outbox())) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds; 0600 leaves read and write to the
    // owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    sawFile = true;
  }
  EXPECT_TRUE(sawFile);
}

TEST_F(AccountService, WrongUnknownUsedAndExpiredCodesGetOneAnswer) {
  ASSERT_TRUE(svc.server);
  // Each case has an address of its own; the answer never tells whether a
  // code is pending for it.
  struct Case {
    std::string name;
    // Does all the preparation a case needs for the given address and returns the answer to the
    // last sign-in, which is the one judged.
    std::function<HttpResult(const std::string& email)> attempt;
  };
  const std::vector<Case> cases = {
      {"wrong code", [&](const std::string& e) { return d().emailSignIn(dev, e, otherThan(d().mailCode(e))); }},
      {"not six digits",
       [&](const std::string& e) {
         (void)d().mailCode(e);
         // A code is pending here, so the refusal comes from what was sent and not from a missing
         // code.
         return d().emailSignIn(dev, e, "12ab");
       }},
      {"no code asked for", [&](const std::string& e) { return d().emailSignIn(dev, e, "123456"); }},
      {"expired code",
       [&](const std::string& e) {
         std::string code = d().mailCode(e);
         // One millisecond past the ten minutes a code lives. The clock stays moved for the later
         // cases, which is harmless because they ask for their own codes afterwards.
         svc.clock.advance(10min + 1ms);
         return d().emailSignIn(dev, e, code);
       }},
      {"code used already",
       [&](const std::string& e) {
         std::string code = d().mailCode(e);
         // EXPECT and not ASSERT: the ASSERT macros return without a value and would not compile
         // in a lambda that returns an HttpResult.
         EXPECT_EQ(d().emailSignIn(dev, e, code).status, 200);
         return d().emailSignIn(dev, e, code);
       }},
      {"code replaced by a newer one",
       [&](const std::string& e) {
         std::string code = d().mailCode(e);
         std::string newer = d().mailCode(e);
         // Two codes can come out equal by chance. The older one would then be valid and sign in,
         // so in that case a code that differs from both is sent instead.
         return d().emailSignIn(dev, e, code == newer ? otherThan(code) : code);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.attempt("case" + std::to_string(++n) + "@example.com"), 401, kNotRight);
  }

  // Five tries per code and client: the fifth wrong one ends them, and then
  // even the right code is refused to this client.
  std::string code = d().mailCode("bo@example.com");
  // Tries 1 to 4 are answered 401. Try 5, below, is still a wrong code but already gets 403, and
  // try 6 gets 403 although its code is right.
  for (int i = 0; i < 4; ++i) expectRefused(d().emailSignIn(dev, "bo@example.com", otherThan(code)), 401, kNotRight);
  expectRefused(d().emailSignIn(dev, "bo@example.com", otherThan(code)), 403, kTooManyWrong);
  expectRefused(d().emailSignIn(dev, "bo@example.com", code), 403, kTooManyWrong);
  // A new code gives new tries.
  EXPECT_EQ(d().emailSignIn(dev, "bo@example.com", d().mailCode("bo@example.com")).status, 200);

  // Covers an empty address, a missing or doubled @, a domain without a dot and a space. The last
  // entry has a line break followed by a Bcc header, which must not get as far as a mail message.
  for (const char* bad : {"", "no-at-sign", "a@b", "a@@b.c", "a b@c.de", "x@y.z\r\nBcc: e@f.g"}) {
    expectRefused(d().post("/v1/app/email/code", jsonOf({{"email", bad}})), 400, "Enter a valid e-mail address.");
  }
}

// Another client's guesses cannot spend the code of the one that asked for
// it, whether they come from one address or from many networks.
TEST(AccountServiceCodes, OthersWrongGuessesLeaveTheOwnersCodeUsable) {
  InProcessService svc({}, [](svc::ServiceSettings& s) { s.trustedProxies = {"127.0.0.1"}; });
  ASSERT_TRUE(svc.server);
  const ServiceDriver& d = *svc.driver;
  TestDevice owner = TestDevice::make(), thief = TestDevice::make();
  const std::string email = "vic@example.com";
  ServiceDriver attacker(d.endpoint(), d.outbox());
  Endpoint elsewhere = d.endpoint();
  elsewhere.bindAddress = "127.0.0.2";  // a real second address, not through the proxy rule
  ServiceDriver fromElsewhere(elsewhere, d.outbox());

  // One attacking client: the same answers whether or not a code is
  // pending (5 tries, then "too many"), and the owner still signs in.
  std::string code = d.mailCode(email);
  std::string wrong = otherThan(code);
  // The second address never asked for a code, yet must show the same run of answers. It starts
  // again at 401, so tries are counted per address as well as per client.
  for (const std::string& target : {email, std::string("nobody@example.com")}) {
    SCOPED_TRACE(target);
    for (int i = 1; i <= 20; ++i) {
      HttpResult r = fromElsewhere.emailSignIn(thief, target, wrong);
      // Requests 1 to 4 get 401 and requests 5 to 20 get 403, so the block holds and does not fall
      // back to the first answer.
      if (i < 5) {
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_EQ(jsonText(r.body, "error"), kNotRight);
      } else {
        EXPECT_EQ(r.status, 403) << i;
        EXPECT_EQ(jsonText(r.body, "error"), kTooManyWrong);
      }
    }
  }
  HttpResult stolen = fromElsewhere.emailSignIn(thief, email, code);
  EXPECT_EQ(stolen.status, 403) << "the attacker's tries are used up even for the right code";
  // The code was asked for through d, from another client address than the guesses, so the 20
  // wrong ones have not touched the tries of d.
  HttpResult mine = d.emailSignIn(owner, email, code);
  ASSERT_EQ(mine.status, 200) << mine.body;

  // Many networks (through a trusted proxy): together they get 50 tries on
  // a code, then no other client gets in with it, yet the client that
  // asked for the code still does.
  auto via = [&](const std::string& ip) {
    Endpoint ep = d.endpoint();
    ep.forwardedFor = ip;
    return ServiceDriver(ep, d.outbox());
  };
  ServiceDriver ownerNet = via("198.51.100.7");
  code = ownerNet.mailCode(email);
  wrong = otherThan(code);
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink can be called from other threads than the test's, so lines is touched under the lock.
  // It is set after the code was mailed and records the guessing phase.
  setLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  });
  int checked = 0;
  // Twelve networks with five tries make 60 requests. Networks 1 to 10 use up the 50 shared tries,
  // each with four 401 answers and one 403. Networks 11 and 12 find the code closed and get 403
  // from their first try, so they add nothing to checked.
  for (int net = 1; net <= 12; ++net) {
    ServiceDriver guesser = via("203.0.113." + std::to_string(net));
    for (int i = 0; i < 5; ++i) {
      HttpResult r = guesser.emailSignIn(thief, email, wrong);
      ASSERT_TRUE(r.status == 401 || r.status == 403) << r.status << r.body;
      if (r.status == 401) ++checked;
    }
  }
  EXPECT_EQ(checked, 40) << "each network's fifth try ends its own tries: 10 networks x 4 answered 'not right'";
  // This network has made no try of its own and sends the right code, so only the shared limit of
  // 50 can be the reason for the refusal.
  HttpResult late = via("203.0.113.200").emailSignIn(thief, email, code);
  EXPECT_EQ(late.status, 403) << "no client but the requester gets past 50 tries on one code";
  EXPECT_EQ(jsonText(late.body, "error"), kTooManyWrong);
  // Succeeds after the closing: the requester's tries are kept apart from the shared count.
  HttpResult again = ownerNet.emailSignIn(owner, email, code);
  EXPECT_EQ(again.status, 200) << again.body;
  setLogSink(nullptr);
  // The closing is logged once, without the address.
  std::lock_guard<std::mutex> g(mu);
  int closings = 0;
  for (const std::string& l : lines) {
    // Matches the wording of the service's log line, so the two have to change together. Requests
    // go on being refused after the closing, and a count of 1 shows that they do not log it again.
    if (l.find("closed to every client") != std::string::npos) ++closings;
    EXPECT_EQ(l.find(email), std::string::npos) << l;
  }
  EXPECT_EQ(closings, 1);
}

// Rate limits count an IPv6 client by its /64 and an IPv4-mapped address as
// the IPv4 address (the addresses arrive through a trusted proxy).
TEST(AccountServiceLimits, ClientsAreCountedByNetwork) {
  InProcessService svc({}, [](svc::ServiceSettings& s) { s.trustedProxies = {"127.0.0.1"}; });
  ASSERT_TRUE(svc.server);
  struct Case {
    std::string name;
    std::function<std::string(int)> address;  // of the i-th request
    // Thirty is the allowance of one client. The last case alternates between two /64 networks, 30
    // requests each, so all 60 pass.
    int allowed;                              // of 60
  };
  const std::vector<Case> cases = {
      {"60 addresses of one /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 30},
      {"random-looking interface IDs of one /64",
       [](int i) { return "2001:DB8:1:2:" + std::to_string(1000 + i) + ":ab:cd:" + std::to_string(i); }, 30},
      {"one IPv4 address, plain and IPv4-mapped",
       [](int i) { return std::string(i % 2 ? "::ffff:192.0.2.7" : "192.0.2.7"); }, 30},
      {"two /64s of one /48 have their own allowance",
       [](int i) { return std::string(i % 2 ? "2001:db8:1:3::1" : "2001:db8:1:4::1"); }, 60},
  };
  // Runs on across the cases, so no e-mail address is used twice. The limit per e-mail address is
  // then never reached and a 429 can only come from the count per client.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ok = 0;
    for (int i = 0; i < 60; ++i) {
      Endpoint ep = svc.driver->endpoint();
      ep.forwardedFor = c.address(i);
      HttpResult r =
          httpCall(ep, "POST", "/v1/app/email/code", jsonOf({{"email", "m" + std::to_string(++n) + "@example.com"}}));
      if (r.status == 200) {
        ++ok;
      } else {
        // Past the allowance the answer has to be 429; any other failure would lower ok as well
        // and must not pass for a limit.
        EXPECT_EQ(r.status, 429) << r.body << r.error;
      }
    }
    EXPECT_EQ(ok, c.allowed);
    svc.clock.advance(61min);  // the next case starts with fresh allowances
  }
}

TEST_F(AccountService, JsonBodiesNeedAJsonContentType) {
  ASSERT_TRUE(svc.server);
  struct Case {
    std::string contentType;
    int status;
  };
  // The first three are what a web page can make a browser send anywhere
  // without asking first.
  const std::vector<Case> cases = {
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"", 415},
      {"application/jsonp", 415},
      {"text/json", 415},
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON;charset=UTF-8", 200},
      {" application/json ; charset=utf-8", 200},
  };
  int n = 0;
  // The same kind of valid body is sent in each case, so the header alone decides. Case, outer
  // spaces and parameters such as charset are ignored, but the type itself must match in full:
  // application/jsonp is not accepted for its beginning, nor text/json for its ending.
  for (const Case& c : cases) {
    SCOPED_TRACE("Content-Type: " + c.contentType);
    // A new address per case keeps the outbox lookup below from finding the mail of an earlier
    // case.
    std::string email = "ct" + std::to_string(++n) + "@example.com";
    HttpResult r =
        httpCall(d().endpoint(), "POST", "/v1/app/email/code", jsonOf({{"email", email}}), "", c.contentType);
    EXPECT_EQ(r.status, c.status) << r.body << r.error;
    if (c.status == 415) {
      EXPECT_EQ(jsonText(r.body, "error"), "Send the request as JSON, with Content-Type: application/json.");
      EXPECT_EQ(readCodeFromOutbox(d().outbox(), email), "") << "a refused request sends no mail";
    } else {
      EXPECT_EQ(readCodeFromOutbox(d().outbox(), email).size(), 6u);
    }
  }
  // A sign-in posted as text/plain with the right code does nothing: the
  // code stays and signs in afterwards.
  std::string code = d().mailCode("tp@example.com");
  // Built once and posted twice, so the content type is the one difference between the refused and
  // the accepted sign-in.
  std::string body = jsonOf({{"app", "quillmoor"},
                             {"pub", dev.pubText},
                             {"email", "tp@example.com"},
                             {"name", "x"},
                             {"platform", "linux-desktop"},
                             {"code", code}});
  HttpResult plain = httpCall(d().endpoint(), "POST", "/v1/app/email/signin", body, "", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(jsonText(plain.body, "token"), "");
  // Without a content type argument httpCall sends one that the service takes as JSON.
  EXPECT_EQ(httpCall(d().endpoint(), "POST", "/v1/app/email/signin", body).status, 200);
}

TEST_F(AccountService, PasswordIsStoredOnlyAsASaltedHashOfTheVerifier) {
  ASSERT_TRUE(svc.server);
  std::string v = verifierOf("correct horse");
  std::string code = d().mailCode("cy@example.com");
  // A valid code together with a verifier sets the password. From then on the verifier alone, with
  // an empty code, signs in, as the next sign-in shows.
  HttpResult set = d().emailSignIn(dev, "cy@example.com", code, "", v);
  ASSERT_EQ(set.status, 200) << set.body;

  // Read straight from the store, since the hash is not something to look for in an answer. The
  // assert checks two layers: that the lookup worked, and that it found an account.
  auto acct = svc.server->store().accountByEmail("cy@example.com");
  ASSERT_TRUE(acct && acct.value());
  const std::string& stored = acct.value()->passwordHash;
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(stored.rfind("a2id$", 0), 0u);
  EXPECT_EQ(stored.find(v), std::string::npos);

  HttpResult ok = d().emailSignIn(dev, "CY@example.com ", "", v);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonText(ok.body, "account"), jsonText(set.body, "account"));

  expectRefused(d().emailSignIn(dev, "cy@example.com", "", verifierOf("wrong")), 401,
                "Wrong e-mail address or password.");
  // An address without an account, or without a password, answers the same.
  expectRefused(d().emailSignIn(dev, "dee@example.com", "", v), 401, "Wrong e-mail address or password.");
  // A verifier of the wrong form is a malformed request and gets 400, not the 401 of a wrong
  // password.
  expectRefused(d().emailSignIn(dev, "cy@example.com", "", "short"), 400, "The request could not be read.");
  // The code is good here, but a malformed new verifier must still fail the whole request instead
  // of signing in without setting a password.
  expectRefused(d().emailSignIn(dev, "cy@example.com", d().mailCode("cy@example.com"), "", "not-a-verifier"), 400,
                "The request could not be read.");
}

TEST_F(AccountService, RequestsAreLimitedPerAddress) {
  ASSERT_TRUE(svc.server);
  // Five codes are allowed per address and the sixth request gets 429. The next address is served
  // from the same client, which shows that the count belongs to the address.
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
  // The ten wrong ones are still answered 401. The limit shows at the eleventh request, which
  // carries the right verifier and is refused with 429.
  for (int i = 0; i < 10; ++i) {
    expectRefused(d().emailSignIn(dev, "gus@example.com", "", verifierOf("bad")), 401,
                  "Wrong e-mail address or password.");
  }
  expectRefused(d().emailSignIn(dev, "gus@example.com", "", v), 429, "Too many attempts. Try again in a few minutes.");
  // Sixteen minutes take the wrong tries out of the 15-minute window, and the right verifier works
  // again without any reset.
  svc.clock.advance(16min);
  EXPECT_EQ(d().emailSignIn(dev, "gus@example.com", "", v).status, 200);
}

TEST_F(AccountService, TokensAreRenewedWithASignedChallenge) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(dev, "hal@example.com");
  // Before the join the service knows no device with this key.
  expectRefused(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})), 403, "signed out");
  // Signing in gives a token, but the service learns the device key with the join, so challenges
  // are answered from here on.
  ASSERT_EQ(d().join(dev, token, "desk").status, 200);

  // Needs no token: the request names the device, and the proof is the signature over the
  // challenge.
  HttpResult c = d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}}));
  ASSERT_EQ(c.status, 200) << c.body;
  std::string challenge = jsonText(c.body, "challenge");
  // The signature covers the label followed directly by the challenge. The label ties it to
  // renewal, so a signature over the bare challenge is refused, as the second signer below shows.
  std::string sig = dev.sign(std::string(kRenewalLabel) + challenge);
  HttpResult t = d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", challenge}, {"sig", sig}}));
  ASSERT_EQ(t.status, 200) << t.body;
  std::string renewed = jsonText(t.body, "token");
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, token);
  // A challenge is good once.
  expectRefused(d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", challenge}, {"sig", sig}})), 401,
                "The sign-in check has expired. Try again.");

  // Signed with another key, or with the label left out.
  TestDevice thief = TestDevice::make();
  using Signer = std::function<std::string(const std::string&)>;
  for (const Signer& signer :
       {Signer([&](const std::string& ch) { return thief.sign(std::string(kRenewalLabel) + ch); }),
        Signer([&](const std::string& ch) { return dev.sign(ch); })}) {
    // A fresh challenge for each signer. With a used one the answer would be that the check has
    // expired, and the signature would not be what is tested.
    std::string ch = jsonText(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})).body, "challenge");
    ASSERT_FALSE(ch.empty());
    expectRefused(d().post("/v1/app/token", jsonOf({{"dev", dev.dev}, {"challenge", ch}, {"sig", signer(ch)}})), 401,
                  "This computer's key was not accepted.");
  }

  // Tokens expire; the program renews long before.
  svc.clock.advance(61min);
  // An expired token has its own text, different from the "You are signed out" that a removed
  // token gets in the next test.
  expectRefused(d().join(dev, renewed, "desk"), 401, "Your sign-in has expired. Sign in again.");
}

TEST_F(AccountService, SigningOutRemovesTheDeviceAndItsTokens) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(dev, "ida@example.com");
  HttpResult j = d().join(dev, token, "laptop");
  ASSERT_EQ(j.status, 200);
  std::string account = jsonText(j.body, "account");

  expectRefused(httpCall(d().endpoint(), "DELETE", "/v1/app/device"), 401, "You are signed out. Sign in again.");
  EXPECT_EQ(httpCall(d().endpoint(), "DELETE", "/v1/app/device", "", token).status, 200);
  // The same answer as for a device that never joined.
  expectRefused(d().post("/v1/app/token/challenge", jsonOf({{"dev", dev.dev}})), 403, "signed out");
  // The clock has not moved, so the token is refused because the device was removed and not
  // because it ran out.
  expectRefused(d().join(dev, token, "laptop"), 401, "You are signed out. Sign in again.");
  int status = 0;
  // The connection is refused during the opening, with the HTTP status passed back through the
  // last argument.
  EXPECT_FALSE(WsClient::open(d().endpoint(), d().connectTarget(account, dev.id), &status));
  EXPECT_EQ(status, 403);

  // Deleting the account takes every device with it.
  TestDevice other = TestDevice::make();
  std::string otherToken = d().signIn(other, "ida@example.com");
  // Removing the last device leaves the account in place: the same address signs in on a new
  // device and gets the old account id.
  ASSERT_EQ(jsonText(d().join(other, otherToken, "desk").body, "account"), account);
  EXPECT_EQ(httpCall(d().endpoint(), "DELETE", "/v1/app/me", "", otherToken).status, 200);
  EXPECT_FALSE(WsClient::open(d().endpoint(), d().connectTarget(account, other.id), &status));
  EXPECT_EQ(status, 403);
  // The lookup itself works and returns an empty optional, so the account is gone and not merely
  // signed out.
  EXPECT_FALSE(svc.server->store().accountById(account).value().has_value());
}

TEST(AccountServiceLimits, CodesArePerClientAddressToo) {
  svc::AccountLimits limits;
  // Lowered to 2 so that the third request reaches it. The three e-mail addresses differ, which
  // keeps the limit per address out of it.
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
  // The digits before the first dot of state are the loopback port, here 51234, and the whole
  // state is passed on unchanged. The code c%2B1 is decoded to c+1 before it goes into the page.
  HttpResult r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return", "state=51234.Ab-_9&id_token=h.p.s&code=c%2B1",
                          "", "application/x-www-form-urlencoded");
  // Passed on as a form the page posts itself: nothing in an address.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.location.empty());
  EXPECT_EQ(r.cacheControl, "no-store");
  EXPECT_NE(r.body.find("<form method=\"post\" action=\"http://127.0.0.1:51234/\">"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("document.forms[0].submit()"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<input type="hidden" name="state" value="51234.Ab-_9">)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<input type="hidden" name="id_token" value="h.p.s">)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<input type="hidden" name="code" value="c+1">)"), std::string::npos);

  // Values are escaped for HTML.
  r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return", "state=8.x&id_token=a%22%3E%3Cscript%3E&code=", "",
               "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 200);
  // Looks through the whole page, so the page's own script must not use a bare script tag either,
  // or this check fails.
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
  // The decoded value begins with a quote and a closing bracket, which unescaped would end the
  // attribute. The exact escapes are compared, so another valid spelling such as &quot; would fail
  // here.
  EXPECT_NE(r.body.find(R"(value="a&#34;&gt;&lt;script&gt;")"), std::string::npos) << r.body;

  // An error from the provider takes the same way back as a token, so the program learns of the
  // cancelled sign-in.
  r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return", "state=80.x&error=user_cancelled_authorize", "",
               "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(action="http://127.0.0.1:80/")"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<input type="hidden" name="error" value="user_cancelled_authorize">)"), std::string::npos);

  // A port must be digits alone, from 1 to 65535, followed by a dot. 0 and 65536 lie just outside
  // the range, 123 has no dot, and 12a must not be read as 12.
  for (const char* state : {"", "x.1", "0.abc", "65536.abc", "123", "-1.abc", "12a.b"}) {
    r = httpCall(d().endpoint(), "POST", "/v1/app/apple/return", std::string("state=") + state + "&id_token=t", "",
                 "application/x-www-form-urlencoded");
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
      {"POST", "/v1/app/signin", jsonOf({{"app", "quillmoor"}, {"pub", dev.pubText}, {"id_token", "a.b.c"}}), 503,
       "Sign-in with this provider is not available on this service. Use your e-mail address."},
  };
  for (const Case& c : cases) {
    HttpResult r = httpCall(d().endpoint(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // Wrong methods and unknown paths must also answer with a JSON error field, so a client can
    // read all these refusals in one way.
    EXPECT_EQ(jsonText(r.body, "error"), c.error) << c.path;
  }
  // Bodies over 64 KiB are not read.
  EXPECT_EQ(d().post("/v1/app/email/code", std::string(70000, ' ')).status, 413);
}

TEST_F(AccountService, LogsCarryNoSecrets) {
  ASSERT_TRUE(svc.server);
  std::vector<std::string> lines;
  std::mutex mu;
  // Set before the code is asked for, so the lines cover mailing, sign-in, join, a wrong password
  // and sign-out.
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
  // Without any lines the loop below would pass without having checked anything.
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    // The successful join above shows that token is not empty. An empty one would be found in any
    // line, as find returns 0 for it.
    for (const std::string& secret : {code, token, v, std::string("jo@example.com")}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace qlm::testing
