// One QUIC connection (ngtcp2 with its GnuTLS session), authenticated by
// both device certificates with the peer check of TLS links. It does no
// I/O of its own: its loop feeds it datagrams and timer expiries and sends
// the packets it writes.
//
// Threads: ngtcp2 and GnuTLS are not thread-safe, so every call into them
// happens on the loop's I/O thread (the "I/O side" below). Other threads
// (the link, its streams, the dialler) only change state under the
// connection's mutex and kick the loop, which then applies the change on
// its thread; no lock is held during an ngtcp2 call or a send.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/link/tls_session.h"
#include "core/wan/udp_batch.h"

namespace qlm {

// The QUIC settings, the same for dialling and accepting.
inline constexpr Duration kQuicHandshakeTimeout = std::chrono::seconds(8);
inline constexpr Duration kQuicIdleTimeout = std::chrono::seconds(45);
inline constexpr Duration kQuicKeepAlive = std::chrono::seconds(10);
inline constexpr uint64_t kQuicMaxIncomingStreams = 1000;
inline constexpr uint64_t kQuicStreamWindow = 1 << 20;
inline constexpr uint64_t kQuicMaxStreamWindow = 16 << 20;
inline constexpr uint64_t kQuicConnWindow = 2 << 20;
inline constexpr uint64_t kQuicMaxConnWindow = 64 << 20;
// Bytes one stream holds from its writer until the peer acknowledges them:
// room for the flight of a fast path while the peer's acknowledgements are
// late (1 MiB held a loopback stream back).
inline constexpr size_t kQuicStreamSendBuffer = 4 << 20;

class QuicConn;

// What a connection needs from its loop, on the I/O thread: the table that
// routes incoming datagrams by destination connection ID.
class QuicCidTable {
 public:
  virtual ~QuicCidTable() = default;
  virtual void addCid(std::span<const uint8_t> cid, QuicConn* c) = 0;
  virtual void removeCid(std::span<const uint8_t> cid) = 0;
};

// One bidirectional stream's state, shared by its Stream object and the
// I/O side; every field is guarded by the connection's mutex except those
// marked as the I/O side's own.
struct QuicStreamState;

// Where a connection is in its life, as the link side sees it.
enum class QuicPhase { handshake, established, closed };

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  // How a connection is created: the socket's local address (family of the
  // socket), the remote endpoint, the TLS configuration with its peer check.
  struct Params {
    sockaddr_storage local{};
    socklen_t localLen = 0;
    int family = AF_INET6;
    Endpoint remote;
    TLSConfig tls;
    bool forceRelayOnly = false;  // accepting only: close at once with code 0
    bool greaseQuicBit = false;   // see UdpLoop::Options
    // Wakes the loop for this connection after the link side changed
    // something (thread-safe).
    std::function<void(std::shared_ptr<QuicConn>)> kick;
  };

  // A client connection to p.remote (not yet sending).
  static Result<std::shared_ptr<QuicConn>> dial(Params p, Clock::time_point now);
  // A server connection for the client Initial whose header is `hd`.
  static Result<std::shared_ptr<QuicConn>> accept(Params p, const ngtcp2_pkt_hd& hd, Clock::time_point now);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // ---- I/O side (the loop's thread only) ----

  // Joins the loop's table of connection IDs.
  void attach(QuicCidTable* cids);
  // Processes one datagram from `from`.
  void readPacket(std::span<const uint8_t> d, const Endpoint& from, Clock::time_point now);
  // Applies what the link side asked for (credit, opens, stream closes,
  // close of the connection).
  void service(Clock::time_point now);
  // The next timer expiry; Clock::time_point::max() when none.
  Clock::time_point expiry() const;
  // Runs the timers that are due.
  void onExpiry(Clock::time_point now);
  // Writes every packet the connection has to send now.
  void writePackets(Clock::time_point now, PacketSink& sink);
  // Closes at once with application code 0 (the loop is closing).
  void shutdown(Clock::time_point now, PacketSink& sink, const Error& why);
  // Whether the loop may forget the connection (ended, its closing period
  // over).
  bool finished() const { return finished_; }
  bool incoming() const { return server_; }
  // The handshake has not finished yet.
  bool handshaking() const { return !finished_ && !closing_ && !handshakeDone_; }
  // Whether the accept side should hand this connection over now (once).
  bool takeAccepted();
  // The connection IDs this connection registered in the table.
  const std::vector<std::vector<uint8_t>>& cids() const { return cids_; }

  // ---- link side (any thread) ----

  QuicPhase phase() const EXCLUDES(mu_);
  // Waits until the handshake is confirmed, the connection fails, or
  // `deadline` passes (kErrTimeout; the connection is then closed).
  Status waitEstablished(Clock::time_point deadline) EXCLUDES(mu_);
  // Why the connection ended (none while it runs).
  std::optional<Error> error() const EXCLUDES(mu_);
  // Closes with application error code `code` and an empty reason.
  void close(uint64_t code) EXCLUDES(mu_);
  StopSignal& done() { return done_; }
  // Valid once established.
  const std::string& peer() const { return peer_; }
  const std::string& linkID() const { return linkID_; }
  const Endpoint& remote() const { return remote_; }
  std::string localAddress() const;

  // A new stream to the peer, waiting at most `wait` while the peer's
  // stream limit is reached.
  Result<std::shared_ptr<QuicStreamState>> openStream(Duration wait) EXCLUDES(mu_);
  // The next stream the peer opened; fails once the connection has ended.
  Result<std::shared_ptr<QuicStreamState>> acceptStream() EXCLUDES(mu_);

  // Stream operations with the Stream contract (see core/base/stream.h).
  Result<size_t> streamRead(QuicStreamState& s, std::span<uint8_t> buf) EXCLUDES(mu_);
  Status streamWrite(QuicStreamState& s, std::span<const uint8_t> data) EXCLUDES(mu_);
  // FIN after the data written so far.
  Status streamCloseWrite(QuicStreamState& s) EXCLUDES(mu_);
  // Stops reading (code 0) and sends FIN after the data written so far.
  void streamClose(QuicStreamState& s) EXCLUDES(mu_);
  void streamSetReadDeadline(QuicStreamState& s, Clock::time_point t) EXCLUDES(mu_);
  void streamSetWriteDeadline(QuicStreamState& s, Clock::time_point t) EXCLUDES(mu_);

 private:
  QuicConn(Params p, bool server);
  Status init(const ngtcp2_pkt_hd* hd, Clock::time_point now);
  Status initTls();

  // ngtcp2 and GnuTLS callbacks.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static int verifyPeer(gnutls_session_t s);
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int getNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int handshakeCompleted(ngtcp2_conn*, void* user);
  static int handshakeConfirmed(ngtcp2_conn*, void* user);
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data, size_t len,
                            void* user, void* streamUser);
  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* streamUser);
  static int streamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* streamUser);
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user, void* streamUser);
  static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t maxStreams, void* user);
  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t maxData, void* user, void* streamUser);

  // I/O side helpers.
  void afterHandshake();
  void openPending() EXCLUDES(mu_);
  // Sends CONNECTION_CLOSE with `cc` once and ends the connection with `why`.
  void closeWith(const ngtcp2_connection_close_error& cc, const Error& why, Clock::time_point now, PacketSink* sink);
  void failFromLib(int rv, Clock::time_point now);
  void sendClose(Clock::time_point now, PacketSink& sink);
  void endLocked(const Error& why) REQUIRES(mu_);
  void end(const Error& why) EXCLUDES(mu_);
  void queueSend(int64_t id);
  // Kicks the loop unless a kick is already on its way; call after mu_.
  bool needKickLocked() REQUIRES(mu_);
  void kick();
  std::shared_ptr<QuicStreamState> streamLocked(int64_t id) REQUIRES(mu_);
  Status streamWaitLocked(MutexLock& lk, CondVar& cv, Clock::time_point deadline) REQUIRES(mu_);

  Params p_;  // the I/O side passes p_.local to ngtcp2; otherwise read-only
  const bool server_;
  const Endpoint remote_;

  // I/O side only.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage remoteSa_{};
  socklen_t remoteLen_ = 0;
  bool greaseArmed_ = false;
  bool handshakeDone_ = false;
  bool finished_ = false;
  // CONNECTION_CLOSE written: sent next, and again when a packet arrives
  // during the closing period (3 PTO), then finished.
  bool closing_ = false;
  std::vector<uint8_t> closePkt_;  // that packet
  bool closeSent_ = false;
  bool closeResend_ = false;
  int closeSends_ = 0;
  Clock::time_point closeUntil_{};
  std::string closeReason_;  // its reason text (ngtcp2 does not copy it)
  bool accepted_ = false;    // handed to the accept side
  bool readyToAccept_ = false;
  std::optional<Error> pendingFailure_;  // found inside a callback; acted on after it
  uint64_t pendingCloseCode_ = 0;
  bool pendingAppClose_ = false;
  std::string checkError_;  // the peer check's text when it refused
  QuicCidTable* cidTable_ = nullptr;
  std::vector<std::vector<uint8_t>> cids_;
  std::deque<int64_t> sendq_;  // streams with data or a FIN to send
  std::vector<uint8_t> pkt_;   // packet buffer
  // Streams with new data whose readers are woken once the current round of
  // datagrams is read (in writePackets, which every round ends with).
  std::vector<std::shared_ptr<QuicStreamState>> wakeReaders_;

  // Written once by the I/O side before the phase becomes established.
  std::string peer_;
  std::string linkID_;

  mutable Mutex mu_;
  CondVar connCv_;  // phase changes, opens, accepts
  QuicPhase phase_ GUARDED_BY(mu_) = QuicPhase::handshake;
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool kickQueued_ GUARDED_BY(mu_) = false;
  bool closeWanted_ GUARDED_BY(mu_) = false;
  uint64_t closeCode_ GUARDED_BY(mu_) = 0;
  uint64_t connCredit_ GUARDED_BY(mu_) = 0;  // bytes consumed, not yet returned as credit
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<QuicStreamState>> incoming_ GUARDED_BY(mu_);
  struct OpenRequest;
  std::deque<std::shared_ptr<OpenRequest>> opens_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<QuicStreamState>> changed_ GUARDED_BY(mu_);  // streams the link side changed

  StopSignal done_;
};

}  // namespace qlm
