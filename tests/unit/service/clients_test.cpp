// The service's outbound clients against real loopback servers: SMTP against
// a scripted server thread, HTTPS GET against a TLS server thread with a
// certificate made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "service/https_get.h"
#include "service/smtp_client.h"
#include "tests/support/proc_counts.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/service/fake_smtp.h"

namespace qlm::testing {
namespace {
using namespace std::chrono_literals;
using svc::httpsGet;
using svc::HttpsGetLimits;
using svc::kMaxSmtpReply;
using svc::smtpDataBlock;
using svc::SmtpEnvelope;
using svc::smtpSend;

// The port comes from a server the test has already started. `plainOk` is true because the
// scripted servers speak no TLS, and the 2 s limits keep a stuck session from hanging the run.
// Tests change single fields afterwards, such as `user`, `plainOk` or `totalLimit`.
SmtpEnvelope envelopeFor(uint16_t port) {
  SmtpEnvelope e;
  e.url = "smtp://127.0.0.1:" + std::to_string(port);
  e.plainOk = true;
  e.from = "codes@quillmoor.example";
  e.to = "kim@example.com";
  e.connectLimit = 2s;
  e.totalLimit = 2s;
  return e;
}

TEST(SmtpClient, DataBlockDoublesLeadingDotsAndEndsLinesWithCrlf) {
  // In the second case the existing CRLFs are not doubled, the lone "." becomes ".." so that it
  // can't end the message early, and the unfinished last line "b" gets its CRLF. Each result
  // closes with the ".\r\n" terminator, which is all that empty input gives.
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {".x\n..y\n", "..x\r\n...y\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(smtpDataBlock(in), out) << in;
}

TEST(SmtpClient, AuthenticatesAndHandsOverTheMessage) {
  // Both variables are written by the server's thread, so they are declared outside the block that
  // holds the server. Leaving that block joins the thread, and only then is `received` read.
  std::string received;
  bool inData = false;
  {
    LoopbackServer server([&](int c) {
      say(c, "220 fake ESMTP\r\n");
      playSmtp(c, received, inData, [](const std::string& l) -> std::string {
        // A hyphen after the code means that more lines follow and a space marks the last one, so
        // AUTH PLAIN is found only by a client that reads the whole reply.
        if (l.rfind("EHLO", 0) == 0) return "250-fake\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n";
        if (l.rfind("AUTH PLAIN ", 0) == 0) return "235 ok\r\n";
        // 251 is a success code as well, so the session has to go on to DATA.
        if (l.rfind("RCPT", 0) == 0) return "251 will forward\r\n";
        if (l == "DATA") return "354 go on\r\n";
        if (l == "QUIT") return "221 bye\r\n";
        // This answers MAIL FROM. The reply to the finished message, "250 queued", comes from
        // `playSmtp` itself.
        return "250 ok\r\n";
      });
    });
    SmtpEnvelope e = envelopeFor(server.port());
    e.user = "u";
    e.password = "p";
    // The text has a leading dot and no final newline, so the expected bytes show that it went
    // through the same conversion as `smtpDataBlock`.
    Status s = smtpSend(e, "Subject: x\r\n\r\n.hidden\nend");
    ASSERT_TRUE(s) << s.error().message();
  }
  // base64("\0u\0p") is AHUAcA==.
  EXPECT_NE(received.find("AUTH PLAIN AHUAcA==\r\nMAIL FROM:<codes@quillmoor.example>\r\n"
                          "RCPT TO:<kim@example.com>\r\nDATA\r\n"
                          "Subject: x\r\n\r\n..hidden\r\nend\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << received;
}

TEST(SmtpClient, RefusalsAndMissingTlsAreErrorsWithTheServersText) {
  // `ehlo` and `rcpt` are complete raw replies with their CRLFs; `want` is the exact error text.
  struct Case {
    const char* name;
    bool plainOk;
    const char* ehlo;
    const char* rcpt;
    const char* want;
  };
  // A multi-line refusal is reported with its code once and its lines joined by " | ": "550-no
  // such", "550 user here" becomes "550 no such | user here".
  const Case cases[] = {
      {"recipient refused", true, "250 fake\r\n", "550 no such user\r\n", "smtp: RCPT TO refused: 550 no such user"},
      {"multi-line refusal", true, "250 fake\r\n", "550-no such\r\n550 user here\r\n",
       "smtp: RCPT TO refused: 550 no such | user here"},
      {"TLS required, none offered", false, "250-fake\r\n250 SIZE 10\r\n", "250 ok\r\n",
       "smtp: the server does not offer STARTTLS"},
      {"EHLO refused", true, "502 no\r\n", "250 ok\r\n", "smtp: EHLO refused: 502 no"},
      {"not SMTP", true, "HTTP/1.1 400 Bad\r\n", "250 ok\r\n", "smtp: the server's reply is not SMTP"},
  };
  for (const Case& k : cases) {
    std::string received;
    bool inData = false;
    Status s;
    {
      // The script reads `k`, `received` and `inData` by reference. The server's destructor joins
      // the thread before any of them goes out of scope.
      LoopbackServer server([&](int c) {
        say(c, "220 fake\r\n");
        playSmtp(c, received, inData, [&](const std::string& l) -> std::string {
          if (l.rfind("EHLO", 0) == 0) return k.ehlo;
          if (l.rfind("RCPT", 0) == 0) return k.rcpt;
          if (l == "DATA") return "354 go on\r\n";
          return "250 ok\r\n";
        });
      });
      SmtpEnvelope e = envelopeFor(server.port());
      e.plainOk = k.plainOk;
      s = smtpSend(e, "body\n");
    }
    ASSERT_FALSE(s) << k.name;
    EXPECT_EQ(s.error().message(), k.want) << k.name;
    // Neither the addresses nor the body contain "DATA", so searching all the received bytes finds
    // only the command.
    EXPECT_EQ(received.find("DATA"), std::string::npos) << k.name << ": nothing sent after a refusal";
  }
}

TEST(SmtpClient, ASilentOrEndlessServerEndsAtTheDeadlineOrTheReplyBound) {
  // The count is compared after both blocks have closed their servers, so a descriptor left open
  // by `smtpSend` would show as a difference.
  int fdsBefore = fdCount();
  {
    // Accepts and never answers: the session ends at the total deadline.
    LoopbackServer server([](int c) {
      char b[64];
      // The loop ends when the client closes its socket. Until then the connection stays open, and
      // the server's destructor waits for it.
      while (read(c, b, sizeof b) > 0) {
      }
    });
    SmtpEnvelope e = envelopeFor(server.port());
    // This is shorter than the 2 s `connectLimit`, so the total limit is the one that ends the
    // session.
    e.totalLimit = 300ms;
    auto start = std::chrono::steady_clock::now();
    Status s = smtpSend(e, "x\n");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    // Under load even the loopback connect may use up the time: either step's time-out.
    EXPECT_EQ(s.error().message().rfind("smtp: timed out", 0), 0u) << s.error().message();
    // The lower bound shows that the call waited for its deadline and did not fail early; the
    // upper one is wide to allow for a loaded machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  {
    // An endless multi-line greeting is cut at the reply bound.
    LoopbackServer server([&](int c) {
      // Each line is 4 + 1000 + 2 = 1006 bytes, and its "220-" promises another, so the greeting
      // never completes.
      std::string line = "220-" + std::string(1000, 'x') + "\r\n";
      // The cap of 64 times the bound lets the script finish even if the client went on reading.
      for (size_t sent = 0; sent < 64 * kMaxSmtpReply && write(c, line.data(), line.size()) > 0;) {
        sent += line.size();
      }
    });
    SmtpEnvelope e = envelopeFor(server.port());
    Status s = smtpSend(e, "x\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "smtp: the server's reply is too long");
  }
  EXPECT_EQ(fdCount(), fdsBefore);
}

// A TLS server for one request, with a certificate for 127.0.0.1 made by the
// openssl program; answers `status` and `body`.
class TlsHttpServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. Port 0 lets the system pick a free port, which is read back into `port_`.
  TlsHttpServer(const std::string& certDir, int status, std::string body)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(ioc_) {
    ctx_.use_certificate_chain_file(certDir + "/cert.pem");
    ctx_.use_private_key_file(certDir + "/key.pem", boost::asio::ssl::context::pem);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts in the constructor's body, when all members exist, including `request_`,
    // which is declared after `thread_`.
    thread_ = std::thread([this, status, body = std::move(body)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      // Tests with a client that rejects the certificate end here or at the read below; the thread
      // then returns and `request_` stays empty.
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return;
      std::string req;
      // Reading stops with an error if 16384 bytes arrive without the blank line that ends the
      // headers.
      boost::asio::read_until(tls, boost::asio::dynamic_buffer(req, 16384), "\r\n\r\n", ec);
      if (ec) return;
      request_ = req;
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      // The result is not checked, because a client may hang up early, as when the body is over
      // its limit.
      boost::asio::write(tls, boost::asio::buffer(resp), ec);
      tls.shutdown(ec);
    });
  }
  ~TlsHttpServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Joining first makes `request_` complete and free of races. Call it only after a client has
  // connected, since the thread otherwise still waits in `accept`.
  std::string request() {
    thread_.join();
    // A thread can be joined only once, so an empty one takes its place for the destructor or a
    // second call to join.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // `acceptor_` is built on `ioc_`, so `ioc_` must be declared first; it is then also destroyed
  // after it.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

class HttpsGetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    // The certificate is self-signed, so cert.pem serves both as the server's chain and as the
    // authority that `trusting` hands to the client.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:only.quillmoor.test,IP:127.0.0.1 -keyout " +
        certs_->sub("key.pem") + " -out " + certs_->sub("cert.pem") + " >/dev/null 2>&1";
    haveCert_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // Skipping in `SetUp` keeps the test body from running, so no server is started without its
    // certificate files.
    if (!haveCert_) GTEST_SKIP() << "the openssl program could not make a certificate";
  }
  static HttpsGetLimits trusting(size_t maxBody = 1 << 20) {
    return HttpsGetLimits{2s, maxBody, certs_->sub("cert.pem")};
  }
  static inline TempDir* certs_ = nullptr;
  static inline bool haveCert_ = false;
};

TEST_F(HttpsGetTest, GetsTheBodyOfA200FromAVerifiedServer) {
  TlsHttpServer server(certs_->path(), 200, R"({"keys":[]})");
  auto r = httpsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/keys?v=1", trusting(), "jwks");
  // This must come before `server.request()`: once the GET has succeeded, the server's thread is
  // sure to finish and the join returns.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), R"({"keys":[]})");
  EXPECT_EQ(server.request().rfind("GET /keys?v=1 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpsGetTest, RefusesUntrustedServersOtherStatusesBigBodiesAndOtherSchemes) {
  {
    // Not signed by a trusted authority: the handshake fails.
    TlsHttpServer server(certs_->path(), 200, "{}");
    auto r = httpsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", HttpsGetLimits{2s, 1024, ""}, "jwks");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("jwks: TLS: ", 0), 0u) << r.error().message();
  }
  {
    // The certificate names only.quillmoor.test and 127.0.0.1, and localhost is asked for: the name check fails.
    TlsHttpServer server(certs_->path(), 200, "{}");
    // localhost is the certificate's CN, but that doesn't help: when DNS names are listed in
    // subjectAltName, the CN is not used for the name check.
    auto r = httpsGet("https://localhost:" + std::to_string(server.port()) + "/", trusting(), "jwks");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("jwks: ", 0), 0u) << r.error().message();
  }
  {
    TlsHttpServer server(certs_->path(), 404, "gone");
    auto r = httpsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", trusting(), "jwks");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "jwks: HTTP status 404");
  }
  {
    // The body is 4096 bytes against a limit of 1024, so the GET must fail and not return a
    // shortened body.
    TlsHttpServer server(certs_->path(), 200, std::string(4096, 'k'));
    auto r = httpsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", trusting(1024), "jwks");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "jwks: the answer is too large");
  }
  // No server runs for these; the shared error text shows that the scheme alone decides.
  for (const char* url : {"http://127.0.0.1:1/", "file:///etc/passwd", "ftp://x/"}) {
    auto r = httpsGet(url, trusting(), "jwks");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "jwks: only https URLs are fetched") << url;
  }
}

TEST_F(HttpsGetTest, ASilentServerEndsAtTheDeadline) {
  int fdsBefore = fdCount();
  {
    // This server speaks plain TCP: the connection succeeds, but the client's TLS greeting is read
    // and never answered, so the handshake hangs until the 300 ms limit.
    LoopbackServer server([](int c) {
      char b[64];
      while (read(c, b, sizeof b) > 0) {
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto r =
        httpsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", HttpsGetLimits{300ms, 1024, ""}, "jwks");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "jwks: timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_EQ(fdCount(), fdsBefore);
}

}  // namespace
}  // namespace qlm::testing
