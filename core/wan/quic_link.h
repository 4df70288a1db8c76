// Links over QUIC: a QuicConn seen through the Link interface, and each of
// its bidirectional streams as a Stream with the same deadlines and
// half-close as a TCP connection. All operations are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/base/net_addr.h"
#include "core/link/link.h"
#include "core/link/tls_session.h"
#include "core/wan/quic_conn.h"

namespace qlm {

class UdpLoop;

class QuicLink : public Link {
 public:
  // A link over the established connection `c`; `initiator` is the device
  // ID of the side that dialled.
  QuicLink(std::shared_ptr<QuicConn> c, std::string initiator);
  // Closes the connection (application code 0).
  ~QuicLink() override;
  Result<std::unique_ptr<Stream>> accept() override;
  void close() override { c_->close(0); }
  StopSignal& done() override { return c_->done(); }
  const std::string& id() const override { return c_->linkID(); }
  const std::string& initiator() const override { return initiator_; }
  Result<std::unique_ptr<Stream>> open(Duration wait) override;
  const qlm::Path& path() const override { return path_; }
  const std::string& peer() const override { return c_->peer(); }
  // Why the link ended, if it has.
  std::optional<Error> error() const { return c_->error(); }

 private:
  std::shared_ptr<QuicConn> c_;
  const std::string initiator_;
  const qlm::Path path_;
};

// Dials a QUIC link to `to` through `loop`, with `cfg`'s credentials and
// trust, expecting the certificate of device `peerID`. Succeeds once the
// handshake is confirmed (the peer accepted our certificate too), within
// 8 seconds and before `deadline` (kNoDeadline: 8 seconds). A refusal by
// the peer check, on either end, gives its text.
Result<std::shared_ptr<QuicLink>> dialQUIC(UdpLoop& loop, const Endpoint& to, const std::string& peerID,
                                           const TLSConfig& cfg, Clock::time_point deadline);

}  // namespace qlm
