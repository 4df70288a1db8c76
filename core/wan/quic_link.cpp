/*
 * Adapts a QuicConn and its streams to the Link and Stream interfaces. dialQUIC() gets a
 * connection from the loop, waits for its handshake and wraps it in a QuicLink; accept() and
 * open() then hand out streams that forward their calls, with their own stream state, to that
 * connection. Link and streams share ownership of the connection, so a stream object may outlive
 * its link, but the link's destructor has closed the connection by then.
 */
#include "core/wan/quic_link.h"

#include <algorithm>

#include "core/wan/udp_loop.h"

namespace qlm {

namespace {

class QuicStream : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConn> c, std::shared_ptr<QuicStreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  // Also runs after an explicit close(), so streamClose() can be called twice on the same state.
  ~QuicStream() override { c_->streamClose(*s_); }
  Result<size_t> read(std::span<uint8_t> buf) override { return c_->streamRead(*s_, buf); }
  Status write(std::span<const uint8_t> data) override { return c_->streamWrite(*s_, data); }
  void close() override { c_->streamClose(*s_); }
  Status closeWrite() override { return c_->streamCloseWrite(*s_); }
  void setReadDeadline(Clock::time_point t) override { c_->streamSetReadDeadline(*s_, t); }
  void setWriteDeadline(Clock::time_point t) override { c_->streamSetWriteDeadline(*s_, t); }
  std::string localAddress() const override { return c_->localAddress(); }
  std::string remoteAddress() const override { return c_->remote().text(); }

 private:
  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QuicStreamState> s_;
};

}  // namespace

QuicLink::QuicLink(std::shared_ptr<QuicConn> c, std::string initiator)
    : c_(std::move(c)), initiator_(std::move(initiator)), path_(pathFor(Path::Net::quic, c_->remote().text())) {}

QuicLink::~QuicLink() { c_->close(0); }

Result<std::unique_ptr<Stream>> QuicLink::accept() {
  auto s = c_->acceptStream();
  if (!s) return s.error();
  return std::unique_ptr<Stream>(new QuicStream(c_, std::move(s.value())));
}

Result<std::unique_ptr<Stream>> QuicLink::open(Duration wait) {
  auto s = c_->openStream(wait);
  if (!s) return s.error();
  return std::unique_ptr<Stream>(new QuicStream(c_, std::move(s.value())));
}

Result<std::shared_ptr<QuicLink>> dialQUIC(UdpLoop& loop, const Endpoint& to, const std::string& peerID,
                                           const TLSConfig& cfg, Clock::time_point deadline) {
  if (!cfg.creds) return Error("quic dial: no credentials");
  // The expected peer is set on a copy, because `cfg` belongs to the caller and is read again
  // below.
  TLSConfig c = cfg;
  c.expected = peerID;
  // kNoDeadline becomes the latest time point so that min() picks the handshake limit; a deadline
  // 3 seconds away wins over that limit of 8 seconds.
  const Clock::time_point limit =
      std::min(deadline == kNoDeadline ? Clock::time_point::max() : deadline, Clock::now() + kQuicHandshakeTimeout);
  auto conn = loop.dialConn(to, std::move(c));
  if (!conn) return conn.error();
  if (Status st = conn.value()->waitEstablished(limit); !st) return st.error();
  // This side dialled, so its own device ID is the initiator.
  return std::make_shared<QuicLink>(std::move(conn.value()), cfg.creds->identity().id());
}

}  // namespace qlm
