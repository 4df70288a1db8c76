// Links over TCP on loopback: TLS 1.3 with device certificates on both
// ends and the peer check, with our own implementation on both sides and
// with foreign TLS clients (gnutls-cli, openssl s_client) that break one
// rule each. Real sockets and real processes, because the point is what
// other implementations on the wire are allowed to do.
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/link/mux_link.h"
#include "core/link/path.h"
#include "core/link/tcp.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_identity.h"

namespace qlm {
namespace {

// A device list: trusts exactly the identities given.
TrustFunc trustOnly(std::vector<IdentityRef> ids) {
  // The list is captured by value, since the function returned outlives the parameter. An empty
  // list trusts nobody.
  return [ids](const std::string& id, const Ed25519Pub& pub) {
    for (const auto& i : ids) {
      // ID and key must match in the same entry; a known ID with another key is refused.
      if (i->id() == id && i->pub() == pub) return true;
    }
    return false;
  };
}

// An empty expected ID accepts whichever trusted device answers; a filled one pins the link to
// that device.
TLSConfig config(IdentityRef self, TrustFunc trust, std::string expected = "") {
  return TLSConfig{TlsCredentials::make(self).value(), std::move(expected), std::move(trust)};
}

// Both sides start as errors, so a side that never got as far as its handshake counts as failed.
struct Outcome {
  Result<std::shared_ptr<MuxLink>> client = Error("not run");
  Result<std::shared_ptr<MuxLink>> server = Error("not run");
};

// One connection from `c` to `s` over loopback TCP.
Outcome link(const TLSConfig& c, const TLSConfig& s) {
  // Port 0 lets the system pick a free port, which the dialer then reads back from the listener.
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  Outcome o;
  // The two handshakes wait for each other's messages, so the server side needs its own thread.
  // Each thread writes only its own field of the outcome, and the join before the return makes
  // both readable.
  std::thread srv([&] {
    auto conn = ln->accept();
    ASSERT_TRUE(conn);
    std::shared_ptr<Stream> sc = std::move(conn.value());
    o.server = secureMux(sc, s, TlsRole::Server, pathFor(Path::Net::tcp, sc->remoteAddress()));
  });
  auto conn = dialTCPConn("127.0.0.1:" + std::to_string(ln->port()), std::chrono::seconds(3));
  EXPECT_TRUE(conn);
  if (conn) {
    std::shared_ptr<Stream> cc = std::move(conn.value());
    o.client = secureMux(cc, c, TlsRole::Client, pathFor(Path::Net::tcp, cc->remoteAddress()));
  }
  srv.join();
  return o;
}

class TlsLink : public ::testing::Test {
 protected:
  // Seeded identities; the account list is declared after them because its initializer copies a
  // and b. The outsider is left off it.
  IdentityRef a = testing::seededIdentity(1), b = testing::seededIdentity(2), outsider = testing::seededIdentity(3);
  TrustFunc account = trustOnly({a, b});
};

TEST_F(TlsLink, TwoDevicesOfOneAccountLinkWithTheSameID) {
  // Only the dialing side names the device it expects; the accepting side relies on its list
  // alone.
  Outcome o = link(config(a, account, b->id()), config(b, account));
  ASSERT_TRUE(o.client) << o.client.error().message();
  ASSERT_TRUE(o.server) << o.server.error().message();
  auto& c = *o.client.value();
  auto& s = *o.server.value();
  EXPECT_EQ(c.id(), s.id());
  EXPECT_EQ(c.id().size(), 16u);
  EXPECT_TRUE(hexDecode(c.id()));
  EXPECT_EQ(c.peer(), b->id());
  EXPECT_EQ(s.peer(), a->id());
  // Both ends name the dialing device as initiator, so the value does not depend on which end is
  // asked.
  EXPECT_EQ(c.initiator(), a->id());
  EXPECT_EQ(s.initiator(), a->id());
  EXPECT_EQ(c.path().kind, Path::Kind::lan);
  EXPECT_EQ(c.path().net, Path::Net::tcp);
  EXPECT_TRUE(hasPrefix(c.path().text(), "lan tcp 127.0.0.1:"));

  // Streams in both directions.
  auto out = c.open(std::chrono::seconds(20));
  ASSERT_TRUE(out);
  // Everything here runs on one thread, so this write has to return before the other end has
  // accepted the stream.
  ASSERT_TRUE(out.value()->write(asBytes("from a")));
  auto in = s.accept();
  ASSERT_TRUE(in);
  uint8_t buf[6];
  ASSERT_TRUE(readFull(*in.value(), buf));
  EXPECT_EQ(toString(buf), "from a");
  ASSERT_TRUE(in.value()->write(asBytes("back b")));
  ASSERT_TRUE(readFull(*out.value(), buf));
  EXPECT_EQ(toString(buf), "back b");

  // Closing one end ends the other.
  c.close();
  EXPECT_TRUE(s.done().wait(std::chrono::seconds(30)));

  // A second link between the same two devices has another ID.
  Outcome again = link(config(a, account), config(b, account));
  ASSERT_TRUE(again.client && again.server);
  EXPECT_EQ(again.client.value()->id(), again.server.value()->id());
  EXPECT_NE(again.client.value()->id(), c.id());
}

TEST_F(TlsLink, PeerCheckRefusals) {
  struct Case {
    const char* name;
    TLSConfig client, server;
    const char* clientErr;  // exact text, or nullptr: any error
    const char* serverErr;
  };
  // The cases keep only a pointer into this string, so it must live as long as they do.
  const std::string wrong = strf("expected device %s, got %s", outsider->id().c_str(), b->id().c_str());
  // The outsider's own list trusts all three devices, so in the first two cases only the other
  // side has a reason to refuse. The refused side merely sees its connection fail, and its text is
  // left open.
  const Case cases[] = {
      {"client not on the account", config(outsider, trustOnly({a, b, outsider})), config(b, account), nullptr,
       "device is not on this account"},
      {"server not on the account", config(a, account), config(outsider, trustOnly({a, b, outsider})),
       "device is not on this account", nullptr},
      {"server is not the expected device", config(a, account, outsider->id()), config(b, account), wrong.c_str(),
       nullptr},
      {"a computer reaching itself", config(a, account), config(a, account), "connected to itself",
       "connected to itself"},
  };
  for (const Case& k : cases) {
    Outcome o = link(k.client, k.server);
    ASSERT_FALSE(o.client) << k.name;
    ASSERT_FALSE(o.server) << k.name;
    if (k.clientErr) {
      EXPECT_EQ(o.client.error().message(), k.clientErr) << k.name;
    }
    if (k.serverErr) {
      EXPECT_EQ(o.server.error().message(), k.serverErr) << k.name;
    }
  }
}

TEST(TlsPeerCheck, CertificateRules) {
  IdentityRef self = testing::seededIdentity(1), peer = testing::seededIdentity(2);
  Bytes der = peer->cert().der().value();
  Bytes own = self->cert().der().value();
  TLSConfig cfg = config(self, trustOnly({peer}));
  // Folds both outcomes into one string, "ok " and the peer's ID or else the error text, so one
  // comparison covers success and refusal. No socket or handshake is involved.
  auto check = [&](std::vector<std::span<const uint8_t>> certs, const TLSConfig& c) {
    auto r = checkPeerCertificates(certs, self->id(), c);
    return r ? "ok " + r.value() : r.error().message();
  };
  EXPECT_EQ(check({der}, cfg), "ok " + peer->id());
  EXPECT_EQ(check({}, cfg), "expected exactly one certificate");
  EXPECT_EQ(check({der, der}, cfg), "expected exactly one certificate");
  Bytes garbage = {0x30, 0x03, 0x01, 0x02, 0x03};
  EXPECT_TRUE(hasPrefix(check({garbage}, cfg), "x509: ")) << check({garbage}, cfg);
  // The list here holds only the peer, so this answer shows that the check for oneself comes
  // before the check against the list.
  EXPECT_EQ(check({own}, cfg), "connected to itself");
  EXPECT_EQ(check({der}, config(self, trustOnly({}))), "device is not on this account");
  // A missing trust function refuses every device, just as an empty list does.
  EXPECT_EQ(check({der}, config(self, nullptr)), "device is not on this account");
}

TEST_F(TlsLink, HandshakeIsAbandonedAtItsDeadline) {
  // The server accepts the connection and never answers.
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  // Keeps the accepted connection open past the end of the thread. If it were dropped there, the
  // client would see the stream end and fail before its deadline.
  std::unique_ptr<FdStream> held;
  std::thread srv([&] { held = std::move(ln->accept().value()); });
  std::shared_ptr<Stream> conn =
      dialTCPConn("127.0.0.1:" + std::to_string(ln->port()), std::chrono::seconds(3)).value();
  srv.join();
  // The deadline is set on the stream, as the handshake call takes no time limit of its own.
  conn->setDeadline(Clock::now() + std::chrono::milliseconds(300));
  auto r = tlsHandshake(conn, config(a, account), TlsRole::Client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTimeout)) << r.error().message();
}

// ---- foreign clients ----

std::string writeFile(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  std::string p = dir.sub(name);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is handed to another process.
  std::ofstream(p) << text;
  return p;
}

// GnuTLS allocates the output buffer, so the text is copied out before the buffer is freed with
// gnutls_free.
std::string keyPem(const Identity& id) {
  gnutls_datum_t out{};
  EXPECT_GE(gnutls_x509_privkey_export2(id.cert().key(), GNUTLS_X509_FMT_PEM, &out), 0);
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

// Runs command line TLS clients against our server side. SetUp writes the outsider's certificate
// and key to files, gnutls() and openssl() build a command with PORT in it, and serve() fills in
// the port, runs the command and returns what the server made of it.
class ForeignClient : public TlsLink {
 protected:
  void SetUp() override {
    certFile = writeFile(dir, "c.pem", outsider->cert().pem().value());
    keyFile = writeFile(dir, "k.pem", keyPem(*outsider));
  }
  // Runs `cmd` (with PORT replaced) against a server that trusts the
  // outsider's key; gives the server's result.
  Result<std::shared_ptr<MuxLink>> serve(std::string cmd) {
    auto ln = TcpListener::listen("127.0.0.1", 0).value();
    // The command must contain PORT: without it, replace would throw on the position find returns.
    // Only the first one is replaced.
    size_t at = cmd.find("PORT");
    cmd.replace(at, 4, std::to_string(ln->port()));
    // Empty input keeps the client from waiting for someone to type, and timeout ends one that
    // hangs after 30 seconds, which bounds the wait below.
    cmd = "timeout 30 " + cmd + " </dev/null >" + dir.sub("out.txt") + " 2>&1";
    // The launch policy matters: a deferred call would start the client only at the wait, while
    // accept before it already needs the connection.
    auto client = std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });
    auto conn = ln->accept();
    EXPECT_TRUE(conn);
    std::shared_ptr<Stream> sc = std::move(conn.value());
    // The outsider is trusted here, so a refusal comes from the protocol or certificate rules and
    // not from the device list.
    auto r = secureMux(sc, config(b, trustOnly({a, outsider})), TlsRole::Server,
                       pathFor(Path::Net::tcp, sc->remoteAddress()));
    // The client's exit status is ignored; only the server's result is judged.
    client.wait();
    return r;
  }
  std::string gnutls(const std::string& extra) {
    return "gnutls-cli --no-ca-verification --sni-hostname=qlm --x509certfile=" + certFile +
           " --x509keyfile=" + keyFile + " -p PORT " + extra + " 127.0.0.1";
  }
  std::string openssl(const std::string& extra) {
    return "openssl s_client -connect 127.0.0.1:PORT -servername qlm " + extra;
  }
  testing::TempDir dir;
  std::string certFile, keyFile;
};

TEST_F(ForeignClient, GnutlsCli) {
  // A conforming client links (the control case for the refusals below).
  auto ok = serve(gnutls("--alpn=qlm/1"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok.value()->peer(), outsider->id());

  // Offers TLS 1.2 alone. Just the failure is checked, not its wording.
  auto tls12 = serve(gnutls("--alpn=qlm/1 --priority=NORMAL:-VERS-ALL:+VERS-TLS1.2"));
  EXPECT_FALSE(tls12);
  auto noAlpn = serve(gnutls(""));
  ASSERT_FALSE(noAlpn);
  EXPECT_EQ(noAlpn.error().message(), "tls handshake: no application protocol in common");
  auto otherAlpn = serve(gnutls("--alpn=h2"));
  ASSERT_FALSE(otherAlpn);
  EXPECT_NE(otherAlpn.error().message().find("application protocol"), std::string::npos) << otherAlpn.error().message();
  // Spelled out in full because gnutls() adds the certificate and key to every command.
  auto noCert = serve("gnutls-cli --no-ca-verification --sni-hostname=qlm --alpn=qlm/1 -p PORT 127.0.0.1");
  EXPECT_FALSE(noCert);
}

TEST_F(ForeignClient, OpensslSClient) {
  const std::string mine = "-cert " + certFile + " -key " + keyFile;
  auto ok = serve(openssl(mine + " -alpn qlm/1"));
  ASSERT_TRUE(ok) << ok.error().message();

  EXPECT_FALSE(serve(openssl(mine + " -alpn qlm/1 -tls1_2")));
  auto noAlpn = serve(openssl(mine));
  ASSERT_FALSE(noAlpn);
  EXPECT_EQ(noAlpn.error().message(), "tls handshake: no application protocol in common");
  EXPECT_FALSE(serve(openssl("-alpn qlm/1")));  // no client certificate

  // An ECDSA certificate, and a chain of two certificates.
  std::string ec = dir.sub("ec");
  // Makes a self-signed P-256 certificate with its key. A failure stops the test here, since the
  // refusals below would otherwise be for missing files.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=x -days 1 -keyout " +
                         ec + ".key -out " + ec + ".pem 2>/dev/null")
                            .c_str()),
            0);
  // The error names the key type although this certificate is not on the list either, so the key
  // type is checked first.
  auto ecdsa = serve(openssl("-cert " + ec + ".pem -key " + ec + ".key -alpn qlm/1"));
  ASSERT_FALSE(ecdsa);
  EXPECT_EQ(ecdsa.error().message(), "not an Ed25519 key");
  // The leading certificate is the one that linked above, so the second one in the chain alone
  // causes the refusal.
  auto chain = serve(openssl(mine + " -cert_chain " + ec + ".pem -alpn qlm/1"));
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "expected exactly one certificate");
}

}  // namespace
}  // namespace qlm
