// Boost.Beast lives in this file only (it is slow to compile).
#include "service/http_frontend.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "core/base/accept_backoff.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace qlm::svc {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A request body above 65536 bytes, or a header above the limit below, makes the read fail, and
// onRead() answers 413.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHeader = 16 * 1024;
// Applies separately to reading a request and to writing its reply. On a kept-alive connection it
// also limits the wait for the next request, because readNext() starts the clock before any byte
// has arrived.
constexpr auto kRequestTime = 30s;
constexpr auto kWorkTime = 90s;  // a request waiting for a worker (SMTP may take 30 s)
constexpr auto kTlsHandshakeTime = 15s;
// Used twice in a row: for the WebSocket handshake, and then afresh for the device to
// authenticate. A silent peer can therefore hold a connection for about 40 s.
constexpr auto kAuthTime = 20s;
// 8u << 20 is 8388608 bytes. This and the message count below limit what waits for one slow
// reader; reaching a limit exactly is still allowed, exceeding it ends the connection.
constexpr size_t kMaxQueuedBytes = 8u << 20;
constexpr size_t kMaxQueuedMessages = 4096;
constexpr const char* kServerName = "quillmoor-service";

// Lets shutdown() choose its branch at compile time, since a plain stream has no async_shutdown()
// to compile against.
template <class S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

// A socket listening on IPv6 can report an IPv4 peer in mapped form. Turning that back into plain
// IPv4 gives each peer one spelling, which clientIp() needs because it compares addresses as text.
std::string ipText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

// Declared early because the connection classes hold a reference to it; their methods that call
// into it are defined below the class.
class Frontend;

// One WebSocket connection of the mesh.
template <class Stream>
class WsConn final : public PeerLink, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  // The timers run on the stream's executor, a strand, so their handlers never overlap with the
  // read and write handlers.
  WsConn(Stream&& s, Frontend& f, DeviceRecord device, std::string clientIp, SteadyClock::duration idleTime)
      : ws_(std::move(s)),
        front_(f),
        device_(std::move(device)),
        clientIp_(std::move(clientIp)),
        idleTime_(idleTime),
        authTimer_(ws_.get_executor()),
        idleTimer_(ws_.get_executor()) {}

  void accept(http::request<http::string_body> req);

  // May be called from any thread. It counts the message first and then posts it to the strand, so
  // texts still on their way to queue_ are within the limits too. True means accepted for sending,
  // not delivered.
  bool sendText(std::string text) override {
    if (closing_.load()) return false;
    // fetch_add() returns the old value, so the size is added again to get the total including
    // this message. A refused message takes its share back out below.
    size_t bytes = queuedBytes_.fetch_add(text.size()) + text.size();
    size_t count = queuedCount_.fetch_add(1) + 1;
    if (bytes > kMaxQueuedBytes || count > kMaxQueuedMessages) {
      queuedBytes_.fetch_sub(text.size());
      queuedCount_.fetch_sub(1);
      logf("mesh: device %s does not read its messages; closing its connection", device_.id.c_str());
      abort();
      return false;
    }
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), t = std::move(text)]() mutable { self->enqueue(std::move(t)); });
    return true;
  }

  // Posted like the texts, so messages the same thread sent earlier are already queued when the
  // flag is set. If a write is running, its completion calls writeNext(), which starts the close
  // once the queue is empty.
  void closeAfterFlush() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closeWhenFlushed_ = true;
      if (!self->writing_) self->writeNext();
    });
  }

 private:
  void onAccept(beast::error_code ec);
  void readNext() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }
  // Every end of an accepted connection comes through here: a close or an abort makes the
  // outstanding read fail, and finish() then tells the session.
  void onRead(beast::error_code ec, size_t n) {
    if (ec) {
      finish();
      return;
    }
    heardAt_ = SteadyClock::now();
    std::string text = beast::buffers_to_string(buffer_.data());
    // The text is copied out before this. Without the consume the next message would be appended
    // to the old bytes.
    buffer_.consume(n);
    // Messages are text; a binary message is not part of the protocol.
    if (ws_.got_text()) mesh_->onText(std::move(text));
    // The next read starts only after onText() returns, so the session gets messages one at a time
    // and in order, and a slow onText() holds up reading.
    readNext();
  }
  void enqueue(std::string t) {
    // A text posted before the close began can still arrive here. It is dropped, but its share of
    // the counters must be given back.
    if (closeStarted_) {
      release(t.size());
      return;
    }
    queue_.push_back(std::move(t));
    if (!writing_) writeNext();
  }
  void release(size_t bytes) {
    queuedBytes_.fetch_sub(bytes);
    queuedCount_.fetch_sub(1);
  }
  // Keeps at most one write running, as a Beast stream requires. Each completion calls it again,
  // so the queue drains in order.
  void writeNext() {
    if (writing_ || closeStarted_) return;
    if (queue_.empty()) {
      if (closeWhenFlushed_) startClose();
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer points into the front element, which must stay in the queue until the write
    // completes. Appending to a deque does not move existing elements, so enqueue() may run
    // meanwhile.
    ws_.async_write(net::buffer(queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      // The size is read before the pop. A message counts against the limits until its write has
      // ended, whether it succeeded or not.
      self->release(self->queue_.front().size());
      self->queue_.pop_front();
      if (ec) {
        self->abort();
        return;
      }
      self->writeNext();
    });
  }
  // Two flags for two audiences: closeStarted_ stops the strand's own writes, and the atomic
  // closing_ makes sendText() refuse from any thread.
  void startClose() {
    closeStarted_ = true;
    closing_ = true;
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
  }
  // Drops the connection at once; the pending read then fails and ends it.
  void abort() {
    closing_ = true;
    // sendText() can call this from a foreign thread, so the socket is closed on the strand rather
    // than directly.
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }
  void finish() {
    // The guard makes sure the session hears onClosed() only once. Cancelling the timers lets
    // their handlers give up their hold on this object now instead of when they expire.
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    authTimer_.cancel();
    idleTimer_.cancel();
    if (mesh_) mesh_->onClosed();
  }
  // The idle check: a connection silent (no message, no control frame)
  // for half the idle time is pinged, and one silent for the whole idle
  // time is dropped. The timer is set for the next such moment and only
  // moved when it comes, so a busy connection costs one wake-up per half
  // idle time, not a new deadline per message.
  void armIdle(SteadyClock::time_point at) {
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      // A closing handshake has its own deadline.
      if (ec || self->finished_ || self->closeStarted_ || self->closing_) return;
      self->onIdleCheck();
    });
  }
  SteadyClock::duration pingAfter() const { return idleTime_ / 2; }
  // With an idle time of 60 s and the last sign of life at 0 s, the check at 30 s pings and the
  // one at 60 s drops the connection. If the answer came at 31 s, the check at 60 s sees 29 s of
  // silence and sets the timer for 61 s.
  void onIdleCheck() {
    auto now = SteadyClock::now();
    // Anything heard since the ping (its answer, say) answers it, however
    // late this check runs.
    const bool unanswered = pingedAt_ > heardAt_;
    if (!unanswered && now - heardAt_ < pingAfter()) {
      armIdle(heardAt_ + pingAfter());
      return;
    }
    if (unanswered) {
      if (now - heardAt_ < idleTime_) {
        armIdle(heardAt_ + idleTime_);
        return;
      }
      debugf("mesh: device %s stayed silent; closing its connection", device_.id.c_str());
      abort();
      return;
    }
    // Set even when no new ping is written, so the next check still knows that it is waiting for
    // an answer.
    pingedAt_ = now;
    // One ping at a time: an earlier one may still wait behind unsent messages.
    if (!pinging_) {
      pinging_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) { self->pinging_ = false; });
    }
    armIdle(heardAt_ + idleTime_);
  }

  websocket::stream<Stream> ws_;
  Frontend& front_;
  const DeviceRecord device_;
  const std::string clientIp_;
  const SteadyClock::duration idleTime_;
  net::steady_timer authTimer_;
  net::steady_timer idleTimer_;
  beast::flat_buffer buffer_;
  // Empty until the handshake has succeeded. The session gets only a weak pointer back, so the two
  // do not keep each other alive.
  std::shared_ptr<MeshSession> mesh_;
  // Strand only:
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closeWhenFlushed_ = false;
  bool closeStarted_ = false;
  bool finished_ = false;
  SteadyClock::time_point heardAt_;  // when the peer last sent anything
  // Starts at the clock's epoch, before heardAt_, so a connection not yet pinged does not count as
  // unanswered.
  SteadyClock::time_point pingedAt_;  // when the last ping was due
  bool pinging_ = false;             // a ping is being written
  // Any thread:
  std::atomic<bool> closing_{false};
  std::atomic<size_t> queuedBytes_{0};
  std::atomic<size_t> queuedCount_{0};
};

// One HTTP connection: requests in order, each answered by a worker.
template <class Stream>
class HttpConn final : public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  // The object lives through the shared pointers its pending handlers hold. When a handler returns
  // without starting another step, the last one goes and the socket closes.
  HttpConn(Stream&& s, Frontend& f, std::string peerIp)
      : stream_(std::move(s)), front_(f), peerIp_(std::move(peerIp)) {}

  void start() { readNext(); }

 private:
  void readNext() {
    // A Beast parser reads a single message, so each request needs a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    beast::get_lowest_layer(stream_).expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }
  void onRead(beast::error_code ec);
  void answer(const HttpReplyOut& out, unsigned version, bool keepAlive);
  void shutdown() {
    beast::error_code ec;
    if constexpr (kIsTls<Stream>) {
      // The TLS closing exchange waits for the peer, so it gets a short deadline of its own. The
      // plain branch only ends the sending side.
      beast::get_lowest_layer(stream_).expires_after(5s);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  Frontend& front_;
  const std::string peerIp_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A member because async_write() refers to the response until it completes.
  std::shared_ptr<http::response<http::string_body>> res_;
};

// Owns the listener, the network threads and the TLS settings. Connections hold plain references
// to it, so it must outlive them.
class Frontend final : public HttpFrontend {
 public:
  Frontend(const FrontendOptions& opt, Api& api, Mesh& mesh, WorkerPool& workers)
      : opt_(opt), api_(api), mesh_(mesh), workers_(workers), acceptor_(ioc_) {}
  ~Frontend() override { stop(); }

  Status open() {
    // The TLS setup calls throw, while the socket calls below report through ec; both end as an
    // Error. An empty certificate path means plain HTTP.
    try {
      if (!opt_.tlsCert.empty()) {
        tls_.emplace(ssl::context::tls_server);
        // With these versions switched off, TLS 1.2 is the oldest that is accepted.
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        tls_->use_certificate_chain_file(opt_.tlsCert);
        tls_->use_private_key_file(opt_.tlsKey, ssl::context::pem);
      }
    } catch (const std::exception& e) {
      return Error(strf("tls: %s", e.what()));
    }
    beast::error_code ec;
    // Takes a literal IP address; a host name is refused because nothing is looked up here.
    net::ip::address addr = net::ip::make_address(opt_.host, ec);
    if (ec) return Error(strf("listen: bad address %s", goQuote(opt_.host).c_str()));
    tcp::endpoint ep(addr, opt_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error(strf("listen %s: %s", opt_.host.c_str(), ec.message().c_str()));
    // Asked from the socket, not the options: for port 0 the system picks a free port, and port()
    // must report that one.
    port_ = acceptor_.local_endpoint().port();
    // Must come before the threads start, since run() returns at once when the context has no
    // work.
    acceptNext();
    int n = opt_.threads < 1 ? 1 : opt_.threads;
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            // run() returns normally only when stopped or out of work. An exception from a handler
            // leaves it as well, and then the loop enters it again so the thread is not lost.
            return;
          } catch (const std::exception& e) {
            logf("service: network thread: %s", e.what());
          }
        }
      });
    }
    return {};
  }

  uint16_t port() const override { return port_; }

  void stop() override {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop(). It must
    // not be called on a network thread, because it joins them all.
    if (stopped_.exchange(true)) return;
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      acceptTimer_.cancel();
    });
    ioc_.stop();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  Api& api() { return api_; }
  Mesh& mesh() { return mesh_; }
  SteadyClock::duration idleTime() const { return opt_.idleTime; }
  WorkerPool& workers() { return workers_; }

  // The client's address: the peer, or the last X-Forwarded-For hop when
  // the peer is a trusted proxy.
  std::string clientIp(const std::string& peerIp, std::string_view forwardedFor) const {
    if (forwardedFor.empty()) return peerIp;
    for (const std::string& p : opt_.trustedProxies) {
      if (p == peerIp) {
        std::string ff(forwardedFor);
        size_t comma = ff.rfind(',');
        // "a, b" gives "b". The entries before the last comma are ignored because the sender of
        // the request can fill them in. An empty last entry falls back to the peer.
        std::string last = trimSpace(comma == std::string::npos ? ff : ff.substr(comma + 1));
        return last.empty() ? peerIp : last;
      }
    }
    return peerIp;
  }

 private:
  // One accept is outstanding at a time, so the handlers (and acceptPause_)
  // never run concurrently. A failed accept (no descriptor left) is tried
  // again after a pause that grows while the error lasts; the connections
  // already open are served meanwhile.
  void acceptNext() {
    // Each accepted socket gets its own strand, so one connection's handlers never run at the same
    // time even with several network threads.
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        // These errors concern a single attempt and not the listener, so the next accept follows
        // without a pause.
        if (ec == net::error::connection_aborted || ec == net::error::try_again || ec == net::error::interrupted) {
          acceptNext();
          return;
        }
        acceptTimer_.expires_after(acceptPause_.failed("accept: " + ec.message()));
        acceptTimer_.async_wait([this](beast::error_code tec) {
          if (tec == net::error::operation_aborted || !acceptor_.is_open()) return;
          acceptNext();
        });
        return;
      }
      acceptPause_.succeeded();
      beast::error_code epErr;
      tcp::endpoint peer = s.remote_endpoint(epErr);
      // A peer that has already gone has no address to read. Its socket is dropped and accepting
      // goes on.
      if (!epErr) startConn(std::move(s), ipText(peer));
      acceptNext();
    });
  }

  void startConn(tcp::socket s, std::string peerIp) {
    if (!tls_) {
      std::make_shared<HttpConn<PlainStream>>(PlainStream(std::move(s)), *this, std::move(peerIp))->start();
      return;
    }
    // Shared so that the handler keeps the stream alive during the handshake. On failure the last
    // pointer goes and closes the socket; on success the stream moves into its HttpConn.
    auto tls = std::make_shared<TlsStream>(std::move(s), *tls_);
    beast::get_lowest_layer(*tls).expires_after(kTlsHandshakeTime);
    tls->async_handshake(ssl::stream_base::server,
                         [this, tls, peerIp = std::move(peerIp)](beast::error_code ec) mutable {
                           if (ec) {
                             debugf("service: tls handshake from %s: %s", peerIp.c_str(), ec.message().c_str());
                             return;
                           }
                           std::make_shared<HttpConn<TlsStream>>(std::move(*tls), *this, std::move(peerIp))->start();
                         });
  }

  const FrontendOptions opt_;
  Api& api_;
  Mesh& mesh_;
  WorkerPool& workers_;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed first.
  net::io_context ioc_;
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  net::steady_timer acceptTimer_{ioc_};
  AcceptBackoff acceptPause_{"service"};
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

template <class Stream>
void HttpConn<Stream>::onRead(beast::error_code ec) {
  if (ec == http::error::end_of_stream) {
    shutdown();
    return;
  }
  if (ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      HttpReplyOut r;
      // 11 is Beast's number for HTTP/1.1; no complete request exists to take a version from. The
      // connection is not kept, since the unread rest would be taken for the next request.
      r.status = 413;
      r.body = R"({"error":"The request is too large."})";
      answer(r, 11, false);
    }
    return;
  }
  http::request<http::string_body> req = parser_->release();
  HttpRequestIn in;
  // The fields are copied into strings because the request they point into is moved away below.
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  in.contentType = std::string(req[http::field::content_type]);
  in.authorization = std::string(req[http::field::authorization]);
  in.clientIp = front_.clientIp(peerIp_, req["X-Forwarded-For"]);
  unsigned version = req.version();
  bool keepAlive = req.keep_alive();
  beast::get_lowest_layer(stream_).expires_after(kWorkTime);
  auto self = this->shared_from_this();

  if (websocket::is_upgrade(req)) {
    auto shared = std::make_shared<http::request<http::string_body>>(std::move(req));
    // The check may block, so it runs on a worker. The worker does not touch the stream; it posts
    // its outcome back to the strand, and self keeps the connection alive until then.
    front_.workers().post([self, in = std::move(in), shared, version] {
      DeviceRecord device;
      HttpReplyOut refusal;
      bool ok = self->front_.api().connectTarget(in, device, refusal);
      net::post(self->stream_.get_executor(), [self, ok, device = std::move(device), refusal = std::move(refusal),
                                               shared, version, ip = in.clientIp]() mutable {
        if (!ok) {
          self->answer(refusal, version, false);
          return;
        }
        // The WebSocket layer has its own timeouts, and a deadline left on the TCP stream would
        // cut the connection off. The stream then moves into the WsConn, so this HttpConn must not
        // use it again.
        beast::get_lowest_layer(self->stream_).expires_never();
        std::make_shared<WsConn<Stream>>(std::move(self->stream_), self->front_, std::move(device), std::move(ip),
                                         self->front_.idleTime())
            ->accept(std::move(*shared));
      });
    });
    return;
  }

  in.body = std::move(req.body());
  // No read is pending while the worker runs. The next one starts only after the reply is written,
  // which keeps replies in the order of their requests.
  front_.workers().post([self, in = std::move(in), version, keepAlive] {
    HttpReplyOut out = self->front_.api().handle(in);
    net::post(self->stream_.get_executor(),
              [self, out = std::move(out), version, keepAlive] { self->answer(out, version, keepAlive); });
  });
}

template <class Stream>
void HttpConn<Stream>::answer(const HttpReplyOut& out, unsigned version, bool keepAlive) {
  res_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version);
  res_->set(http::field::server, kServerName);
  res_->set(http::field::content_type, out.contentType);
  res_->set(http::field::cache_control, "no-store");
  res_->set("Referrer-Policy", "no-referrer");
  res_->set("X-Content-Type-Options", "nosniff");
  if (!out.location.empty()) res_->set(http::field::location, out.location);
  res_->keep_alive(keepAlive);
  res_->body() = out.body;
  // Derives Content-Length from the body, so it has to follow the line that sets it.
  res_->prepare_payload();
  beast::get_lowest_layer(stream_).expires_after(kRequestTime);
  http::async_write(stream_, *res_, [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
    if (ec) return;
    if (!keepAlive) {
      self->shutdown();
      return;
    }
    self->readNext();
  });
}

template <class Stream>
void WsConn<Stream>::accept(http::request<http::string_body> req) {
  // The opening and closing handshakes have their deadline here; the idle
  // check is the connection's own (armIdle).
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kAuthTime;
  // Beast's own idle limit and pings are turned off so that they do not compete with
  // onIdleCheck().
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // Pings and pongs count as signs of life here. A plain this is enough because the stream holding
  // the callback is a member; a shared pointer would keep the object alive for good.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) { heardAt_ = SteadyClock::now(); });
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
  // A longer message makes the read fail, which ends the connection through finish().
  ws_.read_message_max(kMaxMessage);
  ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

template <class Stream>
void WsConn<Stream>::onAccept(beast::error_code ec) {
  if (ec) return;
  // The session is created only after the handshake and started before the first read, so onText()
  // always finds it ready.
  mesh_ = front_.mesh().newSession(device_, clientIp_, this->weak_from_this());
  mesh_->start();
  authTimer_.expires_after(kAuthTime);
  authTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || self->mesh_->authenticated() || self->finished_) return;
    debugf("mesh: device %s did not authenticate in time", self->device_.id.c_str());
    self->abort();
  });
  // Set before the timer is armed, since the default value would look like a very long silence.
  heardAt_ = SteadyClock::now();
  armIdle(heardAt_ + pingAfter());
  readNext();
}

}  // namespace

Result<std::unique_ptr<HttpFrontend>> HttpFrontend::start(const FrontendOptions& opt, Api& api, Mesh& mesh,
                                                          WorkerPool& workers) {
  auto f = std::make_unique<Frontend>(opt, api, mesh, workers);
  // The front is handed out only once it is listening. If open() fails, the unique pointer
  // destroys it and the destructor stops it.
  QLM_TRY(f->open());
  return std::unique_ptr<HttpFrontend>(std::move(f));
}

}  // namespace qlm::svc
