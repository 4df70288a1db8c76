#include "core/link/mux_link.h"

namespace qlm {

bool better(const Link& a, const Link& b) {
  int ra = rank(a.path());
  int rb = rank(b.path());
  if (ra == rb) return a.id() < b.id();
  return ra > rb;
}

MuxLink::MuxLink(std::unique_ptr<MuxSession> sess, std::string id, std::string peer, Path path, std::string initiator)
    : sess_(std::move(sess)),
      id_(std::move(id)),
      peer_(std::move(peer)),
      path_(std::move(path)),
      initiator_(std::move(initiator)) {}

MuxLink::~MuxLink() { sess_->close(); }

Result<std::shared_ptr<MuxLink>> secureMux(std::shared_ptr<Stream> conn, const TLSConfig& cfg, TlsRole role, Path path,
                                           MuxConfig mcfg) {
  const Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
  conn->setDeadline(deadline);
  auto tls = tlsHandshake(conn, cfg, role);
  if (!tls) return tls.error();
  std::string peer = tls.value()->peer();
  std::string id = tls.value()->id();
  std::shared_ptr<Stream> tc = std::move(tls.value());
  auto started = MuxSession::start(tc, role == TlsRole::Client ? MuxRole::Client : MuxRole::Server, mcfg);
  if (!started) return started.error();
  std::unique_ptr<MuxSession> sess = std::move(started.value());
  if (role == TlsRole::Client) {
    // In TLS 1.3 the client finishes its handshake before the server has
    // judged the client's certificate; a refusal arrives as an alert on
    // the first read. The answer to one ping proves the server took us.
    Duration left = deadline - Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    if (Status st = sess->ping(left); !st) {
      sess->close();
      const Error& e = st.error();
      return e.cause() ? *e.cause() : e;
    }
  }
  std::string initiator = role == TlsRole::Client ? cfg.creds->identity().id() : peer;
  return std::make_shared<MuxLink>(std::move(sess), std::move(id), std::move(peer), std::move(path),
                                   std::move(initiator));
}

}  // namespace qlm
