// Boost.Beast client side, for tests and benchmarks only.
#include "tests/support/service_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace qlm::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Applies separately to the write and the read in exchange(), so one HTTP request may wait 30 + 30
// = 60 s once connected. WsClient::send() uses it too, while WsClient::read() takes its limit from
// the caller.
constexpr auto kCallTime = 30s;

// Requires a certificate chain that verifies, against the CA in ep.caFile when one is given; the
// system's default CA paths are not added here. The context does not tie the certificate to a host
// name, so httpCall() and WsClient::open() each set that check on their stream.
std::unique_ptr<ssl::context> tlsContext(const Endpoint& ep) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (!ep.caFile.empty()) ctx->load_verify_file(ep.caFile);
  return ctx;
}

// Runs `ioc` until `done` or the time-out; false on time-out.
// Connects `sock` to the first address, from ep.bindAddress when set.
void connectFrom(const Endpoint& ep, tcp::socket& sock, const tcp::resolver::results_type& addrs) {
  tcp::endpoint to = *addrs.begin();
  if (!ep.bindAddress.empty()) {
    // bind() needs an open socket, so it is opened here with the target's protocol; port 0 lets
    // the system pick the local port. Without a bind address, connect() opens the socket itself.
    sock.open(to.protocol());
    sock.bind(tcp::endpoint(net::ip::make_address(ep.bindAddress), 0));
  }
  sock.connect(to);
}

// Drives asynchronous operations from blocking code: `done` is a reference to a flag that a
// completion handler sets while `ioc` runs on this thread. Handlers of other operations pending on
// the same `ioc` may run here too.
bool runUntil(net::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
  // A context that ran out of work in an earlier call stays stopped, and would run nothing more
  // until restarted.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    // A result of 0 means either that the time ran out or that the context stopped; just the
    // second needs a restart before the next turn.
    if (ioc.run_one_for(left) == 0 && ioc.stopped()) ioc.restart();
  }
  return true;
}

// Sends one request and reads one response over a stream that is already connected and, for TLS,
// past its handshake. Failures of the write or read are reported in `error` with `status` left at
// 0; an HTTP error status such as 404 counts as an answer and leaves `error` empty.
template <class Stream>
HttpResult exchange(Stream& s, net::io_context& ioc, const Endpoint& ep, const std::string& method,
                    const std::string& target, const std::string& body, const std::string& bearer,
                    const std::string& contentType) {
  HttpResult out;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, ep.host);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  if (!ep.forwardedFor.empty()) req.set("X-Forwarded-For", ep.forwardedFor);
  req.body() = body;
  // Sets the Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  bool done = false;
  beast::error_code err;
  http::async_write(s, req, [&](beast::error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(ioc, done, kCallTime) || err) {
    // With no error code set, the only way into this branch is the time-out, hence the fixed text.
    out.error = err ? err.message() : "time-out writing";
    return out;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 8 << 20 is 8,388,608 bytes (8 MiB); a longer response body makes the read fail and ends up in
  // `error`.
  parser.body_limit(8 << 20);
  // Still true from the write; without the reset runUntil() would return at once, before the
  // response was read.
  done = false;
  http::async_read(s, buf, parser, [&](beast::error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(ioc, done, kCallTime) || err) {
    out.error = err ? err.message() : "time-out reading";
    return out;
  }
  auto res = parser.release();
  out.status = res.result_int();
  out.body = res.body();
  // A header the response lacks reads as an empty string, so `location` and `cacheControl` need no
  // separate test for presence.
  out.location = std::string(res[http::field::location]);
  out.cacheControl = std::string(res[http::field::cache_control]);
  return out;
}

}  // namespace

// Resolving, connecting and the TLS handshake throw on failure, and the catch turns that into a
// result with status 0 and the exception's text. Callers therefore check `status` or `error`
// instead of catching.
HttpResult httpCall(const Endpoint& ep, const std::string& method, const std::string& target, const std::string& body,
                    const std::string& bearer, const std::string& contentType) {
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    auto addrs = resolver.resolve(ep.host, std::to_string(ep.port));
    if (!ep.tls) {
      beast::tcp_stream s(ioc);
      connectFrom(ep, s.socket(), addrs);
      return exchange(s, ioc, ep, method, target, body, bearer, contentType);
    }
    auto ctx = tlsContext(ep);
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    // The name sent in the handshake lets the server choose its certificate; the callback on the
    // next line checks that the certificate received is for that same host. Both must be set
    // before the handshake.
    SSL_set_tlsext_host_name(s.native_handle(), ep.host.c_str());
    s.set_verify_callback(ssl::host_name_verification(ep.host));
    connectFrom(ep, beast::get_lowest_layer(s).socket(), addrs);
    s.handshake(ssl::stream_base::client);
    return exchange(s, ioc, ep, method, target, body, bearer, contentType);
  } catch (const std::exception& e) {
    HttpResult r;
    r.error = e.what();
    return r;
  }
}

// Members are destroyed in reverse order, so the stream in `ws` goes before the TLS context and
// the io_context it was built on. Keep `ioc` and `ctx` declared ahead of `ws`.
struct WsClient::Impl {
  net::io_context ioc;
  std::unique_ptr<ssl::context> ctx;
  std::variant<std::monostate, websocket::stream<beast::tcp_stream>,
               websocket::stream<beast::ssl_stream<beast::tcp_stream>>>
      ws;
  beast::flat_buffer buf;
  bool closed = false;
  // Stays 0 unless a read fails after the peer's close frame gave a code.
  int closeCode = 0;
  // A read that outlived its time-out is still pending; its result is used
  // by the next read().
  bool reading = false;
  // These two live here and not in read(), because the handler may run after the read() that
  // started it has returned, for instance while send() drives `ioc`.
  bool readDone = false;
  beast::error_code readErr;

  // Calls `f` with the plain stream (index 1) or the TLS stream (index 2), so `f` must be generic.
  // On the empty state std::get throws; open() fills `ws` before it makes a WsClient, so the
  // methods do not meet that state.
  template <class F>
  auto with(F&& f) {
    if (auto* p = std::get_if<1>(&ws)) return f(*p);
    return f(std::get<2>(ws));
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() { close(); }

// Layers are brought up from the bottom: TCP connect, then the TLS handshake if asked for, then
// the WebSocket upgrade. A WsClient is created only after all have succeeded; on failure `impl` is
// simply destroyed. A successful upgrade gives status 101.
std::unique_ptr<WsClient> WsClient::open(const Endpoint& ep, const std::string& target, int* status,
                                         std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (status) *status = 0;
  websocket::response_type res;
  try {
    tcp::resolver resolver(impl->ioc);
    auto addrs = resolver.resolve(ep.host, std::to_string(ep.port));
    if (!ep.tls) {
      auto& ws = impl->ws.emplace<1>(impl->ioc);
      connectFrom(ep, beast::get_lowest_layer(ws).socket(), addrs);
      // 4 << 20 is 4,194,304 bytes (4 MiB); a longer incoming message fails the read, which marks
      // the client closed.
      ws.read_message_max(4u << 20);
      ws.handshake(res, ep.host, target);
    } else {
      impl->ctx = tlsContext(ep);
      auto& ws = impl->ws.emplace<2>(impl->ioc, *impl->ctx);
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), ep.host.c_str());
      ws.next_layer().set_verify_callback(ssl::host_name_verification(ep.host));
      connectFrom(ep, beast::get_lowest_layer(ws).socket(), addrs);
      ws.next_layer().handshake(ssl::stream_base::client);
      ws.read_message_max(4u << 20);
      ws.handshake(res, ep.host, target);
    }
    if (status) *status = res.result_int();
  } catch (const std::exception& e) {
    // A refused upgrade leaves the server's answer in `res`; an untouched
    // response still reads 200, which an upgrade never answers.
    if (status && res.result_int() != 200) *status = res.result_int();
    if (error) *error = e.what();
    return nullptr;
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Blocks until the message is written, so the buffer can refer to `text` without a copy. A read
// left pending by read() may complete meanwhile; its result waits in Impl. An error or time-out
// marks the client closed, and later sends return false at once.
bool WsClient::send(const std::string& text) {
  if (impl_->closed) return false;
  bool done = false;
  beast::error_code err;
  impl_->with([&](auto& ws) {
    ws.text(true);
    ws.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
      err = ec;
      done = true;
    });
  });
  if (!runUntil(impl_->ioc, done, kCallTime) || err) {
    impl_->closed = true;
    return false;
  }
  return true;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  // The stream allows one read at a time, so after a time-out the pending read is waited for
  // again. If read(100ms) times out and the message comes later, the next read() returns it.
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->readDone = false;
    impl_->with([&](auto& ws) {
      ws.async_read(impl_->buf, [impl = impl_.get()](beast::error_code ec, size_t) {
        impl->readErr = ec;
        impl->readDone = true;
      });
    });
  }
  // A time-out leaves `reading` true and the client open, which is how callers tell it from an
  // ended connection.
  if (!runUntil(impl_->ioc, impl_->readDone, timeout)) return std::nullopt;
  impl_->reading = false;
  if (impl_->readErr) {
    impl_->closed = true;
    impl_->with([&](auto& ws) { impl_->closeCode = ws.reason().code; });
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buf.data());
  // async_read appends to the buffer, so without this the next message would come back with this
  // one in front.
  impl_->buf.consume(impl_->buf.size());
  return text;
}

bool WsClient::closed() const { return impl_->closed; }
int WsClient::closeCode() const { return impl_->closeCode; }

// Safe to repeat: once `closed` is set, by this method or by a failed send or read, it does
// nothing. No WebSocket close frame is sent.
void WsClient::close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  // Drop the connection; the service notices the end of the stream.
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  });
  // Closing the socket cancels a pending read; polling lets its handler run now, while the Impl it
  // points to still exists.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

}  // namespace qlm::testing
