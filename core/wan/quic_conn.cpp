/*
 * Runs one QUIC connection on ngtcp2 with GnuTLS, split between an I/O side that alone drives
 * ngtcp2 and a link side whose calls may block. Link calls record their wishes under mu_
 * (changed_, opens_, closeWanted_) and kick the I/O side; service hands these to ngtcp2 and
 * writePackets turns them into datagrams. ngtcp2's callbacks run inside I/O-side calls and lock
 * mu_ themselves, so mu_ must be free around any ngtcp2 call that can invoke one. Closing ends
 * waiting calls at once, while the connection stays a little longer to repeat its
 * CONNECTION_CLOSE.
 */
#include "core/wan/quic_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/wan/demux.h"

namespace qlm {

namespace {

// QUIC needs TLS 1.3 without the middlebox compatibility mode, and only the
// ciphers QUIC packet protection defines.
constexpr char kQuicPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The peer check's text when a client reached its own computer: the client
// lets the handshake finish so that both ends report it.
constexpr char kSelfError[] = "connected to itself";

// Consumed bytes are returned to the peer as flow-control credit in steps
// of this size (well below the smallest window, so a sender never waits on
// credit that is held back).
constexpr uint64_t kCreditStep = 64 * 1024;

// Stream data vectors handed to ngtcp2 per packet.
constexpr size_t kMaxVecs = 16;

// The smallest piece a new send chunk reserves, so that small writes share
// one allocation (bytes are only appended within its capacity: data already
// handed to ngtcp2 never moves).
constexpr size_t kMinChunk = 16 * 1024;

// Sends of one CONNECTION_CLOSE at most (the first, then one per packet
// that arrives while closing).
constexpr int kMaxCloseSends = 8;
// How long a closed connection still answers with its CONNECTION_CLOSE: 3
// PTO, at least this (on loopback 3 PTO is a few milliseconds).
constexpr Duration kMinClosingPeriod = std::chrono::seconds(1);

// The longest reason text taken from a peer's CONNECTION_CLOSE.
constexpr size_t kMaxReason = 256;

// ngtcp2 takes time as plain nanoseconds. expiry() turns its answers back into Clock times, so
// both directions must count from the same epoch.
uint64_t ts(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Passes the tick count on unscaled, which holds only while Duration counts nanoseconds.
uint64_t nanos(Duration d) { return static_cast<uint64_t>(d.count()); }

// kNoDeadline is a marker, not a time to wait until, so it is mapped to the latest time point.
Clock::time_point waitLimit(Clock::time_point deadline) {
  return deadline == kNoDeadline ? Clock::time_point::max() : deadline;
}

// The error a peer's CONNECTION_CLOSE gives: its reason text when it sent
// one (the peer check's refusal), else a description of the code.
Error closeError(const ngtcp2_connection_close_error& cc) {
  if (cc.reasonlen > 0 && cc.reason) {
    std::string_view r(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    // The text comes from the other end: it is made valid UTF-8 first and cut afterwards, so the
    // cut works on whole characters.
    return Error(cutUtf8(fixUtf8(r), kMaxReason));
  }
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return Error(kErrClosed, strf("quic: closed by peer (code %llu)", static_cast<unsigned long long>(cc.error_code)));
  }
  // TLS alerts travel as 0x100 plus the alert number. 0x12a, for example, has 0x100 left after
  // masking and gives alert 0x2a = 42, bad certificate.
  if ((cc.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(cc.error_code & 0xff));
    return Error(strf("remote error: %s", name ? name : "tls alert"));
  }
  return Error(strf("quic: closed by peer (error 0x%llx)", static_cast<unsigned long long>(cc.error_code)));
}

}  // namespace

// Shared by the connection's table and whoever reads or writes the stream, so it outlives its
// table entry. Offsets keep txBase <= txSent <= txEnd while the stream lives: with chunks of 100
// and 50 bytes, the first acknowledged and 120 bytes sent, they are 100, 120 and 150.
struct QuicStreamState {
  explicit QuicStreamState(int64_t id) : id(id) {}
  const int64_t id;

  // Guarded by the connection's mutex.
  std::vector<uint8_t> rx;  // received; rx[rxPos..] not read yet
  size_t rxPos = 0;
  bool rxFin = false;                   // the peer's FIN arrived: after rx, reads give EOF
  std::optional<Error> rxErr;           // reset by the peer, or the connection ended
  bool readClosed = false;              // close(): reads fail
  uint64_t credit = 0;                  // read, not yet returned as stream credit
  std::deque<std::vector<uint8_t>> tx;  // written, not yet acknowledged
  uint64_t txBase = 0;                  // stream offset of tx.front()[0]
  uint64_t txEnd = 0;                   // stream offset after the last byte written
  bool finWanted = false;               // FIN after txEnd
  bool writeClosed = false;             // closeWrite() or close(): writes fail
  std::optional<Error> txErr;           // the peer stopped reading, or the connection ended
  bool shutReadWanted = false;          // close(): stop the peer's sending (code 0)
  bool changeQueued = false;            // in the connection's changed_ list
  bool wakeQueued = false;              // in the connection's wakeReaders_ list
  bool gone = false;                    // ngtcp2 has closed the stream
  Clock::time_point readDeadline = kNoDeadline;
  Clock::time_point writeDeadline = kNoDeadline;
  CondVar readCv;
  CondVar writeCv;

  // The I/O side's own.
  uint64_t txSent = 0;  // stream offset handed to ngtcp2
  bool finSent = false;
  bool readShut = false;
  bool blocked = false;  // waiting for stream flow-control credit
  // Keeps the stream's ID in sendq_ at most once.
  bool inSendq = false;

  size_t unread() const { return rx.size() - rxPos; }
  void dropRx() {
    rx.clear();
    rx.shrink_to_fit();
    rxPos = 0;
  }
};

// Shared by the waiting opener and the I/O side, because an opener that times out leaves its
// request in opens_. The fields are guarded by mu_; `done` means that either `stream` or `err` is
// set.
struct QuicConn::OpenRequest {
  bool done = false;
  bool cancelled = false;
  std::shared_ptr<QuicStreamState> stream;
  std::optional<Error> err;
};

QuicConn::QuicConn(Params p, bool server) : p_(std::move(p)), server_(server), remote_(p_.remote) {}

// The connection goes first, as it still refers to the TLS session. Either may be null when init
// failed halfway.
QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

Result<std::shared_ptr<QuicConn>> QuicConn::dial(Params p, Clock::time_point now) {
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(p), false));
  QLM_TRY(c->init(nullptr, now));
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::accept(Params p, const ngtcp2_pkt_hd& hd, Clock::time_point now) {
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(p), true));
  QLM_TRY(c->init(&hd, now));
  return c;
}

// Builds the ngtcp2 connection and its TLS session. `hd` is the header of the client's first
// packet and must be non-null for a server; a client passes null. After an error the object is
// only fit to be destroyed.
Status QuicConn::init(const ngtcp2_pkt_hd* hd, Clock::time_point now) {
  if (!p_.tls.creds) return Error("quic: no credentials");
  // The address is written in the socket's own family; a length of 0 means that family cannot
  // express it.
  remoteLen_ = remote_.toSockaddr(remoteSa_, p_.family);
  if (remoteLen_ == 0) return Error::sys("quic dial " + remote_.text(), EAFNOSUPPORT);

  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &QuicConn::rand;
  cb.get_new_connection_id = &QuicConn::getNewConnectionID;
  cb.remove_connection_id = &QuicConn::removeConnectionID;
  cb.handshake_completed = &QuicConn::handshakeCompleted;
  cb.handshake_confirmed = &QuicConn::handshakeConfirmed;
  cb.recv_stream_data = &QuicConn::recvStreamData;
  cb.acked_stream_data_offset = &QuicConn::ackedStreamData;
  cb.stream_open = &QuicConn::streamOpen;
  cb.stream_close = &QuicConn::streamClose;
  cb.stream_reset = &QuicConn::streamReset;
  cb.extend_max_local_streams_bidi = &QuicConn::extendMaxLocalStreams;
  cb.extend_max_stream_data = &QuicConn::extendMaxStreamData;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Later calls pass times from the same clock, and ngtcp2 expects them not to run backwards from
  // this one.
  s.initial_ts = ts(now);
  s.handshake_timeout = nanos(kQuicHandshakeTimeout);
  s.max_window = kQuicMaxConnWindow;
  s.max_stream_window = kQuicMaxStreamWindow;
  // BBR (v1) paces by the delivery rate it measures: on a busy machine,
  // where a peer's loop thread is not always running to acknowledge, it
  // kept a stream faster and steadier than CUBIC, Reno or BBRv2 did. It
  // draws random numbers only once past start-up, so the rand callback's
  // first draw stays the QUIC-bit one.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.rand_ctx.native_handle = this;

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = kQuicStreamWindow;
  tp.initial_max_stream_data_bidi_remote = kQuicStreamWindow;
  // No credit and no stream count for unidirectional streams: the peer can open only bidirectional
  // ones, the one kind handled here.
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = kQuicConnWindow;
  tp.initial_max_streams_bidi = kQuicMaxIncomingStreams;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = nanos(kQuicIdleTimeout);

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p_.local);
  path.local.addrlen = p_.localLen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
  path.remote.addrlen = remoteLen_;

  ngtcp2_cid scid;
  scid.datalen = kIssuedCIDLength;
  randomBytes(std::span<uint8_t>(scid.data, kIssuedCIDLength));
  // Only recorded for now, as there is no routing table yet; attach publishes it.
  cids_.emplace_back(scid.data, scid.data + kIssuedCIDLength);

  // ngtcp2 draws one random byte while it is created to decide whether to
  // grease the QUIC bit of our packets: the rand callback clears that draw.
  greaseArmed_ = true;
  int rv;
  if (server_) {
    // QUIC has the server repeat the client's first destination ID in its transport parameters,
    // and the client ends the handshake if it doesn't match.
    tp.original_dcid = hd->dcid;
    // The client goes on addressing packets to the ID it made up until it has seen ours, so that
    // one must lead here as well.
    cids_.emplace_back(hd->dcid.data, hd->dcid.data + hd->dcid.datalen);
    rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &cb, &s, &tp, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kIssuedCIDLength;
    randomBytes(std::span<uint8_t>(dcid.data, kIssuedCIDLength));
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &tp, nullptr, this);
  }
  greaseArmed_ = false;
  if (rv != 0) {
    // Keeps the destructor from deleting a connection that was not made.
    conn_ = nullptr;
    return Error(strf("quic: %s", ngtcp2_strerror(rv)));
  }
  QLM_TRY(initTls());
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(kQuicKeepAlive));
  pkt_.resize(kMaxUdpPacket);
  return {};
}

Status QuicConn::initTls() {
  auto fail = [](int rc) { return Error(strf("quic tls: %s", gnutls_strerror(rc))); };
  // QUIC has no EndOfEarlyData message, so GnuTLS must not send or expect one. Without tickets
  // there is no resumption, so each connection shows its certificates anew.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rc = gnutls_init(&tls_, flags);
  if (rc < 0) {
    tls_ = nullptr;
    return fail(rc);
  }
  if ((rc = gnutls_priority_set_direct(tls_, kQuicPriority, nullptr)) < 0) return fail(rc);
  if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
               : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0) {
    return Error("quic tls: cannot configure the session");
  }
  // The session pointer leads back to this object: ngtcp2's crypto helpers reach conn_ through it,
  // and verifyPeer reads the same reference. It must be set before the handshake starts.
  ref_.get_conn = &QuicConn::getConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if ((rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, p_.tls.creds->get())) < 0) return fail(rc);
  if (server_) {
    // Both ends are identified by certificate, so a client without one fails the handshake.
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  } else if ((rc = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, kLinkServerName, std::strlen(kLinkServerName))) < 0) {
    return fail(rc);
  }
  // GnuTLS takes a non-const pointer but only reads the name, hence the const_cast.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kLinkALPN)),
                       static_cast<unsigned>(std::strlen(kLinkALPN))};
  if ((rc = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail(rc);
  gnutls_session_set_verify_function(tls_, &QuicConn::verifyPeer);
  return {};
}

// Publishes the IDs collected so far. From then on getNewConnectionID and removeConnectionID keep
// the table in step themselves, so this belongs before the connection's first incoming packet is
// to be routed.
void QuicConn::attach(QuicCidTable* cids) {
  cidTable_ = cids;
  for (const auto& cid : cids_) cidTable_->addCid(cid, this);
}

// ---- callbacks ----

ngtcp2_conn* QuicConn::getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

// Called by GnuTLS during the handshake; a non-zero result makes it fail. The cause is kept in
// checkError_, because GnuTLS carries only a code. On success peer_ is stored and afterHandshake
// compares it with the session's own certificates.
int QuicConn::verifyPeer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
  std::vector<std::span<const uint8_t>> certs;
  for (unsigned i = 0; list && i < n; ++i) certs.emplace_back(list[i].data, list[i].size);
  auto r = checkPeerCertificates(certs, c->p_.tls.creds->identity().id(), c->p_.tls);
  if (!r) {
    c->checkError_ = r.error().message();
    // Returning 0 is not acceptance: checkError_ stays set, and afterHandshake turns it into a
    // refusal whose text the other end can read.
    if (!c->server_ && c->checkError_ == kSelfError) return 0;
    return -1;
  }
  c->peer_ = r.value();
  return 0;
}

void QuicConn::rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
  randomBytes(std::span<uint8_t>(dest, len));
  auto* c = static_cast<QuicConn*>(ctx->native_handle);
  if (c && c->greaseArmed_ && len == 1) {
    // Bit 0 of this draw decides: never grease the QUIC bit of our packets
    // (unless told to, to play a peer that does).
    if (c->p_.greaseQuicBit) {
      dest[0] |= 1;
    } else {
      dest[0] &= 0xFE;
    }
    // One draw only: a random byte 0xA7 becomes 0xA6 here, and later one-byte draws stay fully
    // random.
    c->greaseArmed_ = false;
  }
}

int QuicConn::getNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  // Short-header packets don't state how long their connection ID is, so all IDs issued here share
  // one length.
  if (cidlen != kIssuedCIDLength) cidlen = kIssuedCIDLength;
  cid->datalen = cidlen;
  randomBytes(std::span<uint8_t>(cid->data, cidlen));
  // The token belongs to this ID, and ngtcp2 sends both to the peer together.
  randomBytes(std::span<uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  c->cids_.emplace_back(cid->data, cid->data + cidlen);
  if (c->cidTable_) c->cidTable_->addCid(c->cids_.back(), c);
  return 0;
}

int QuicConn::removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  std::span<const uint8_t> id(cid->data, cid->datalen);
  auto it = std::find_if(c->cids_.begin(), c->cids_.end(), [&](const std::vector<uint8_t>& v) {
    return std::equal(v.begin(), v.end(), id.begin(), id.end());
  });
  if (it == c->cids_.end()) return 0;
  // The table entry goes first, while the bytes it is looked up by still exist. An ID that isn't
  // in the list is ignored.
  if (c->cidTable_) c->cidTable_->removeCid(*it);
  c->cids_.erase(it);
  return 0;
}

int QuicConn::handshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  c->handshakeDone_ = true;
  // A failed check doesn't fail this callback. It leaves pendingFailure_, and readPacket closes
  // the connection once ngtcp2 has returned, since a close packet can't be written from inside a
  // callback.
  c->afterHandshake();
  return 0;
}

int QuicConn::handshakeConfirmed(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  // A client counts as established only at confirmation: its own handshake ends first, while the
  // server may still refuse its certificate.
  if (c->server_ || c->pendingFailure_) return 0;
  MutexLock lock(c->mu_);
  // Moves on only from the handshake phase, so a late confirmation cannot revive a closed
  // connection.
  if (c->phase_ == QuicPhase::handshake) {
    c->phase_ = QuicPhase::established;
    c->connCv_.notifyAll();
  }
  return 0;
}

int QuicConn::recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  MutexLock lock(c->mu_);
  auto st = c->streamLocked(id);
  if (!st || st->readClosed) {
    c->connCredit_ += len;  // nobody reads it: give the connection its credit back
    return 0;
  }
  if (len > 0) {
    // Read bytes are cut off only once they make up half the buffer, so the moving stays cheap.
    // With 1000 bytes held, 400 read leaves it alone and 500 read moves the other 500 to the
    // front.
    if (st->rxPos > 0 && st->rxPos >= st->rx.size() / 2) {
      st->rx.erase(st->rx.begin(), st->rx.begin() + static_cast<std::ptrdiff_t>(st->rxPos));
      st->rxPos = 0;
    }
    st->rx.insert(st->rx.end(), data, data + len);
  }
  // A FIN can come without data, so this stands outside the length test.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rxFin = true;
  // Readers are woken once per round of datagrams, not per packet.
  if (!st->wakeQueued) {
    st->wakeQueued = true;
    c->wakeReaders_.push_back(st);
  }
  return 0;
}

int QuicConn::ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  MutexLock lock(c->mu_);
  auto st = c->streamLocked(id);
  if (!st) return 0;
  // ngtcp2 reports acknowledged data in order from the start of the stream.
  const uint64_t acked = offset + len;
  bool freed = false;
  while (!st->tx.empty() && st->txBase + st->tx.front().size() <= acked) {
    st->txBase += st->tx.front().size();
    st->tx.pop_front();
    freed = true;
  }
  // Freed chunks shrink txEnd - txBase, the amount streamWrite measures against its send buffer
  // limit.
  if (freed) st->writeCv.notifyAll();
  return 0;
}

int QuicConn::streamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  // Streams opened here are entered by openPending instead; only the peer's go to acceptStream.
  if (ngtcp2_conn_is_local_stream(conn, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  MutexLock lock(c->mu_);
  if (c->phase_ == QuicPhase::closed) return 0;
  auto st = std::make_shared<QuicStreamState>(id);
  c->streams_[id] = st;
  c->incoming_.push_back(std::move(st));
  c->connCv_.notifyAll();
  return 0;
}

int QuicConn::streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  MutexLock lock(c->mu_);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  c->streams_.erase(it);
  // service and writePackets may still hold this state in their lists; the flag makes them pass it
  // over.
  st->gone = true;
  // ngtcp2 leaves the peer's stream limit to us: a finished stream of the
  // peer makes room for another.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  // Set only when no FIN came. Bytes already received can still be read, because streamRead looks
  // at the buffer before the error.
  if (!st->rxFin && !st->rxErr) st->rxErr = Error(kErrClosed, "quic stream closed");
  if (!st->writeClosed && !st->txErr) st->txErr = Error(kErrClosed, "quic stream closed by peer");
  // ngtcp2 has let go of the stream, so the memory it might have sent again can be released.
  st->tx.clear();
  st->readCv.notifyAll();
  st->writeCv.notifyAll();
  return 0;
}

int QuicConn::streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  MutexLock lock(c->mu_);
  auto st = c->streamLocked(id);
  // After a FIN everything has arrived, so a reset takes nothing away from the reader.
  if (!st || st->rxFin) return 0;
  st->rxErr = Error(kErrClosed, "quic stream reset by peer");
  // The dropped bytes were counted against the connection's window. Nobody will read them now, so
  // without this the window would stay that much smaller.
  c->connCredit_ += st->unread();
  st->dropRx();
  st->readCv.notifyAll();
  return 0;
}

int QuicConn::extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void*) {
  return 0;  // waiting opens are retried after every packet
}

int QuicConn::extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  std::shared_ptr<QuicStreamState> st;
  {
    // The lock covers the lookup alone, since queueSend takes mu_ itself.
    MutexLock lock(c->mu_);
    st = c->streamLocked(id);
  }
  if (st && st->blocked) {
    st->blocked = false;
    c->queueSend(id);
  }
  return 0;
}

// ---- I/O side ----

void QuicConn::afterHandshake() {
  auto fail = [&](Error e, uint64_t appCode, bool app) {
    // The first failure is kept. A failure with `app` false sends its text to the peer; with `app`
    // true only the code goes out.
    if (pendingFailure_) return;
    pendingFailure_ = std::move(e);
    pendingAppClose_ = app;
    pendingCloseCode_ = appCode;
  };
  // Checked first, as it gives the real cause when a client reached its own computer and let the
  // handshake run on.
  if (!checkError_.empty()) return fail(Error(checkError_), 0, false);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) < 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kLinkALPN) {
    return fail(Error("tls handshake: no application protocol in common"), 0, false);
  }
  auto peer = peerFromState(tls_);
  // No usable certificate in the finished session ends the connection with application code 1.
  if (!peer) return fail(peer.error(), 1, true);
  // The peer check must have run on these very certificates.
  if (peer_.empty() || peer_ != peer.value()) return fail(Error("no peer certificate"), 1, true);
  linkID_ = qlm::linkID(tls_);
  if (!server_) return;  // established at confirmation
  if (p_.forceRelayOnly) return fail(Error(kErrClosed, "quic: incoming connections closed (relay only)"), 0, true);
  // Set only after all checks have passed, so takeAccepted does not hand out a refused connection.
  readyToAccept_ = true;
  MutexLock lock(mu_);
  phase_ = QuicPhase::established;
  connCv_.notifyAll();
}

bool QuicConn::takeAccepted() {
  // Gives true once in the life of a connection, and not after it has finished.
  if (!readyToAccept_ || accepted_ || finished_) return false;
  accepted_ = true;
  return true;
}

std::shared_ptr<QuicStreamState> QuicConn::streamLocked(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicConn::queueSend(int64_t id) {
  std::shared_ptr<QuicStreamState> st;
  {
    MutexLock lock(mu_);
    st = streamLocked(id);
  }
  // A blocked stream is left out until extendMaxStreamData clears the flag; queueing it earlier
  // would only produce the same error again.
  if (!st || st->inSendq || st->blocked) return;
  st->inSendq = true;
  sendq_.push_back(id);
}

// Feeds one datagram to ngtcp2, whose callbacks update the streams, then acts on what they left
// behind. Nothing is sent from here: replies and a close packet wait for the next writePackets.
void QuicConn::readPacket(std::span<const uint8_t> d, const Endpoint& from, Clock::time_point now) {
  if (finished_) return;
  if (closing_) {
    closeResend_ = true;  // the peer has not heard the close yet
    return;
  }
  sockaddr_storage sa{};
  socklen_t len = from.toSockaddr(sa, p_.family);
  if (len == 0) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p_.local);
  path.local.addrlen = p_.localLen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&sa);
  path.remote.addrlen = len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), ts(now));
  if (rv != 0) {
    failFromLib(rv, now);
    return;
  }
  if (pendingFailure_) {
    ngtcp2_connection_close_error cc;
    Error why = *pendingFailure_;
    if (pendingAppClose_) {
      ngtcp2_connection_close_error_set_application_error(&cc, pendingCloseCode_, nullptr, 0);
    } else {
      // A refusal by the peer check travels as the reason text, so that the
      // other end reports the same cause.
      closeReason_ = why.message();
      // The close error only points at the text, so closeReason_ must stay unchanged until
      // closeWith has written the packet.
      ngtcp2_connection_close_error_set_application_error(&cc, 0, reinterpret_cast<const uint8_t*>(closeReason_.data()),
                                                          closeReason_.size());
    }
    closeWith(cc, why, now, nullptr);
    return;
  }
  // The callbacks may have gathered credit or made room for waiting opens, so the link side's
  // requests are gone through after each packet.
  service(now);
}

// Sorts an ngtcp2 error into two kinds. The cases of the switch finish at once, with nothing more
// sent; the rest go through closeWith, which tells the peer and starts the closing period.
void QuicConn::failFromLib(int rv, Clock::time_point now) {
  switch (rv) {
    // The peer has closed already, and QUIC forbids sending in the draining state, so its reason
    // is taken over and no packet is made.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      end(closeError(cc));
      finished_ = true;
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      end(Error(kErrTimeout, "quic: idle time-out"));
      finished_ = true;
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end(Error(kErrTimeout, "quic handshake: i/o timeout"));
      finished_ = true;
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end(Error(strf("quic: %s", ngtcp2_strerror(rv))));
      finished_ = true;
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  if (rv == NGTCP2_ERR_CRYPTO) {
    Error why = checkError_.empty() ? Error("quic: tls handshake failed") : Error(checkError_);
    // Empty when TLS failed for a cause other than the peer check; the alert then stands alone.
    closeReason_ = checkError_;
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, alert, reinterpret_cast<const uint8_t*>(closeReason_.data()), closeReason_.size());
    closeWith(cc, why, now, nullptr);
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  closeWith(cc, Error(strf("quic: %s", ngtcp2_strerror(rv))), now, nullptr);
}

void QuicConn::closeWith(const ngtcp2_connection_close_error& cc, const Error& why, Clock::time_point now,
                         PacketSink* sink) {
  // The first close decides the packet and the reason; later calls change nothing.
  if (finished_ || closing_) return;
  closing_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt_.data(), pkt_.size(), &cc, ts(now));
  // The same bytes are sent again later, so they are kept. If none could be written closePkt_
  // stays empty, and sendClose finishes the connection at once.
  if (n > 0) closePkt_.assign(pkt_.begin(), pkt_.begin() + n);
  end(why);
  // Without a sink the packet waits for the next writePackets, and expiry() reports the connection
  // as due immediately.
  if (sink) writePackets(now, *sink);
}

void QuicConn::endLocked(const Error& why) {
  // The first reason stays, so err_ is set whenever the phase is closed; callers dereference it on
  // that ground.
  if (phase_ == QuicPhase::closed) return;
  phase_ = QuicPhase::closed;
  err_ = why;
  for (auto& [id, st] : streams_) {
    // A stream whose FIN arrived keeps its clean end, and received bytes stay readable. Only then
    // does the reader get the connection's error.
    if (!st->rxFin && !st->rxErr) st->rxErr = why;
    if (!st->txErr) st->txErr = why;
    st->readCv.notifyAll();
    st->writeCv.notifyAll();
  }
  // Streams in use live on through their holders. With the table empty, later stream calls find no
  // entry and queue nothing.
  streams_.clear();
  incoming_.clear();
  connCv_.notifyAll();
}

void QuicConn::end(const Error& why) {
  {
    MutexLock lock(mu_);
    endLocked(why);
  }
  // Fired after mu_ is released, so whoever it wakes can call in here at once.
  done_.fire();
}

// Takes over what link calls asked for since the last round and passes it to ngtcp2. Requests are
// copied under mu_ and carried out without it, as ngtcp2 may call back.
void QuicConn::service(Clock::time_point now) {
  if (finished_ || closing_) return;
  bool close = false;
  uint64_t code = 0;
  uint64_t credit = 0;
  std::vector<std::shared_ptr<QuicStreamState>> changed;
  {
    MutexLock lock(mu_);
    // Cleared together with the pick-up: a request made after this lock is released sets the flag
    // and kicks again, so none is left lying.
    kickQueued_ = false;
    close = closeWanted_;
    code = closeCode_;
    credit = connCredit_;
    connCredit_ = 0;
    changed.swap(changed_);
  }
  if (close) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
    closeWith(cc, Error(kErrClosed, "quic link closed"), now, nullptr);
    return;
  }
  if (credit > 0) ngtcp2_conn_extend_max_offset(conn_, credit);
  for (const auto& st : changed) {
    uint64_t c = 0;
    bool shut = false;
    bool send = false;
    {
      MutexLock lock(mu_);
      st->changeQueued = false;
      // The stream may have closed between being listed and this point, and ngtcp2 no longer knows
      // its ID.
      if (st->gone) continue;
      c = st->credit;
      st->credit = 0;
      shut = st->shutReadWanted && !st->readShut;
      send = st->txEnd > st->txSent || (st->finWanted && !st->finSent);
    }
    // No stream credit for a stream about to be shut: its sender is being told to stop. The
    // connection's credit above is returned all the same.
    if (c > 0 && !shut) ngtcp2_conn_extend_max_stream_offset(conn_, st->id, c);
    if (shut) {
      st->readShut = true;
      ngtcp2_conn_shutdown_stream_read(conn_, st->id, 0);
    }
    if (send) queueSend(st->id);
  }
  openPending();
}

void QuicConn::openPending() {
  for (;;) {
    std::shared_ptr<OpenRequest> req;
    {
      MutexLock lock(mu_);
      while (!opens_.empty() && opens_.front()->cancelled) opens_.pop_front();
      if (opens_.empty() || phase_ != QuicPhase::established) return;
      req = opens_.front();
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The peer allows no more streams now. The request stays at the front, so openers are served
    // in order, and the next service tries again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    MutexLock lock(mu_);
    // Still the same request: openers only append, and removal happens on this side alone.
    opens_.pop_front();
    if (rv != 0) {
      req->err = Error(strf("quic: open stream: %s", ngtcp2_strerror(rv)));
      req->done = true;
    } else if (req->cancelled) {
      // The opener gave up meanwhile: free the stream's slot again.
      lock.unlock();
      // Called without mu_, because ngtcp2 may report the closed stream through a callback that
      // locks it.
      ngtcp2_conn_shutdown_stream(conn_, id, 0);
      continue;
    } else {
      auto st = std::make_shared<QuicStreamState>(id);
      streams_[id] = st;
      req->stream = std::move(st);
      req->done = true;
    }
    connCv_.notifyAll();
  }
}

Clock::time_point QuicConn::expiry() const {
  if (finished_) return Clock::time_point::max();
  if (closing_) return closeSent_ ? closeUntil_ : Clock::time_point{};  // unsent: due now
  uint64_t e = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2's way of saying that no timer is running.
  if (e == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(e)));
}

void QuicConn::onExpiry(Clock::time_point now) {
  if (finished_) return;
  if (closing_) {
    // Ends the closing period. An unsent close packet keeps the connection alive, since
    // closeUntil_ is not set before the first send.
    if (closeSent_ && now >= closeUntil_) finished_ = true;
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, ts(now));
  if (rv != 0) failFromLib(rv, now);
}

// Writes packets until ngtcp2 has no more to send or may not send now. Each turn offers it the
// data of one stream, or none, so that acknowledgements and handshake data go out even when sendq_
// is empty.
void QuicConn::writePackets(Clock::time_point now, PacketSink& sink) {
  if (!wakeReaders_.empty()) {
    MutexLock lock(mu_);
    for (const auto& st : wakeReaders_) {
      st->wakeQueued = false;
      st->readCv.notifyAll();
    }
    wakeReaders_.clear();
  }
  if (finished_) return;
  if (closing_) return sendClose(now, sink);
  const uint64_t t = ts(now);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (;;) {
    std::shared_ptr<QuicStreamState> st;
    ngtcp2_vec vec[kMaxVecs];
    size_t nvec = 0;
    uint64_t pending = 0;
    bool fin = false;
    // Finds the first queued stream with something to send and drops those that are gone, blocked
    // or drained. The vectors stay valid after the lock is released: writers append within a
    // chunk's capacity or add new chunks, and only this side removes any.
    while (!sendq_.empty()) {
      const int64_t id = sendq_.front();
      MutexLock lock(mu_);
      st = streamLocked(id);
      if (!st || st->gone || st->blocked) {
        if (st) st->inSendq = false;
        sendq_.pop_front();
        st = nullptr;
        continue;
      }
      // Gather the unsent bytes from txSent on.
      uint64_t off = st->txBase;
      for (auto& chunk : st->tx) {
        if (nvec == kMaxVecs) break;
        const uint64_t end = off + chunk.size();
        // With chunks of 100 and 50 bytes from offset 0 and txSent at 120, the first ends at 100
        // and is passed over. The second starts at 100, so 20 bytes are skipped and 30 are
        // offered.
        if (end > st->txSent) {
          const uint64_t skip = st->txSent > off ? st->txSent - off : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = static_cast<size_t>(chunk.size() - skip);
          pending += vec[nvec].len;
          ++nvec;
        }
        off = end;
      }
      // Offered only when the gathered bytes reach the end of what was written. If more than
      // kMaxVecs chunks are unsent, the FIN waits for a later packet.
      fin = st->finWanted && !st->finSent && st->txSent + pending == st->txEnd;
      if (pending == 0 && !fin) {
        st->inSendq = false;
        sendq_.pop_front();
        st = nullptr;
        nvec = 0;
        continue;
      }
      break;
    }
    // Stays -1 when the packet took no data from the stream, which the test after the call relies
    // on.
    ngtcp2_ssize datalen = -1;
    const uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    // The packet is written straight into the loop's send batch.
    const std::span<uint8_t> out = sink.buffer();
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out.data(), out.size(), &datalen, flags,
                                               st ? st->id : -1, nvec ? vec : nullptr, nvec, t);
    if (n < 0) {
      if (st &&
          (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // These three errors concern one stream, not the connection. A blocked stream leaves the
        // queue until credit arrives; for the other two the writer is woken with an error.
        st->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
        if (!st->blocked) {
          // The peer stopped reading (our sending side was reset).
          MutexLock lock(mu_);
          if (!st->txErr) st->txErr = Error(kErrClosed, "quic stream closed by peer");
          st->writeCv.notifyAll();
        }
        st->inSendq = false;
        sendq_.pop_front();
        continue;
      }
      failFromLib(static_cast<int>(n), now);
      if (closing_) sendClose(now, sink);
      return;
    }
    if (st && datalen >= 0) {
      st->txSent += static_cast<uint64_t>(datalen);
      // A packet may take only part: of 3000 bytes offered with a FIN, 1200 may fit. txSent then
      // moves by 1200, and the FIN is offered again with the last piece.
      if (fin && static_cast<uint64_t>(datalen) == pending) st->finSent = true;
      // Round robin: a stream with more to send goes behind the others.
      sendq_.pop_front();
      sendq_.push_back(st->id);
    }
    // Nothing to send, or congestion control or pacing holds it back; expiry() tells when to try
    // again.
    if (n == 0) break;
    // ngtcp2 names the packet's destination, which need not be the original address, for instance
    // when it probes a new path.
    if (ps.path.remote.addrlen > 0) {
      sink.commit(static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                  ps.path.remote.addrlen);
    } else {
      sink.commit(static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(&remoteSa_), remoteLen_);
    }
  }
  // Tells ngtcp2 when this burst left, from which it works out the pacing delay before the next
  // one.
  ngtcp2_conn_update_pkt_tx_time(conn_, t);
}

void QuicConn::sendClose(Clock::time_point now, PacketSink& sink) {
  // No close packet could be made, so there is nothing to repeat and no reason to linger.
  if (closePkt_.empty()) {
    finished_ = true;
    return;
  }
  // The first send is unconditional. After that each round in which a packet arrived allows one
  // more, up to kMaxCloseSends in total, so two closing ends can't answer each other forever.
  if (!closeSent_ || (closeResend_ && closeSends_ < kMaxCloseSends)) {
    sink.send(closePkt_, reinterpret_cast<const sockaddr*>(&remoteSa_), remoteLen_);
    ++closeSends_;
  }
  closeResend_ = false;
  if (!closeSent_) {
    closeSent_ = true;
    // Set once and not prolonged by repeats. A PTO of 400 ms gives 1.2 s; one of 5 ms would give
    // 15 ms, so the 1 s minimum applies.
    closeUntil_ = now + std::max<Duration>(kMinClosingPeriod, 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_)));
  }
}

// Ends the connection without the closing period: the close packet is sent at most once more and
// then nothing is answered. If it was closing already, the earlier reason stays.
void QuicConn::shutdown(Clock::time_point now, PacketSink& sink, const Error& why) {
  if (finished_) return;
  if (!closing_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    closeWith(cc, why, now, &sink);
  } else {
    writePackets(now, sink);
  }
  end(why);
  finished_ = true;
}

// ---- link side ----

bool QuicConn::needKickLocked() {
  // Many link calls between two service rounds cause one kick. The caller that gets true must
  // deliver it, since the others rely on it.
  if (kickQueued_) return false;
  kickQueued_ = true;
  return true;
}

void QuicConn::kick() {
  // Call without mu_ held, as the hook is foreign code that may lead back here.
  if (p_.kick) p_.kick(shared_from_this());
}

QuicPhase QuicConn::phase() const {
  MutexLock lock(mu_);
  return phase_;
}

Status QuicConn::waitEstablished(Clock::time_point deadline) {
  {
    MutexLock lock(mu_);
    while (phase_ == QuicPhase::handshake) {
      // The phase is looked at again after a time-out, so a handshake that ended at the last
      // moment still counts as success.
      if (!connCv_.waitUntil(lock, deadline) && phase_ == QuicPhase::handshake) break;
    }
    if (phase_ == QuicPhase::established) return {};
    if (phase_ == QuicPhase::closed) return *err_;
  }
  // Giving up also closes the connection, so that it doesn't complete later with nobody waiting.
  // It comes after the block because close locks mu_ itself.
  close(0);
  return Error(kErrTimeout, "quic handshake: i/o timeout");
}

std::optional<Error> QuicConn::error() const {
  MutexLock lock(mu_);
  return err_;
}

void QuicConn::close(uint64_t code) {
  bool kickNow = false;
  {
    MutexLock lock(mu_);
    if (phase_ == QuicPhase::closed || closeWanted_) return;
    // Only a request: the phase stays as it is, and waiting calls go on waiting, until service
    // carries it out.
    closeWanted_ = true;
    closeCode_ = code;
    kickNow = needKickLocked();
  }
  if (kickNow) kick();
}

std::string QuicConn::localAddress() const { return socketAddressText(reinterpret_cast<const sockaddr*>(&p_.local)); }

// Queues a request and waits for openPending to answer it. During the handshake the request simply
// stays queued, so `wait` covers the rest of the handshake as well as the peer's stream limit.
Result<std::shared_ptr<QuicStreamState>> QuicConn::openStream(Duration wait) {
  const Clock::time_point deadline = deadlineIn(wait);
  auto req = std::make_shared<OpenRequest>();
  MutexLock lock(mu_);
  if (phase_ == QuicPhase::closed) return *err_;
  opens_.push_back(req);
  if (needKickLocked()) {
    lock.unlock();
    kick();
    lock.lock();
  }
  while (!req->done && phase_ != QuicPhase::closed) {
    if (!connCv_.waitUntil(lock, deadline) && !req->done) {
      // The request stays in opens_. openPending throws it out, or gives the stream back if it was
      // just being opened.
      req->cancelled = true;
      return Error(kErrTimeout, "quic: no room for a new stream");
    }
  }
  if (!req->done) return *err_;
  if (req->err) return *req->err;
  return req->stream;
}

Result<std::shared_ptr<QuicStreamState>> QuicConn::acceptStream() {
  // There is no deadline: the wait ends with a stream or with the connection. Streams not accepted
  // by the time it closes are lost, as endLocked empties the list.
  MutexLock lock(mu_);
  while (incoming_.empty() && phase_ != QuicPhase::closed) connCv_.wait(lock);
  if (phase_ == QuicPhase::closed) return *err_;
  auto st = std::move(incoming_.front());
  incoming_.pop_front();
  return st;
}

// OK means only that the wait ended, not that the awaited state holds. Callers loop, test their
// condition again and come back here, where a passed deadline is then noticed.
Status QuicConn::streamWaitLocked(MutexLock& lk, CondVar& cv, Clock::time_point deadline) {
  if (deadline != kNoDeadline && Clock::now() >= deadline) return Error(kErrTimeout);
  cv.waitUntil(lk, waitLimit(deadline));
  return {};
}

// Returns as soon as there is any data, so fewer bytes than asked for is normal. Buffered bytes
// come before EOF, errors and the deadline; a local close comes before all of them.
Result<size_t> QuicConn::streamRead(QuicStreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  MutexLock lock(mu_);
  for (;;) {
    if (s.readClosed) return Error(kErrClosed);
    if (s.unread() > 0) {
      const size_t n = std::min(buf.size(), s.unread());
      std::memcpy(buf.data(), s.rx.data() + s.rxPos, n);
      s.rxPos += n;
      if (s.rxPos == s.rx.size()) {
        s.rx.clear();
        s.rxPos = 0;
      }
      s.credit += n;
      connCredit_ += n;
      bool kickNow = false;
      // Credit goes back in steps to save packets. After a read of 40 KiB nothing happens; a
      // second makes 80 KiB, over the 64 KiB step, and all 80 are returned. Small reads on several
      // streams can reach the step through connCredit_.
      if (s.credit >= kCreditStep || connCredit_ >= kCreditStep) {
        if (!s.changeQueued && !s.gone) {
          s.changeQueued = true;
          // The state object is shared: find our owner's pointer for the list.
          auto st = streamLocked(s.id);
          if (st) changed_.push_back(std::move(st));
        }
        kickNow = needKickLocked();
      }
      lock.unlock();
      if (kickNow) kick();
      return n;
    }
    if (s.rxFin) return Error(kErrEOF);
    if (s.rxErr) return *s.rxErr;
    QLM_TRY(streamWaitLocked(lock, s.readCv, s.readDeadline));
  }
}

// Returns once all data is copied into the send buffer, not when it has arrived. On an error or
// time-out, the part copied before it stays queued and is still sent if the stream lives.
Status QuicConn::streamWrite(QuicStreamState& s, std::span<const uint8_t> data) {
  size_t off = 0;
  MutexLock lock(mu_);
  while (off < data.size()) {
    if (s.writeClosed) return Error(kErrClosed);
    if (s.txErr) return *s.txErr;
    // Counts all bytes not yet freed, sent or not, so a slow peer holds the writer back here.
    const uint64_t used = s.txEnd - s.txBase;
    if (used >= kQuicStreamSendBuffer) {
      QLM_TRY(streamWaitLocked(lock, s.writeCv, s.writeDeadline));
      continue;
    }
    size_t n = std::min<size_t>(data.size() - off, kQuicStreamSendBuffer - used);
    const uint8_t* p = data.data() + off;
    if (!s.tx.empty() && s.tx.back().capacity() - s.tx.back().size() >= n) {
      s.tx.back().insert(s.tx.back().end(), p, p + n);  // within capacity: nothing moves
    } else {
      std::vector<uint8_t> chunk;
      // A first write of 1000 bytes reserves 16384, so a following one of 2000 fits in the 15384
      // left and joins the same chunk. A write that doesn't fit starts a new chunk.
      chunk.reserve(std::max(n, kMinChunk));
      chunk.insert(chunk.end(), p, p + n);
      s.tx.push_back(std::move(chunk));
    }
    s.txEnd += n;
    off += n;
    bool kickNow = false;
    if (!s.changeQueued) {
      auto st = streamLocked(s.id);
      if (st) {
        s.changeQueued = true;
        changed_.push_back(std::move(st));
      }
    }
    kickNow = needKickLocked();
    if (kickNow) {
      // The hook must run without mu_. State may change meanwhile, which is why the loop tests
      // writeClosed and txErr again before each piece.
      lock.unlock();
      kick();
      lock.lock();
    }
  }
  return {};
}

// Ends the sending side after all written bytes: service sees finWanted, and the FIN goes out with
// the last of them. Does not wait for delivery. A repeated call succeeds.
Status QuicConn::streamCloseWrite(QuicStreamState& s) {
  bool kickNow = false;
  {
    MutexLock lock(mu_);
    if (s.txErr && !s.writeClosed) return *s.txErr;
    if (s.writeClosed) return {};
    s.writeClosed = true;
    s.finWanted = true;
    if (!s.changeQueued) {
      auto st = streamLocked(s.id);
      if (st) {
        s.changeQueued = true;
        changed_.push_back(std::move(st));
      }
    }
    kickNow = needKickLocked();
  }
  if (kickNow) kick();
  return {};
}

void QuicConn::streamClose(QuicStreamState& s) {
  bool kickNow = false;
  {
    MutexLock lock(mu_);
    if (s.readClosed && s.writeClosed) return;
    if (!s.readClosed) {
      s.readClosed = true;
      // The unread bytes will not be read any more, so their connection credit is returned now;
      // recvStreamData does the same for bytes still to come.
      connCredit_ += s.unread();
      s.dropRx();
      // After a FIN or an error the peer sends nothing more, so there is nothing to stop.
      s.shutReadWanted = !s.rxFin && !s.rxErr;
    }
    if (!s.writeClosed) {
      s.writeClosed = true;
      // Bytes already written are still sent and followed by a FIN, unless the sending side has
      // failed.
      s.finWanted = !s.txErr;
    }
    if (!s.changeQueued) {
      auto st = streamLocked(s.id);
      if (st) {
        s.changeQueued = true;
        changed_.push_back(std::move(st));
      }
    }
    s.readCv.notifyAll();
    s.writeCv.notifyAll();
    kickNow = needKickLocked();
  }
  if (kickNow) kick();
}

void QuicConn::streamSetReadDeadline(QuicStreamState& s, Clock::time_point t) {
  MutexLock lock(mu_);
  s.readDeadline = t;
  // A read already waiting sleeps until the old deadline; waking it makes it pick up the new one.
  // A time in the past thus ends it with a time-out, unless there is data to return.
  s.readCv.notifyAll();
}

void QuicConn::streamSetWriteDeadline(QuicStreamState& s, Clock::time_point t) {
  MutexLock lock(mu_);
  s.writeDeadline = t;
  // As for reads, a blocked writer must start its wait again with the new deadline. A write that
  // finds room in the buffer doesn't look at it.
  s.writeCv.notifyAll();
}

}  // namespace qlm
