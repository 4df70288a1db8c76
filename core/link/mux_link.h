// Links over a reliable byte stream (a TCP connection, or a stream relayed
// through a third computer): TLS 1.3 with both device certificates and the
// peer check, then the stream multiplexer on top.
#pragma once

#include <memory>

#include "core/link/link.h"
#include "core/link/mux_session.h"
#include "core/link/tls_session.h"

namespace qlm {

// The time a handshake may take, the multiplexer's confirmation included.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(15);

class MuxLink : public Link {
 public:
  MuxLink(std::unique_ptr<MuxSession> sess, std::string id, std::string peer, Path path, std::string initiator);
  ~MuxLink() override;
  Result<std::unique_ptr<Stream>> accept() override { return sess_->accept(); }
  void close() override { sess_->close(); }
  StopSignal& done() override { return sess_->done(); }
  const std::string& id() const override { return id_; }
  const std::string& initiator() const override { return initiator_; }
  Result<std::unique_ptr<Stream>> open(Duration wait) override { return sess_->open(wait); }
  const qlm::Path& path() const override { return path_; }
  const std::string& peer() const override { return peer_; }
  // Why the link ended, if it ended with an error.
  std::optional<Error> error() const { return sess_->error(); }

 private:
  std::unique_ptr<MuxSession> sess_;
  const std::string id_;
  const std::string peer_;
  const qlm::Path path_;
  const std::string initiator_;
};

// Turns `conn` into a link: the TLS handshake in `role` within 15 s, the
// peer check of `cfg`, then the multiplexer. The client waits for the
// server's first multiplexer answer, so that a server that refuses it
// fails the call instead of ending the link at once. Takes ownership of
// the connection: on every error it is closed. Blocks the calling thread
// for at most 15 s.
Result<std::shared_ptr<MuxLink>> secureMux(std::shared_ptr<Stream> conn, const TLSConfig& cfg, TlsRole role, Path path,
                                           MuxConfig mcfg = {});

}  // namespace qlm
