/*
 * Turns a Stream into a TLS 1.3 stream on which both ends have proved who they are. tlsHandshake
 * prepares and drives a GnuTLS session, which calls back into pull and push for bytes and into
 * verify for the peer's certificate. A peer is known by the device ID derived from its Ed25519
 * key; verify decides on it during the handshake and peerFromState derives it again afterwards for
 * comparison. The callbacks can only give GnuTLS a number, so they leave the real errors in
 * pullErr_, pushErr_ and checkError_ for the calling method to return.
 */
#include "core/link/tls_session.h"

#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

#include "core/base/codec.h"
#include "core/base/text.h"

namespace qlm {
namespace {

// The label of the keying-material export that gives the link ID: a fixed
// 17-byte ASCII text, the same in every build.
constexpr char kLinkLabel[] = "EXPORTER-qlm-link";
// sizeof counts the closing zero byte, 18 in all, and the label is exported without it. Both ends
// must use the same label, or their link IDs differ.
static_assert(sizeof kLinkLabel - 1 == 17);

// Removes every protocol version from the defaults and puts back TLS 1.3 alone.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

constexpr char kSelfError[] = "connected to itself";

Error tlsError(const char* what, int rc) { return Error(strf("%s: %s", what, gnutls_strerror(rc))); }

}  // namespace

Result<std::shared_ptr<const TlsCredentials>> TlsCredentials::make(IdentityRef id) {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials);
  c->id_ = std::move(id);
  int rc = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rc < 0) return tlsError("tls credentials", rc);
  gnutls_x509_crt_t crt = c->id_->cert().crt();
  rc = gnutls_certificate_set_x509_key(c->cred_, &crt, 1, c->id_->cert().key());
  if (rc < 0) return tlsError("tls credentials", rc);
  return std::shared_ptr<const TlsCredentials>(std::move(c));
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Checks from the cheapest to the most specific: one certificate, an Ed25519 key, not this
// computer's own, the expected device if one is named, and last the trust function. The key alone
// makes the identity, so names and issuer in the certificate are not read. Without a trust
// function every peer is refused.
Result<std::string> checkPeerCertificates(const std::vector<std::span<const uint8_t>>& certs, const std::string& ownID,
                                          const TLSConfig& cfg) {
  if (certs.size() != 1) return Error("expected exactly one certificate");
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return tlsError("x509", rc);
  // Frees the certificate on each of the many returns below.
  struct Free {
    gnutls_x509_crt_t c;
    ~Free() { gnutls_x509_crt_deinit(c); }
  } freeCrt{crt};
  gnutls_datum_t der{const_cast<unsigned char*>(certs[0].data()), static_cast<unsigned>(certs[0].size())};
  rc = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
  if (rc < 0) return tlsError("x509", rc);
  if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return Error("not an Ed25519 key");
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  rc = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr);
  if (rc < 0 || x.size != 32) {
    // x is allocated only when the call succeeded, so a key of the wrong size must be freed here
    // and a failed call has nothing to free.
    if (rc >= 0) gnutls_free(x.data);
    return Error("not an Ed25519 key");
  }
  Ed25519Pub pub{};
  std::memcpy(pub.data(), x.data, 32);
  gnutls_free(x.data);
  std::string id = deviceIDFromPub(pub);
  if (id == ownID) return Error(kSelfError);
  // An empty expected admits any device that the trust function accepts.
  if (!cfg.expected.empty() && id != cfg.expected) {
    return Error(strf("expected device %s, got %s", cfg.expected.c_str(), id.c_str()));
  }
  if (cfg.trust && cfg.trust(id, pub)) return id;
  return Error("device is not on this account");
}

// Derives the device ID from the certificate the session holds. It asks neither expected nor
// trust, so its result proves nothing alone; tlsHandshake compares it with the ID that verify
// accepted.
Result<std::string> peerFromState(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return Error("no peer certificate");
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return Error("no peer certificate");
  std::string id;
  bool ok = false;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr) >= 0) {
      if (x.size == 32) {
        Ed25519Pub pub{};
        std::memcpy(pub.data(), x.data, 32);
        id = deviceIDFromPub(pub);
        ok = true;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  if (!ok) return Error("not an Ed25519 key");
  return id;
}

// Both ends export the same bytes from the shared session secrets, so they arrive at the same ID
// without sending it. The 8 bytes become 16 hex digits; a failed export gives an empty string.
std::string linkID(gnutls_session_t s) {
  uint8_t out[8];
  if (gnutls_prf_rfc5705(s, sizeof kLinkLabel - 1, kLinkLabel, 0, nullptr, sizeof out, reinterpret_cast<char*>(out)) <
      0) {
    return "";
  }
  return hexEncode(out);
}

TlsStream::~TlsStream() {
  conn_->close();
  // tlsHandshake sets s_ to null when gnutls_init fails, and then there is no session to free.
  if (s_) gnutls_deinit(s_);
}

// Hands GnuTLS up to len bytes, from in_ first and from the connection only when in_ is used up.
// GnuTLS asks for a record's 5-byte header and then its body, so a small request reads ahead: if 5
// are wanted and 300 arrive, 5 are returned, and inPos_ 5 and inEnd_ 300 leave 295 for the next
// calls.
ssize_t TlsStream::pull(gnutls_transport_ptr_t p, void* data, size_t len) {
  auto* t = static_cast<TlsStream*>(p);
  auto* out = static_cast<uint8_t*>(data);
  if (t->inPos_ < t->inEnd_) {
    const size_t n = std::min(len, t->inEnd_ - t->inPos_);
    std::memcpy(out, t->in_.get() + t->inPos_, n);
    t->inPos_ += n;
    return static_cast<ssize_t>(n);
  }
  Result<size_t> r = size_t{0};
  // in_ is empty here, so a large request can read straight into GnuTLS's memory without
  // disturbing the order of the bytes.
  if (len >= kInBuffer) {
    r = t->conn_->read(std::span<uint8_t>(out, len));
  } else {
    if (!t->in_) t->in_ = std::make_unique<uint8_t[]>(kInBuffer);
    r = t->conn_->read(std::span<uint8_t>(t->in_.get(), kInBuffer));
    if (r) {
      const size_t n = std::min(len, r.value());
      std::memcpy(out, t->in_.get(), n);
      t->inPos_ = n;
      t->inEnd_ = r.value();
      return static_cast<ssize_t>(n);
    }
  }
  if (r) return static_cast<ssize_t>(r.value());
  // 0 means end of transport to GnuTLS, which reports it as premature if the peer sent no TLS
  // closing message.
  if (r.error().is(kErrEOF)) return 0;
  const bool timeout = r.error().is(kErrTimeout);
  t->pullErr_ = r.error();
  // A timeout leaves the session usable (GnuTLS keeps what it has read).
  gnutls_transport_set_errno(t->s_, timeout ? EAGAIN : ECONNRESET);
  return -1;
}

ssize_t TlsStream::push(gnutls_transport_ptr_t p, const void* data, size_t len) {
  auto* t = static_cast<TlsStream*>(p);
  Status st = t->conn_->write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  if (st) return static_cast<ssize_t>(len);
  // Part of the record may have gone out: the session cannot write again.
  {
    MutexLock lock(t->pushMu_);
    // The first error is kept, as later ones only follow from it. Unlike pullErr_ it is never
    // cleared, so each later write fails with it.
    if (!t->pushErr_) t->pushErr_ = st.error();
  }
  gnutls_transport_set_errno(t->s_, EPIPE);
  return -1;
}

int TlsStream::pullTimeout(gnutls_transport_ptr_t, unsigned int) {
  // Reads block until data or the stream's deadline: report data as ready.
  return 1;
}

// Called by GnuTLS during the handshake; 0 lets it go on and any other value aborts it. cfg_ is
// set only for that time.
int TlsStream::verify(gnutls_session_t s) {
  auto* t = static_cast<TlsStream*>(gnutls_session_get_ptr(s));
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
  std::vector<std::span<const uint8_t>> certs;
  // A missing list leaves certs empty, which checkPeerCertificates refuses by its count.
  for (unsigned i = 0; list && i < n; ++i) certs.emplace_back(list[i].data, list[i].size);
  auto r = checkPeerCertificates(certs, t->cfg_->creds->identity().id(), *t->cfg_);
  if (!r) {
    // GnuTLS learns only the -1, so the reason is kept here for tlsHandshake to return.
    t->checkError_ = r.error().message();
    // A client that reached itself lets the handshake finish before it
    // gives up, so that its own server side sees the certificate and
    // reports the same reason instead of a bare alert. Talking to itself
    // costs nothing: the far end holds this computer's own key.
    if (t->client_ && t->checkError_ == kSelfError) return 0;
    return -1;
  }
  t->peer_ = r.value();
  return 0;
}

// Prefers the connection's own error, which is the cause, over the GnuTLS code that follows from
// it. It is taken out as it is returned, so that a later read doesn't report it again.
Error TlsStream::recvError(ssize_t rc) {
  if (pullErr_) {
    Error e = *pullErr_;
    pullErr_.reset();
    return e;
  }
  // The connection ended without a TLS closing message, so data may be cut off; the caller must be
  // able to tell this from a regular end.
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) return Error(kErrUnexpectedEOF);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    return Error(strf("remote error: %s", gnutls_alert_get_name(gnutls_alert_get(s_))));
  }
  return Error(strf("tls: %s", gnutls_strerror(static_cast<int>(rc))));
}

Result<size_t> TlsStream::read(std::span<uint8_t> buf) {
  // GnuTLS could answer an empty request with 0, which below means end of data.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = gnutls_record_recv(s_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(kErrEOF);
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN) {
      // pull left an error with EAGAIN, so the deadline has passed. Clearing it lets a read under
      // a new deadline carry on with the same session.
      if (pullErr_) {
        Error e = *pullErr_;
        pullErr_.reset();
        return e;
      }
      // Without an error from pull, GnuTLS just wants to be called again, for instance after a
      // handshake message that carried no data.
      continue;
    }
    return recvError(n);
  }
}

Status TlsStream::write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    {
      // Released again before sending, because push takes pushMu_ itself from inside
      // gnutls_record_send.
      MutexLock lock(pushMu_);
      if (pushErr_) return *pushErr_;
    }
    ssize_t n = gnutls_record_send(s_, data.data() + off, data.size() - off);
    if (n > 0) {
      // One call sends at most one record, so 40000 bytes go out as 16384, 16384 and 7232 at the
      // usual record limit.
      off += static_cast<size_t>(n);
      continue;
    }
    // off stays as it is, since GnuTLS expects an interrupted send to be repeated with the same
    // data.
    if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
    MutexLock lock(pushMu_);
    if (pushErr_) return *pushErr_;
    return Error(strf("tls: %s", gnutls_strerror(static_cast<int>(n))));
  }
  return {};
}

// Ends the connection in both directions without a TLS closing message; closeWrite is what sends
// one.
void TlsStream::close() { conn_->close(); }

Status TlsStream::closeWrite() {
  // Sends the closing message without waiting for the peer's, so reading can go on.
  int rc = gnutls_bye(s_, GNUTLS_SHUT_WR);
  if (rc < 0) {
    MutexLock lock(pushMu_);
    if (pushErr_) return *pushErr_;
    return tlsError("tls", rc);
  }
  return {};
}

std::string TlsStream::alpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s_, &p) < 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// Closes conn on every failure and returns a stream only after version, protocol and peer have
// been checked. It sets no time limit of its own: the caller bounds it with a deadline on conn.
Result<std::unique_ptr<TlsStream>> tlsHandshake(std::shared_ptr<Stream> conn, const TLSConfig& cfg, TlsRole role) {
  std::unique_ptr<TlsStream> t(new TlsStream(conn));
  auto fail = [&](Error e) -> Result<std::unique_ptr<TlsStream>> {
    conn->close();
    return e;
  };
  const bool client = role == TlsRole::Client;
  t->client_ = client;
  // Without session tickets no later connection resumes this one, so each handshake presents
  // certificates to verify.
  int rc = gnutls_init(&t->s_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_TICKETS);
  if (rc < 0) {
    t->s_ = nullptr;
    return fail(tlsError("tls", rc));
  }
  const char* errPos = nullptr;
  if ((rc = gnutls_priority_set_direct(t->s_, kPriority, &errPos)) < 0 ||
      (rc = gnutls_credentials_set(t->s_, GNUTLS_CRD_CERTIFICATE, cfg.creds->get())) < 0) {
    return fail(tlsError("tls", rc));
  }
  if (client) {
    rc = gnutls_server_name_set(t->s_, GNUTLS_NAME_DNS, kLinkServerName, std::strlen(kLinkServerName));
    if (rc < 0) return fail(tlsError("tls", rc));
  } else {
    // A TLS server doesn't ask for a client certificate by default, and without one the client
    // would have no device ID.
    gnutls_certificate_server_set_request(t->s_, GNUTLS_CERT_REQUIRE);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kLinkALPN)),
                       static_cast<unsigned>(std::strlen(kLinkALPN))};
  rc = gnutls_alpn_set_protocols(t->s_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return fail(tlsError("tls", rc));
  t->cfg_ = &cfg;
  gnutls_session_set_ptr(t->s_, t.get());
  gnutls_session_set_verify_function(t->s_, &TlsStream::verify);
  gnutls_transport_set_ptr(t->s_, t.get());
  gnutls_transport_set_pull_function(t->s_, &TlsStream::pull);
  gnutls_transport_set_push_function(t->s_, &TlsStream::push);
  gnutls_transport_set_pull_timeout_function(t->s_, &TlsStream::pullTimeout);
  // Turns off GnuTLS's own timer, leaving the deadline on conn, which pull reports, as the limit.
  gnutls_handshake_set_timeout(t->s_, GNUTLS_INDEFINITE_TIMEOUT);

  do {
    rc = gnutls_handshake(t->s_);
    // EAGAIN isn't fatal, so without this break the loop would call again and meet the same
    // expired deadline without end.
    if (rc == GNUTLS_E_AGAIN && t->pullErr_) break;  // the deadline passed
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  // cfg belongs to the caller and may be gone once this returns, and no callback needs it after
  // the handshake.
  t->cfg_ = nullptr;
  if (rc < 0) {
    // The causes are tried from the most telling to the least: the refusal by verify, the failed
    // read, the peer's alert, the failed write, then the plain GnuTLS code. An alert is sent only
    // where the connection may still work, and before fail closes it.
    if (!t->checkError_.empty()) {
      gnutls_alert_send_appropriate(t->s_, rc);
      return fail(Error(t->checkError_));
    }
    if (t->pullErr_) return fail(Error::wrap("tls handshake", *t->pullErr_));
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      return fail(Error(strf("remote error: %s", gnutls_alert_get_name(gnutls_alert_get(t->s_)))));
    }
    {
      // The scope ends before the alert below is sent, because its push may need pushMu_.
      MutexLock lock(t->pushMu_);
      if (t->pushErr_) return fail(Error::wrap("tls handshake", *t->pushErr_));
    }
    gnutls_alert_send_appropriate(t->s_, rc);
    return fail(tlsError("tls handshake", rc));
  }
  // Reached by a client that connected to itself: verify returned 0 but left its reason, so the
  // finished handshake is still refused.
  if (!t->checkError_.empty()) return fail(Error(t->checkError_));
  if (gnutls_protocol_get_version(t->s_) != GNUTLS_TLS1_3) {
    gnutls_alert_send(t->s_, GNUTLS_AL_FATAL, GNUTLS_A_PROTOCOL_VERSION);
    return fail(Error("tls handshake: not TLS 1.3"));
  }
  // A mandatory protocol list only refuses a different offer; a client that
  // offers none completes the handshake, so check what was agreed.
  if (t->alpn() != kLinkALPN) {
    gnutls_alert_send(t->s_, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return fail(Error("tls handshake: no application protocol in common"));
  }
  auto peer = peerFromState(t->s_);
  if (!peer) return fail(peer.error());
  if (t->peer_.empty() || t->peer_ != peer.value()) {
    // The peer check did not run on these certificates: never link unchecked.
    return fail(Error("no peer certificate"));
  }
  // The export needs the secrets of a finished handshake, so it comes last.
  t->linkID_ = linkID(t->s_);
  return t;
}

}  // namespace qlm
