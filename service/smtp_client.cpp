// SMTP on Asio + OpenSSL, one blocking session under a connect limit and a
// total deadline (blocking_io.h).
#include "service/smtp_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <span>
#include <vector>

#include "core/base/codec.h"
#include "core/base/text.h"
#include "service/blocking_io.h"

namespace qlm::svc {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Prepares a message for the DATA phase: line ends become CR LF, a line that begins with a dot
// gets a second one, and a lone dot closes the block. "a\n.b" becomes "a", "..b" and ".", each
// ended by CR LF. Without the doubling, a line holding just a dot would end the message early. An
// empty message gives only the closing dot.
std::string smtpDataBlock(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  size_t pos = 0;
  while (pos < message.size()) {
    size_t nl = message.find('\n', pos);
    size_t end = nl == std::string::npos ? message.size() : nl;
    // Drops a CR already before the line feed, so it is not doubled. The `end > pos` test keeps an
    // empty first line from reading before the start of the message.
    size_t lineEnd = end > pos && message[end - 1] == '\r' ? end - 1 : end;
    if (message[pos] == '.') out += '.';
    out.append(message, pos, lineEnd - pos);
    out += "\r\n";
    pos = nl == std::string::npos ? message.size() : nl + 1;
  }
  out += ".\r\n";
  return out;
}

namespace {

struct SmtpUrl {
  bool implicitTls = false;
  std::string host, port, ehloName = "localhost";
};

Result<SmtpUrl> parseSmtpUrl(const std::string& url) {
  SmtpUrl u;
  std::string rest;
  if (hasPrefix(url, "smtps://")) {
    u.implicitTls = true;
    u.port = "465";
    rest = url.substr(8);
  } else if (hasPrefix(url, "smtp://")) {
    u.port = "25";
    rest = url.substr(7);
  } else {
    return Error("smtp: the server URL must begin with smtp:// or smtps://");
  }
  size_t slash = rest.find('/');
  std::string auth = rest.substr(0, slash);
  if (slash != std::string::npos && slash + 1 < rest.size()) u.ehloName = rest.substr(slash + 1);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // An IPv6 host stands in brackets, because its own colons would be taken for the start of the
  // port.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return Error("smtp: bad server URL");
    u.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') u.port = auth.substr(close + 2);
  } else {
    size_t colon = auth.find(':');
    u.host = auth.substr(0, colon);
    if (colon != std::string::npos) u.port = auth.substr(colon + 1);
  }
  // The EHLO name is sent as part of a command line, where a line break would end the command and
  // begin another.
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos ||
      u.ehloName.find_first_of("\r\n") != std::string::npos) {
    return Error("smtp: bad server URL");
  }
  return u;
}

struct Reply {
  int code = 0;
  std::string text;  // all lines, joined by " | ", without codes
  std::vector<std::string> lines;
};

// One SMTP conversation, good for a single run(). It keeps references to the envelope and the URL,
// so both must outlive it. The total time limit starts at construction, not at the first network
// step.
class Session {
 public:
  Session(const SmtpEnvelope& env, const SmtpUrl& url)
      : env_(env),
        url_(url),
        ctx_(ssl::context::tls_client),
        sock_(ioc_),
        resolver_(ioc_),
        deadline_(std::chrono::steady_clock::now() + env.totalLimit) {
    ctx_.set_default_verify_paths();
    ctx_.set_verify_mode(ssl::verify_peer);
  }

  Status run(const std::string& message) {
    // Name lookup and connecting share this one limit, which is also cut to the total: with 10
    // seconds to connect and 6 in total, both must be done in 6.
    Deadline connectBy = std::min(deadline_, std::chrono::steady_clock::now() + env_.connectLimit);
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
    if (!step(connectBy, ec, [&](auto h) {
          resolver_.async_resolve(url_.host, url_.port,
                                  [&endpoints, h](boost::system::error_code e, tcp::resolver::results_type r) mutable {
                                    endpoints = std::move(r);
                                    h(e);
                                  });
        })) {
      return Error("smtp: timed out connecting to the server");
    }
    if (ec) return fail("cannot resolve the server", ec);
    if (!step(connectBy, ec, [&](auto h) { asio::async_connect(sock_, endpoints, h); })) {
      return Error("smtp: timed out connecting to the server");
    }
    if (ec) return fail("cannot connect to the server", ec);
    if (url_.implicitTls) QLM_TRY(startTls());

    QLM_TRY(expect("greeting", {220}));
    Reply ehlo;
    QLM_TRY(command("EHLO " + url_.ehloName, "EHLO", {250}, &ehlo));
    if (!tls_) {
      bool offered = false;
      // readReply() has removed the codes, so a line "250-STARTTLS" is compared as "STARTTLS".
      for (const auto& l : ehlo.lines) offered = offered || equalsIgnoreCase(l, "STARTTLS");
      if (offered) {
        QLM_TRY(command("STARTTLS", "STARTTLS", {220}));
        // Bytes left here arrived unencrypted. Kept, they would be read as the first reply inside
        // TLS.
        if (!in_.empty()) return Error("smtp: the server sent data before TLS started");
        QLM_TRY(startTls());
        // The server starts afresh after the handshake, so the greeting is repeated inside TLS.
        QLM_TRY(command("EHLO " + url_.ehloName, "EHLO", {250}));
      } else if (!env_.plainOk) {
        return Error("smtp: the server does not offer STARTTLS");
      }
    }
    if (!env_.user.empty()) {
      // The form is NUL, user, NUL, password, with the part before the first NUL left empty. User
      // "a" and password "b" are sent as "AGEAYg==". The NULs are built with a count because a
      // "\0" literal would add nothing.
      std::string cred = std::string(1, '\0') + env_.user + std::string(1, '\0') + env_.password;
      std::string b64 = base64Encode(std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
      QLM_TRY(command("AUTH PLAIN " + b64, "AUTH", {235}));
    }
    QLM_TRY(command("MAIL FROM:<" + env_.from + ">", "MAIL FROM", {250}));
    QLM_TRY(command("RCPT TO:<" + env_.to + ">", "RCPT TO", {250, 251}));
    QLM_TRY(command("DATA", "DATA", {354}));
    // The block carries its own closing dot, so it goes through send(), and only then does the
    // server give its verdict on the message.
    QLM_TRY(send(smtpDataBlock(message)));
    QLM_TRY(expect("message", {250}));
    (void)command("QUIT", "QUIT", {221});  // the message is accepted already
    return {};
  }

 private:
  template <class Start>
  bool step(Deadline by, boost::system::error_code& ec, Start start) {
    return runStep(
        ioc_, by, [this] { abort(); }, ec, start);
  }
  // Handed to runStep() as the way to break off a step. Closing the socket makes pending reads and
  // writes end with an error, and the session cannot be used afterwards.
  void abort() {
    resolver_.cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }
  static Error fail(const char* what, const boost::system::error_code& ec) {
    return Error(strf("smtp: %s: %s", what, ec.message().c_str()));
  }
  static bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // tolower() is undefined for negative values other than EOF, hence the casts.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  }

  Status startTls() {
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, ctx_);
    boost::system::error_code addrEc;
    (void)asio::ip::make_address(url_.host, addrEc);
    // The server name extension takes host names only, so it is left out when the host parses as
    // an IP address.
    if (addrEc && !SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str())) {
      return Error("smtp: cannot set the server name");
    }
    // The certificate has to match the host from the URL, besides passing the chain check set up
    // in the constructor.
    tls_->set_verify_callback(ssl::host_name_verification(url_.host));
    boost::system::error_code ec;
    if (!step(deadline_, ec, [&](auto h) { tls_->async_handshake(ssl::stream_base::client, h); })) {
      return Error("smtp: timed out");
    }
    if (ec) return fail("TLS", ec);
    return {};
  }

  Status send(const std::string& data) {
    boost::system::error_code ec;
    bool inTime = step(deadline_, ec, [&](auto h) {
      if (tls_)
        asio::async_write(*tls_, asio::buffer(data), h);
      else
        asio::async_write(sock_, asio::buffer(data), h);
    });
    if (!inTime) return Error("smtp: timed out");
    if (ec) return fail("cannot send", ec);
    return {};
  }

  // One reply, all its lines; at most kMaxSmtpReply bytes.
  Result<Reply> readReply() {
    Reply r;
    size_t total = 0;
    for (;;) {
      boost::system::error_code ec;
      size_t n = 0;
      // The limit caps what `in_` may hold. If it fills up with no line end, the read fails with
      // not_found.
      auto buf = asio::dynamic_buffer(in_, kMaxSmtpReply);
      bool inTime = step(deadline_, ec, [&](auto h) {
        auto done = [&n, h](boost::system::error_code e, size_t k) mutable {
          n = k;
          h(e);
        };
        if (tls_)
          asio::async_read_until(*tls_, buf, "\r\n", done);
        else
          asio::async_read_until(sock_, buf, "\r\n", done);
      });
      if (!inTime) return Error("smtp: timed out waiting for the server");
      if (ec == asio::error::not_found) return Error("smtp: the server's reply is too long");
      if (ec) return fail("cannot read the server's reply", ec);
      // `n` counts the line with its CR LF. The read may have fetched more than that, so only `n`
      // bytes are removed and the rest serves the next round.
      std::string line = in_.substr(0, n - 2);
      in_.erase(0, n);
      total += n;
      // The buffer limit covers only what is held at one time, and finished lines leave it, so the
      // sum over all lines is checked as well.
      if (total > kMaxSmtpReply) return Error("smtp: the server's reply is too long");
      // A line of digits alone makes the search return npos, which is not below 3, so a bare "250"
      // passes.
      if (line.size() < 3 || line.find_first_not_of("0123456789") < 3 ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Error("smtp: the server's reply is not SMTP");
      }
      int code = std::stoi(line.substr(0, 3));
      if (r.code != 0 && code != r.code) return Error("smtp: the server's reply is not SMTP");
      r.code = code;
      std::string text = line.size() > 4 ? line.substr(4) : "";
      if (!r.text.empty()) r.text += " | ";
      r.text += text;
      r.lines.push_back(text);
      // A dash after the code announces more lines; a space or nothing ends the reply. "250-a" and
      // "250 b" together give the text "a | b".
      if (line.size() == 3 || line[3] == ' ') return r;
    }
  }

  // Reads one reply and accepts only the listed codes; any other becomes an error with the
  // server's code and text. `out` is filled only on success.
  Status expect(const char* what, std::initializer_list<int> codes, Reply* out = nullptr) {
    auto r = readReply();
    if (!r) return r.error();
    for (int c : codes) {
      if (r.value().code == c) {
        if (out) *out = std::move(r.value());
        return {};
      }
    }
    return Error(strf("smtp: %s refused: %d %s", what, r.value().code, r.value().text.c_str()));
  }

  // Errors name the step by `what` and not by the line sent, since the AUTH line contains the
  // password.
  Status command(const std::string& line, const char* what, std::initializer_list<int> codes, Reply* out = nullptr) {
    QLM_TRY(send(line + "\r\n"));
    return expect(what, codes, out);
  }

  const SmtpEnvelope& env_;
  const SmtpUrl& url_;
  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::socket sock_;
  tcp::resolver resolver_;
  // Refers to `sock_` and does not own it. Declared after it, so it is destroyed first.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string in_;  // bytes read past the last reply line
  const Deadline deadline_;
};

}  // namespace

// Opens a new connection for each message. URL and addresses are checked before anything is sent,
// because a bracket or line break in an address would break out of the <...> in MAIL FROM or RCPT
// TO.
Status smtpSend(const SmtpEnvelope& env, const std::string& message) {
  auto url = parseSmtpUrl(env.url);
  if (!url) return url.error();
  if (env.from.find_first_of("\r\n<>") != std::string::npos || env.to.find_first_of("\r\n<>") != std::string::npos) {
    return Error("smtp: bad address");
  }
  Session s(env, url.value());
  return s.run(message);
}

}  // namespace qlm::svc
