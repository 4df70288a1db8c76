// The pure parts of the account client and the mesh session: service
// addresses, the reconnect schedule, session messages, e-mail addresses,
// the password verifier and the platform name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/account/email_auth.h"
#include "core/account/mesh_service.h"
#include "core/account/platform.h"
#include "core/account/service_url.h"
#include "core/base/fs.h"
#include "core/proto/svc_msg.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// The use picks the scheme family and the security level is kept: https and wss map to each other,
// as do http and ws. Plain schemes pass for loopback hosts (localhost, 127.x.x.x, [::1]) or with
// allowPlain, which does not admit other schemes or an address without one.
TEST(ServiceURL, SchemesAreMappedOrRefused) {
  struct Case {
    std::string url;
    UrlUse use;
    bool allowPlain;
    std::string want;  // "" = refused
  };
  const Case cases[] = {
      {"https://mesh.example", UrlUse::WebSocket, false, "wss://mesh.example"},
      {"HTTPS://mesh.example/x", UrlUse::WebSocket, false, "wss://mesh.example/x"},
      {"wss://mesh.example", UrlUse::WebSocket, false, "wss://mesh.example"},  // stays secure
      {"wss://mesh.example/v1/join", UrlUse::Http, false, "https://mesh.example/v1/join"},
      {"http://127.0.0.1:8080", UrlUse::WebSocket, false, "ws://127.0.0.1:8080"},
      {"ws://localhost:1", UrlUse::Http, false, "http://localhost:1"},
      {"http://[::1]:9", UrlUse::WebSocket, false, "ws://[::1]:9"},
      {"http://127.9.9.9", UrlUse::Http, false, "http://127.9.9.9"},
      {"http://mesh.example", UrlUse::WebSocket, false, ""},  // plain, not loopback
      {"ws://10.0.0.1", UrlUse::WebSocket, false, ""},
      {"http://10.0.0.1:5", UrlUse::WebSocket, true, "ws://10.0.0.1:5"},  // development setting
      {"ftp://mesh.example", UrlUse::Http, true, ""},
      {"mesh.example", UrlUse::Http, true, ""},
      {"https://", UrlUse::Http, false, ""},
  };
  for (const Case& c : cases) {
    auto got = checkServiceURL(c.url, c.use, c.allowPlain);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so value() is not called
      // on a refused address.
      EXPECT_FALSE(got.ok()) << c.url << " gave " << got.value();
    } else {
      // ASSERT and not EXPECT, because the next line reads value(), which needs a successful
      // result.
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want) << c.url;
    }
  }
  EXPECT_EQ(checkServiceURL("http://mesh.example", UrlUse::Http, false).error().message(),
            "The service address \"http://mesh.example\" is not secure: use https:// (plain http:// is only "
            "for a service on this computer).");
  EXPECT_EQ(checkServiceURL("ftp://x", UrlUse::Http, false).error().message(),
            "The service address \"ftp://x\" does not start with https://.");
}

// The two builders treat a path in the base address differently: connect replaces it, so
// /some/path vanishes, while join keeps it and drops trailing slashes, so /base// becomes
// /base/v1/join. Account names are percent-encoded in the query, a space as %20.
TEST(ServiceURL, ConnectJoinAndAccountAddresses) {
  EXPECT_EQ(meshConnectURL("https://mesh.example/some/path", "acc 1", "dev", false).value(),
            "wss://mesh.example/v1/connect?account=acc%201&device=dev");
  EXPECT_EQ(meshConnectURL("http://127.0.0.1:81", "a", "d", false).value(),
            "ws://127.0.0.1:81/v1/connect?account=a&device=d");
  EXPECT_FALSE(meshConnectURL("http://mesh.example", "a", "d", false).ok());
  EXPECT_EQ(meshJoinURL("https://mesh.example/base//", false).value(), "https://mesh.example/base/v1/join");
  EXPECT_EQ(meshJoinURL("wss://mesh.example", false).value(), "https://mesh.example/v1/join");
  EXPECT_FALSE(meshJoinURL("http://mesh.example", false).ok());
  EXPECT_EQ(meshBase(""), kDefaultMeshURL);
  EXPECT_EQ(meshBase("https://m.example///"), "https://m.example");

  // The variable overrides the address derived from the mesh service, so a value inherited from
  // the shell would spoil the next two checks.
  unsetenv("QLM_ACCOUNT");
  EXPECT_EQ(accountBase("https://mesh.example"), kAccountURL);
  EXPECT_EQ(accountBase("https://mesh.staging.example"), kStagingAccountURL);
  setenv("QLM_ACCOUNT", "http://127.0.0.1:9//", 1);
  EXPECT_EQ(accountBase("https://mesh.staging.example"), "http://127.0.0.1:9");
  // Set but empty counts as not set: the derived address is used again.
  setenv("QLM_ACCOUNT", "", 1);
  EXPECT_EQ(accountBase("https://mesh.example"), kAccountURL);
  // The environment belongs to the whole process, so the override must not outlive this test.
  unsetenv("QLM_ACCOUNT");
}

// next() takes the length of the session that just ended and returns the wait before the following
// attempt. Sessions of 0 s double the wait from 1 s up to the cap of 128 s, reached at the eighth
// call.
TEST(Backoff, DoublesToTwoMinutesAndStartsOverAfterALongSession) {
  Backoff b;
  std::vector<int> waits;
  for (int i = 0; i < 10; ++i)
    waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.next(0s)).count()));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 128, 128}));
  EXPECT_EQ(b.next(61s), 1s);  // a session that lasted over a minute
  // The 61 s session above brought the wait back to 1 s, so doubling gives 2 s here; had 60 s
  // counted as long, this would be 1 s again.
  EXPECT_EQ(b.next(60s), 2s);  // exactly a minute does not count
}

TEST(SvcMsg, EncodesWithoutEmptyFieldsAndKeepsDataRaw) {
  SvcMsg m;
  m.T = "signal";
  m.To = "abc";
  m.Data = R"({"z": 1, "a":[1.50, "\u00e9"]})";
  EXPECT_EQ(encodeSvcMsg(m).value(), R"({"t":"signal","to":"abc","data":{"z": 1, "a":[1.50, "\u00e9"]}})");
  m.Data = "{not json";
  EXPECT_FALSE(encodeSvcMsg(m).ok());
  SvcMsg r;
  r.T = "remove";
  r.ID = "x";
  r.Rid = "7";
  EXPECT_EQ(encodeSvcMsg(r).value(), R"({"t":"remove","id":"x","rid":"7"})");

  // The unknown field "extra" is ignored, and Data keeps the spacing inside its braces but not the
  // spaces around the value.
  auto in = decodeSvcMsg(R"({"t":"signal","from":"b","data": {"k" : [1,2]} ,"extra":5})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->From, "b");
  EXPECT_EQ(in->Data, R"({"k" : [1,2]})");
  auto reply = decodeSvcMsg(R"({"t":"reply","rid":"3","ok":false,"err":"nope"})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Rid, "3");
  EXPECT_FALSE(reply->Ok);
  EXPECT_EQ(reply->Err, "nope");
  // Refused in turn: text that is not JSON, a "t" that is not a string, and a top level that is
  // not an object.
  EXPECT_FALSE(decodeSvcMsg("pong").ok());
  EXPECT_FALSE(decodeSvcMsg(R"({"t":5})").ok());
  EXPECT_FALSE(decodeSvcMsg(R"(["t"])").ok());
}

// The verifier depends on the normalised address, so `a` and `b` agree despite the capitals and
// spaces. The password is used exactly as typed: one trailing space gives `c` a different value.
// Lower-casing reaches beyond ASCII, as Å shows.
TEST(EmailAuth, AddressesNormaliseAndVerifiersAgree) {
  EXPECT_EQ(normaliseEmail("  Ann.Example@Mail.COM \t"), "ann.example@mail.com");
  EXPECT_EQ(normaliseEmail("ÅSA@x.se"), "åsa@x.se");
  auto a = passwordVerifier(" Ann@Mail.com ", "correct horse");
  auto b = passwordVerifier("ann@mail.com", "correct horse");
  auto c = passwordVerifier("ann@mail.com", "correct horse ");  // not trimmed
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_NE(b.value(), c.value());
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character is
  // 42.67, rounded up.
  EXPECT_EQ(a.value().size(), 43u);
  // Computed apart from this code (SHA-256 salt from the label, Argon2id
  // with 3 passes, 64 MiB, 4 lanes): every build must give the same value.
  EXPECT_EQ(b.value(), "4SXzGZXCINU86jFuy-_VlJJIyrtN6YBYTkDFC1BcDiw");
  // Counts characters, not bytes; the Japanese text below has 7 characters in 21 bytes. A byte
  // that is not valid UTF-8 counts as one, so "abc\xff" gives 3 + 1 = 4.
  EXPECT_EQ(charCount("ééééééé"), 7u);  // 14 bytes
  EXPECT_EQ(charCount("日本語のパスワ"), 7u);
  EXPECT_EQ(charCount("abc\xff"), 4u);
}

// The temporary directory stands in for the file system root. Each step adds to what the earlier
// ones left, so the order matters: the container marker is still there at the end, which shows
// that a battery takes precedence over it.
TEST(Platform, BatteryThenContainerThenDesktop) {
  testing::TempDir root;
  EXPECT_EQ(platformName(root.path()), "linux-desktop");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before platformName() looks for it.
  std::ofstream(root.sub(".dockerenv")).put('\n');
  EXPECT_EQ(platformName(root.path()), "linux-server");
  // A mains adapter is also listed under power_supply, so an entry there is not enough to make the
  // machine a laptop.
  ASSERT_TRUE(mkdirAll(root.sub("sys/class/power_supply/AC"), 0755).ok());
  EXPECT_EQ(platformName(root.path()), "linux-server");
  ASSERT_TRUE(mkdirAll(root.sub("sys/class/power_supply/BAT0"), 0755).ok());
  EXPECT_EQ(platformName(root.path()), "linux-laptop");
}

}  // namespace
}  // namespace qlm
