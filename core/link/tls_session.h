// TLS 1.3 over any Stream with the device certificates of both computers
// (GnuTLS). The handshake offers and accepts TLS 1.3 only, the application
// protocol "qlm/1" only and the server name "qlm"; a server requires a
// client certificate; no session tickets are issued or used, so every
// handshake shows a certificate to the peer check. Instead of chain
// verification the peer check below runs inside the handshake, and its
// error text reaches the caller unchanged.
//
// TlsStream: one thread may read while another writes; close() may be
// called from any thread. Credentials are immutable and shared.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/link/identity.h"

namespace qlm {

// Whether the device `id` with public key `pub` may link with this computer.
using TrustFunc = std::function<bool(const std::string& id, const Ed25519Pub& pub)>;

inline constexpr const char* kLinkALPN = "qlm/1";
inline constexpr const char* kLinkServerName = "qlm";

// The certificate credentials of one identity, built once and shared.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<const TlsCredentials>> make(IdentityRef id);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }
  const Identity& identity() const { return *id_; }

 private:
  TlsCredentials() = default;
  IdentityRef id_;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The TLS configuration of one handshake: this computer's credentials, the
// device expected at the other end ("" = any device of the account) and the
// trust function.
struct TLSConfig {
  std::shared_ptr<const TlsCredentials> creds;
  std::string expected;
  TrustFunc trust;
};

enum class TlsRole { Client, Server };

// The peer check on the certificates the peer presented (DER): exactly one,
// parseable, an Ed25519 key, not this computer, the expected device if one
// is given, and trusted. Gives the peer's device ID or the error:
// "expected exactly one certificate", the parser's error, "not an Ed25519
// key", "connected to itself", "expected device %s, got %s", "device is not
// on this account".
Result<std::string> checkPeerCertificates(const std::vector<std::span<const uint8_t>>& certs, const std::string& ownID,
                                          const TLSConfig& cfg);

// The device ID of the peer of a finished handshake: "no peer certificate"
// unless exactly one was presented, "not an Ed25519 key" unless it holds one.
Result<std::string> peerFromState(gnutls_session_t s);
// The link ID: 8 bytes exported with the link label and no context, as 16
// lower-case hexadecimal characters; "" if the export fails.
std::string linkID(gnutls_session_t s);

class TlsStream : public Stream {
 public:
  ~TlsStream() override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(std::span<const uint8_t> data) override;
  void close() override;
  Status closeWrite() override;
  void setReadDeadline(Clock::time_point t) override { conn_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { conn_->setWriteDeadline(t); }
  std::string localAddress() const override { return conn_->localAddress(); }
  std::string remoteAddress() const override { return conn_->remoteAddress(); }

  // The peer's device ID, proven by its certificate.
  const std::string& peer() const { return peer_; }
  // The link ID both ends compute for this session.
  const std::string& id() const { return linkID_; }
  // The negotiated application protocol ("qlm/1").
  std::string alpn() const;

 private:
  friend Result<std::unique_ptr<TlsStream>> tlsHandshake(std::shared_ptr<Stream>, const TLSConfig&, TlsRole);
  explicit TlsStream(std::shared_ptr<Stream> conn) : conn_(std::move(conn)) {}
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len);
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len);
  static int pullTimeout(gnutls_transport_ptr_t p, unsigned int ms);
  static int verify(gnutls_session_t s);
  Error recvError(ssize_t rc);

  std::shared_ptr<Stream> conn_;
  gnutls_session_t s_ = nullptr;
  const TLSConfig* cfg_ = nullptr;  // during the handshake only
  bool client_ = false;
  std::string checkError_;  // the peer check's error text, if it failed
  std::string peer_;
  std::string linkID_;
  // The transport error behind the last failed pull or push, so callers see
  // a timeout or a closed stream rather than GnuTLS's generic text.
  std::optional<Error> pullErr_;  // touched by the reading thread only
  // What one read of the connection brought beyond what GnuTLS asked for:
  // one read takes every record that has arrived, instead of a read for
  // each record's header and another for its body. Reading thread only.
  static constexpr size_t kInBuffer = 32 * 1024;
  std::unique_ptr<uint8_t[]> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  Mutex pushMu_;                  // a read may answer a key update: guard push state
  std::optional<Error> pushErr_ GUARDED_BY(pushMu_);
};

// Runs the TLS handshake over `conn` in `role` with the peer check of `cfg`.
// Deadlines set on `conn` before the call bound the handshake. On failure
// the connection is closed and the error returned: the peer check's own
// text when it failed, otherwise the TLS error.
Result<std::unique_ptr<TlsStream>> tlsHandshake(std::shared_ptr<Stream> conn, const TLSConfig& cfg, TlsRole role);

}  // namespace qlm
