// The account client and the mesh session of the App against the real
// account and mesh service on 127.0.0.1: e-mail sign-in with codes and
// passwords, joining the mesh, device lists, signals within and across
// accounts, removing a device, signing out, deleting the account,
// renaming, and the refusals with their exact texts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/account/account_client.h"
#include "core/account/email_auth.h"
#include "core/app/app.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/account/eventually.h"
#include "tests/unit/account/scripted_mesh.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm {
namespace {

using testing::eventually;

// The signals one computer's engine passes on.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> from;
  void add(const std::string& f) {
    std::lock_guard<std::mutex> l(mu);
    from.push_back(f);
    cv.notify_all();
  }
  // Gives an empty string after 30 seconds without a signal, so a comparison with a device ID
  // fails instead of hanging.
  std::string next() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return !from.empty(); });
    if (from.empty()) return "";
    std::string f = from.front();
    from.pop_front();
    return f;
  }
};

// Limits low enough for the refusal table to reach them in a few steps: the second wrong code and
// the first wrong password already use them up.
svc::AccountLimits testLimits() {
  svc::AccountLimits l;
  l.codeAttempts = 2;
  l.passwordFailuresPerAddress = 1;
  return l;
}

// Gives each test its own service, directory and set of computers. Every App made by open has a
// data directory named after it, so opening the same name again after close continues as the same
// computer.
class AccountTest : public ::testing::Test {
 protected:
  explicit AccountTest(const testing::InProcessService::Tweak& tweak = {}) : service(testLimits(), tweak) {}
  void SetUp() override {
    ASSERT_TRUE(service.server);
    // The environment belongs to the whole process, so TearDown takes the variable out again.
    setenv("QLM_ACCOUNT", url().c_str(), 1);
  }
  void TearDown() override {
    // The computers stop while the service still runs, before any member is destroyed.
    for (auto& a : apps) a->stop();
    unsetenv("QLM_ACCOUNT");
  }
  // Virtual so that the TLS tests can change the scheme. It is called from SetUp and open, when
  // the derived object is complete, and not from the constructor.
  virtual std::string url() { return "http://127.0.0.1:" + std::to_string(service.server->port()); }
  App& open(const std::string& name) {
    AppOptions o = testing::offlineOptions();
    o.Core.LANPort = -1;
    o.ServiceURL = url();
    auto a = openApp(dir.sub(name), o);
    EXPECT_TRUE(a.ok()) << a.error().message();
    apps.push_back(std::move(a.value()));
    Status st = apps.back()->start();
    EXPECT_TRUE(st.ok()) << st.error().message();
    // The reference stays good when later calls grow the vector, because the vector holds pointers
    // and the App itself does not move.
    return *apps.back();
  }
  // Stops `a` and lets go of its data directory, which open may then take
  // again (one core per data directory).
  void close(App& a) {
    a.stop();
    // Destroys the App, so the caller's reference must not be used after this.
    std::erase_if(apps, [&](const std::unique_ptr<App>& p) { return p.get() == &a; });
  }
  std::string mailedCode(const std::string& email) {
    // The outbox is searched by the normalised address, so a test may ask with the same odd
    // spelling it signed in with.
    return testing::readCodeFromOutbox(service.driver->outbox(), normaliseEmail(email));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void signIn(App& a, const std::string& email) {
    Status st = a.accountEmailCode(email);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The spaces around the code check that sign-in ignores them. The empty last argument sets no
    // password.
    st = a.accountEmailSignIn(email, " " + mailedCode(email) + " ", "");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  static bool connected(App& a) { return a.snapshot().ServiceState.Connected; }
  static bool lists(App& a, const std::string& id) {
    for (const Device& d : engineOf(a).devices()) {
      if (d.ID == id) return true;
    }
    return false;
  }
  static bool removed(App& a) {
    return engineOf(a).withConfig([](const Config& c) { return c.Removed; });
  }

  testing::InProcessService service;
  testing::TempDir dir;
  // Declared last and so destroyed first, before the directories and the service that the Apps
  // use.
  std::vector<std::unique_ptr<App>> apps;
};

// The two sign-ins spell one address with different case and spaces, and both must lead to the
// same account ID.
TEST_F(AccountTest, TwoComputersJoinOneAccountAndPassSignalsOnlyWithinIt) {
  App& a = open("a");
  App& b = open("b");
  signIn(a, "Ann@Example.com");
  signIn(b, "  ann@example.COM");
  Snapshot s = a.snapshot();
  EXPECT_TRUE(s.SignedIn);
  ASSERT_TRUE(s.account.has_value());
  EXPECT_EQ(s.account->SignInProvider, "email");
  EXPECT_EQ(s.account->Display, "ann@example.com");
  EXPECT_TRUE(s.account->Halvex);
  EXPECT_TRUE(a.accountSignedIn());
  EXPECT_EQ(b.snapshot().account->ID, s.account->ID);
  ASSERT_TRUE(eventually([&] { return connected(a) && connected(b); }));
  const std::string idA = a.identity().id(), idB = b.identity().id();
  // Being connected does not promise that the device list has arrived, so the lists are awaited on
  // their own.
  EXPECT_TRUE(eventually([&] { return lists(a, idB) && lists(b, idA); }));
  // The saved configuration holds the account, marked as signed in.
  auto saved = parseJson(readFile(dir.sub("a/config.json")).value()).value();
  EXPECT_EQ(saved["account"]["halvex"], true);
  EXPECT_FALSE(saved.value("removed", false));

  // A second account with two computers of its own.
  App& c = open("c");
  App& c2 = open("c2");
  signIn(c, "cy@example.com");
  signIn(c2, "cy@example.com");
  ASSERT_TRUE(eventually([&] { return connected(c) && connected(c2) && lists(c, c2.identity().id()); }));

  Inbox inA, inB, inC2;
  engineOf(a).setSignalHandler([&](const std::string& f, const std::string&) { inA.add(f); });
  engineOf(b).setSignalHandler([&](const std::string& f, const std::string& d) {
    // The space after the comma shows that the data arrives just as it was sent, not parsed and
    // written anew.
    EXPECT_EQ(d, R"({"t":"offer", "n":1})");
    inB.add(f);
  });
  engineOf(c2).setSignalHandler([&](const std::string& f, const std::string&) { inC2.add(f); });
  ASSERT_TRUE(engineOf(a).getHub()->send(idB, R"({"t":"offer", "n":1})").ok());
  EXPECT_EQ(inB.next(), idA);

  // Across accounts nothing arrives: C's signal to A is refused, while its
  // next one reaches C2 and B's later one reaches A first.
  ASSERT_TRUE(engineOf(c).getHub()->send(idA, "{}").ok());
  // Its arrival at C2 also shows that the refused signal did not end C's session.
  ASSERT_TRUE(engineOf(c).getHub()->send(c2.identity().id(), "{}").ok());
  EXPECT_EQ(inC2.next(), c.identity().id());
  ASSERT_TRUE(engineOf(b).getHub()->send(idA, "{}").ok());
  // Had C's signal got through, its ID would stand first in the queue and this would fail. Nothing
  // has to wait for a signal that should not come.
  EXPECT_EQ(inA.next(), idB);
}

// Opens B's data directory three times: once to be removed while running, once with the removed
// flag cleared by hand, and once with the flag left set.
TEST_F(AccountTest, ARemovedComputerIsRefusedAndKnowsIt) {
  App& a = open("a");
  App& b = open("b");
  signIn(a, "ann@example.com");
  signIn(b, "ann@example.com");
  const std::string idB = b.identity().id();
  ASSERT_TRUE(eventually([&] { return connected(a) && connected(b) && lists(a, idB); }));

  ASSERT_TRUE(a.removeDevice(idB).ok());
  // The call on A succeeds before B need have heard of it, so B's own configuration is polled.
  EXPECT_TRUE(eventually([&] { return removed(b); }));
  EXPECT_TRUE(eventually([&] { return !lists(a, idB); }));
  // Dropping out of the list is not enough: trust must also answer false for B's ID and key.
  EXPECT_FALSE(engineOf(a).trust(idB, b.identity().pub()));
  Snapshot sb = b.snapshot();
  EXPECT_FALSE(sb.SignedIn);
  EXPECT_TRUE(sb.Removed);
  EXPECT_EQ(a.removeDevice(idB).error().message(), "That computer is not on this account.");

  // Removed while this computer was off: at its next start the service
  // refuses the session (HTTP 403) and the device is marked removed again.
  close(b);
  // Read and rewritten only after close, so no running App can overwrite the change.
  std::string cfg = readFile(dir.sub("b/config.json")).value();
  auto j = parseJson(cfg).value();
  // Only the flag changes and the account entry stays, so B starts like a computer that has not
  // yet heard of its removal.
  j["removed"] = false;
  ASSERT_TRUE(writeFileAtomic(dir.sub("b/config.json"), j.dump()).ok());
  App& again = open("b");
  EXPECT_TRUE(eventually([&] { return removed(again); }));
  EXPECT_TRUE(eventually(
      [&] { return again.snapshot().ServiceState.LastError == "this device was removed from the account"; }));
  // A removed computer starts no session at all.
  close(again);
  App& third = open("b");
  EXPECT_FALSE(third.snapshot().ServiceState.Connected);
  // The ID is unknown too, yet the answer is about signing in: that check comes before the search
  // for the device.
  EXPECT_EQ(third.removeDevice("x").error().message(), "Not signed in.");
}

// Signing out goes through removeDevice with the computer's own ID and leaves no account behind,
// neither in memory nor in the saved configuration.
TEST_F(AccountTest, SigningOutForgetsTheAccountHere) {
  App& a = open("a");
  App& b = open("b");
  signIn(a, "ann@example.com");
  signIn(b, "ann@example.com");
  const std::string idB = b.identity().id();
  ASSERT_TRUE(eventually([&] { return connected(b) && lists(a, idB); }));

  ASSERT_TRUE(b.removeDevice(idB).ok());  // its own ID: signs out
  Snapshot s = b.snapshot();
  EXPECT_FALSE(s.SignedIn);
  // This sets signing out apart from being removed by another computer, where Removed is true.
  EXPECT_FALSE(s.Removed);
  EXPECT_FALSE(s.account.has_value());
  EXPECT_TRUE(engineOf(b).devices().empty());
  // A hub exists only with a session, so code that calls getHub must expect null after a sign-out.
  EXPECT_EQ(engineOf(b).getHub(), nullptr);
  EXPECT_FALSE(parseJson(readFile(dir.sub("b/config.json")).value()).value().contains("account"));
  EXPECT_TRUE(eventually([&] { return !lists(a, idB); }));
  EXPECT_EQ(b.deleteAccount().error().message(), "Not signed in.");
}

// The two computers end in different states: the one that deletes the account forgets it as in a
// sign-out, while the other finds itself marked removed.
TEST_F(AccountTest, DeletingTheAccountSignsEveryComputerOut) {
  App& a = open("a");
  App& b = open("b");
  signIn(a, "ann@example.com");
  signIn(b, "ann@example.com");
  ASSERT_TRUE(eventually([&] { return connected(a) && connected(b); }));
  Status st = a.deleteAccount();
  ASSERT_TRUE(st.ok()) << st.error().message();
  Snapshot s = a.snapshot();
  EXPECT_FALSE(s.account.has_value());
  EXPECT_FALSE(s.Removed);
  EXPECT_TRUE(eventually([&] { return removed(b); }));
  EXPECT_FALSE(b.snapshot().SignedIn);
  // The address starts a new account.
  App& c = open("c");
  signIn(c, "ann@example.com");
  EXPECT_NE(c.snapshot().account->ID, s.DeviceID);
}

TEST_F(AccountTest, RenamingThisComputer) {
  App& a = open("a");
  App& b = open("b");
  signIn(a, "ann@example.com");
  signIn(b, "ann@example.com");
  ASSERT_TRUE(eventually([&] { return connected(a) && lists(b, a.identity().id()); }));
  const std::string bad = "Use a name of 1 to 64 characters.";
  // In turn: empty, only spaces, one byte over the limit, too many bytes in few characters, a
  // control character, and a byte that is not valid UTF-8.
  for (const std::string& name : {std::string(""), std::string("   "), std::string(65, 'x'),
                                  [] {
                                    std::string s;
                                    // This character takes three bytes in UTF-8, so 22 of them
                                    // make 66 bytes. The name is refused although it has only 22
                                    // characters: the limit of 64 counts bytes.
                                    for (int i = 0; i < 22; ++i) s += "語";
                                    return s;
                                  }(),
                                  std::string("tab\there"), std::string("bad\xff")}) {
    EXPECT_EQ(a.renameDevice(name).error().message(), bad) << name;
  }
  // Exactly 64 bytes is the longest name that passes.
  ASSERT_TRUE(a.renameDevice(std::string(64, 'y')).ok());
  ASSERT_TRUE(a.renameDevice("  Study  ").ok());
  EXPECT_EQ(a.snapshot().DeviceName, "Study");
  const std::string idA = a.identity().id();
  // Gives an empty name while B does not list A, so the polling goes on instead of failing.
  auto nameOnB = [&] {
    for (const Device& d : engineOf(b).devices()) {
      if (d.ID == idA) return d.Name;
    }
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return nameOnB() == "Study"; })) << nameOnB();
  // Renamed while stopped: the service hears of it at the next session.
  a.stop();
  // A stopped App must still save the name, since the next App on this directory reads it from
  // there.
  ASSERT_TRUE(a.renameDevice("Attic").ok());
  close(a);
  App& again = open("a");
  EXPECT_EQ(again.snapshot().DeviceName, "Attic");
  EXPECT_TRUE(eventually([&] { return nameOnB() == "Attic"; })) << nameOnB();
}

TEST_F(AccountTest, RefusedSignInsGiveTheirTextAndChangeNothing) {
  const std::string email = "pat@example.com";
  // An account with a password, set by another computer.
  testing::TestDevice other = testing::TestDevice::make();
  // The driver talks to the service without an App, so A's data directory plays no part in making
  // the account.
  std::string code = service.driver->mailCode(email);
  auto verifier = passwordVerifier(email, "right password");
  ASSERT_TRUE(verifier.ok());
  ASSERT_EQ(service.driver->emailSignIn(other, email, code, "", verifier.value()).status, 200);

  App& a = open("a");
  // Each refusal is compared with this text, so even a harmless rewrite of the file would fail the
  // test.
  const std::string before = readFile(dir.sub("a/config.json")).value();
  // Gives a code sure to differ from the real one: 000000, or 111111 if the real code happens to
  // be 000000.
  auto wrong = [](const std::string& c) { return c == "000000" ? std::string("111111") : std::string("000000"); };
  struct Case {
    std::string name;
    std::function<Status()> attempt;
    std::string text;
  };
  // The cases share one service and must run in this order. The first two spend the two attempts
  // of a single mailed code, so the second gets the other text. The last two do the same with
  // passwords: one failure is allowed, so afterwards even the right password is refused.
  const Case cases[] = {
      {"wrong code",
       [&] {
         (void)a.accountEmailCode(email);
         return a.accountEmailSignIn(email, wrong(mailedCode(email)), "");
       },
       "That code is not right. Check the e-mail and try again."},
      {"too many wrong codes", [&] { return a.accountEmailSignIn(email, wrong(mailedCode(email)), ""); },
       "Too many wrong codes. Ask for a new one."},
      {"expired code",
       [&] {
         (void)a.accountEmailCode(email);
         // Moves the service's clock, not real time, past the life of the code.
         service.clock.advance(std::chrono::minutes(11));
         return a.accountEmailSignIn(email, mailedCode(email), "");
       },
       "That code is not right. Check the e-mail and try again."},
      {"short new password",
       [&] {
         (void)a.accountEmailCode(email);
         // Seven characters counting the space, one below the minimum.
         return a.accountEmailSignIn(email, mailedCode(email), "7 chars");
       },
       "Use a password of at least 8 characters."},
      {"no code and no password", [&] { return a.accountEmailSignIn(email, "  ", ""); }, "Enter your password."},
      {"wrong password", [&] { return a.accountEmailSignIn(email, "", "wrong password"); },
       "Wrong e-mail address or password."},
      {"too many password attempts", [&] { return a.accountEmailSignIn(email, "", "right password"); },
       "Too many attempts. Try again in a few minutes."},
  };
  for (const Case& c : cases) {
    Status st = c.attempt();
    // Stops the test here, because a sign-in that worked would spoil every case after it.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.text) << c.name;
    EXPECT_EQ(readFile(dir.sub("a/config.json")).value(), before) << c.name;
    EXPECT_FALSE(a.snapshot().SignedIn) << c.name;
  }
  // The short-password case made no call: its code still works, with a
  // new password of 8 characters of several bytes each; then the password
  // signs in on another computer, typed with a differently written address.
  service.clock.advance(std::chrono::minutes(20));  // the password limit passes
  (void)a.accountEmailCode(email);
  ASSERT_TRUE(a.accountEmailSignIn(email, mailedCode(email), "éééééééé").ok());
  App& b = open("b");
  // The account's password was another one until A signed in with a code, so this also shows that
  // a new password given there takes effect.
  Status st = b.accountEmailSignIn(" PAT@example.com", "", "éééééééé");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(b.snapshot().account->ID, a.snapshot().account->ID);
}

// Uses only the plain HTTP side of ScriptedMesh, which gives the last answer set to every request,
// so each step sets an answer and then calls.
TEST(AccountCall, StatusLinesAndTheAnswerLimit) {
  testing::ScriptedMesh http;
  auto client = HttpClient::create();
  auto call = [&] {
    return accountCall(*client, CallContext::within(20s), http.url(), "POST", "/v1/app/email/code", "{}");
  };
  http.setHttpAnswer(500, "");
  // The empty body holds no error text, so the message is built from the status.
  EXPECT_EQ(call().error().message(), "500 Internal Server Error");
  http.setHttpAnswer(403, R"({"error":"Not for you."})");
  EXPECT_EQ(call().error().message(), "Not for you.");
  EXPECT_TRUE(call().error().is(kErrService));
  // Cut at 1 MiB the answer no longer decodes: the status line remains.
  http.setHttpAnswer(400, R"({"pad":")" + std::string(1 << 20, 'x') + R"(","error":"hidden"})");
  // The body opens with 8 bytes before the 1048576 letters, so a cut at 1048576 bytes falls among
  // the letters and the error field is never reached.
  EXPECT_EQ(call().error().message(), "400 Bad Request");
  http.setHttpAnswer(200, R"({"token":"t1","challenge":"c"})");
  auto ok = call();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Token, "t1");
  EXPECT_EQ(ok->Challenge, "c");
  // Nobody listening: the user's text, with the cause kept for the log.
  auto none = accountCall(*client, CallContext::within(20s), "http://127.0.0.1:1", "POST", "/x", "{}");
  EXPECT_EQ(none.error().message(), "No connection. Try again when you're online.");
  ASSERT_NE(none.error().cause(), nullptr);
}

// The same service over TLS with a certificate of its own.
class TlsAccountTest : public AccountTest {
 protected:
  static testing::InProcessService::Tweak useCert(const std::string& dir) {
    // Copies the path, so the returned function does not depend on the caller's string.
    return [dir](svc::ServiceSettings& s) {
      s.tlsCert = dir + "/cert.pem";
      s.tlsKey = dir + "/key.pem";
    };
  }
  static std::string makeCert() {
    // Static, so the files last for every test that uses them and go when the process ends.
    static testing::TempDir certs;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        certs.sub("key.pem") + " -out " + certs.sub("cert.pem") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return certs.path();
  }
  // Runs before the base class exists, so certDir must be static and touch no member.
  TlsAccountTest() : AccountTest(useCert(certDir())) {}
  static const std::string& certDir() {
    // Makes the certificate on the first call only; later fixtures share it.
    static std::string d = makeCert();
    return d;
  }
  std::string url() override { return "https://127.0.0.1:" + std::to_string(service.server->port()); }
};

TEST_F(TlsAccountTest, CertificatesAreCheckedAndWssIsUsed) {
  // Not trusted: no call gets through.
  unsetenv("QLM_CA_FILE");
  App& a = open("a");
  EXPECT_EQ(a.accountEmailCode("tls@example.com").error().message(), "No connection. Try again when you're online.");
  // Trusted through the development setting: sign-in and the session work.
  setenv("QLM_CA_FILE", (certDir() + "/cert.pem").c_str(), 1);
  // A was opened without the variable, so a second App is opened now that it is set.
  App& b = open("b");
  signIn(b, "tls@example.com");
  EXPECT_TRUE(eventually([&] { return connected(b); })) << b.snapshot().ServiceState.LastError;
  // Reached even if signIn failed, since its ASSERT ends only the helper. The setting must not
  // leak into other tests.
  unsetenv("QLM_CA_FILE");
}

}  // namespace
}  // namespace qlm
