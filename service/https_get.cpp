// HTTPS GET on Beast + OpenSSL: resolve, connect, TLS handshake with host-name
// verification, one request, one response read with a body limit; every step
// under one deadline (blocking_io.h).
#include "service/https_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "core/base/text.h"
#include "service/blocking_io.h"

namespace qlm::svc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct HttpsUrl {
  std::string host, port = "443", target = "/";
};

Result<HttpsUrl> parseHttpsUrl(const std::string& url, const std::string& pre) {
  if (!hasPrefix(url, "https://")) return Error(pre + "only https URLs are fetched");
  std::string rest = url.substr(8);
  HttpsUrl u;
  size_t slash = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, slash);
  if (slash != std::string::npos) u.target = rest.substr(slash);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (auth.find('@') != std::string::npos) return Error(pre + "user names in URLs are not supported");
  // The brackets keep the colons of an IPv6 address apart from the one before the port. For
  // "[::1]:8443", close is 4, the host becomes "::1" without brackets and the port is the text
  // from index 6.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return Error(pre + "bad URL");
    u.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return Error(pre + "bad URL");
      u.port = auth.substr(close + 2);
    }
  } else {
    // Without a colon, substr(0, npos) takes the whole text and the default port stays. "h:"
    // leaves an empty port, which is refused below.
    size_t colon = auth.find(':');
    u.host = auth.substr(0, colon);
    if (colon != std::string::npos) u.port = auth.substr(colon + 1);
  }
  // The resolver takes service names as well as numbers, so a port such as "http" has to be
  // refused here.
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos) {
    return Error(pre + "bad URL");
  }
  return u;
}

}  // namespace

Result<std::string> httpsGet(const std::string& url, const HttpsGetLimits& limits, const std::string& errPrefix) {
  const std::string pre = errPrefix + ": ";
  auto parsed = parseHttpsUrl(url, pre);
  if (!parsed) return parsed.error();
  const HttpsUrl& u = parsed.value();
  // A fixed point in time, taken once: a slow lookup leaves less time for the connection and the
  // steps after it.
  Deadline deadline = std::chrono::steady_clock::now() + limits.total;

  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  // These authorities are added to the system's and do not replace them.
  if (!limits.extraCaFile.empty()) {
    boost::system::error_code caEc;
    ctx.load_verify_file(limits.extraCaFile, caEc);
    if (caEc) return Error(pre + "cannot read the authorities file: " + caEc.message());
  }
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  tcp::resolver resolver(ioc);
  // Passed to every step, so it covers both things that can be pending: the name lookup and the
  // socket under the TLS stream.
  auto abort = [&] {
    resolver.cancel();
    beast::get_lowest_layer(stream).close();
  };
  auto fail = [&](const char* what, const boost::system::error_code& ec) {
    return Error(strf("%s%s: %s", pre.c_str(), what, ec.message().c_str()));
  };
  const Error timedOut(pre + "timed out");
  boost::system::error_code ec;

  tcp::resolver::results_type endpoints;
  // The steps share one pattern: a false return from runStep() is reported as the timeout, while
  // other failures arrive in ec. The wrapper handler stores the endpoints before it passes the
  // error code on.
  if (!runStep(ioc, deadline, abort, ec, [&](auto h) {
        resolver.async_resolve(u.host, u.port,
                               [&endpoints, h](boost::system::error_code e, tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 h(e);
                               });
      })) {
    return timedOut;
  }
  if (ec) return fail("cannot resolve host", ec);
  if (!runStep(ioc, deadline, abort, ec,
               [&](auto h) { beast::get_lowest_layer(stream).async_connect(endpoints, h); })) {
    return timedOut;
  }
  if (ec) return fail("cannot connect", ec);

  // SNI (not for address literals) and the name the certificate must carry.
  boost::system::error_code addrEc;
  (void)asio::ip::make_address(u.host, addrEc);
  // Has to happen before the handshake, because the name travels in its first message. A set
  // addrEc means the host did not parse as an address and so is a name.
  if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
    return Error(pre + "cannot set the server name");
  }
  // verify_peer alone accepts a certificate with a valid chain for any host; this callback ties it
  // to the host of the URL.
  stream.set_verify_callback(ssl::host_name_verification(u.host));
  if (!runStep(ioc, deadline, abort, ec, [&](auto h) { stream.async_handshake(ssl::stream_base::client, h); })) {
    return timedOut;
  }
  if (ec) return fail("TLS", ec);

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "quillmoor-service");
  req.set(http::field::connection, "close");
  if (!runStep(ioc, deadline, abort, ec, [&](auto h) { http::async_write(stream, req, h); })) {
    return timedOut;
  }
  if (ec) return fail("cannot send the request", ec);

  beast::flat_buffer buf(16 * 1024);  // headers are bounded by the buffer
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.maxBody);
  if (!runStep(ioc, deadline, abort, ec, [&](auto h) { http::async_read(stream, buf, parser, h); })) {
    return timedOut;
  }
  // Reported apart from other read errors, so that an answer over maxBody can be told from a
  // broken connection.
  if (ec == http::error::body_limit) return Error(pre + "the answer is too large");
  if (ec) return fail("cannot read the answer", ec);
  // No TLS close_notify exchange: the connection is dropped with the stream.
  unsigned status = parser.get().result_int();
  // Redirects are not followed: a 301 ends here as "HTTP status 301".
  if (status != 200) return Error(strf("%sHTTP status %u", pre.c_str(), status));
  return std::move(parser.get().body());
}

}  // namespace qlm::svc
