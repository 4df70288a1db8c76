// The loop of one UDP socket: it owns the socket and every QUIC connection
// on it, and hands every other datagram (STUN, punching probes) to a
// handler.
//
// Threads, all owned and joined by close():
//   - the I/O thread polls the socket and an eventfd with one timer (the
//     earliest expiry of all connections); every ngtcp2 and GnuTLS call
//     happens here. It reads datagrams (up to 64 KiB), routes QUIC ones by
//     destination connection ID (an unknown one in a client Initial starts
//     an incoming connection) and queues the others, cut to 1500 bytes, in
//     32 slots (a full queue drops);
//   - the read thread takes that queue and calls the datagram handler;
//   - the accept thread hands each authenticated incoming link to the link
//     handler (which may block, e.g. to ping an older link).
// Other threads reach the I/O thread through a locked queue and the eventfd.
// writeTo may be called from any thread (a datagram goes out whole).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/link/link.h"
#include "core/link/tls_session.h"
#include "core/wan/quic_conn.h"
#include "core/wan/udp_socket.h"

namespace qlm {

class QuicLink;

// Incoming connections still in their handshake at once; further client
// Initials are dropped until one finishes or times out.
inline constexpr size_t kMaxQuicHandshakes = 32;
// Connections on one loop, in both directions.
inline constexpr size_t kMaxQuicConns = 256;
// Non-QUIC datagrams waiting for the read thread, and their longest kept size.
inline constexpr size_t kRawQueueSlots = 32;
inline constexpr size_t kRawDatagramMax = 1500;

class UdpLoop : private QuicCidTable {
 public:
  using DatagramHandler = std::function<void(std::span<const uint8_t>, const Endpoint&)>;
  using LinkHandler = std::function<void(std::shared_ptr<QuicLink>)>;

  struct Options {
    // This computer's credentials and the trust function; the peer check of
    // accepted connections takes any trusted device, or only the device
    // `expected` names when it is set (a claimed birthday socket's
    // listener). Without credentials no connection is accepted.
    TLSConfig tls;
    // Close every incoming connection at once (application code 0).
    bool forceRelayOnly = false;
    // Let every connection clear the QUIC bit of its packets when the peer
    // allows it, as other implementations may; tests play such a peer.
    // Never set in the product: the other end's socket must see 0x40.
    bool greaseQuicBit = false;
    // Each authenticated incoming link (the accept thread); without one
    // they are closed.
    LinkHandler onLink;
    // Each non-QUIC datagram (the read thread). It should not block for
    // long: datagrams arriving meanwhile are dropped beyond 32, and close()
    // waits for it.
    DatagramHandler onDatagram;
  };

  // Starts the loop's threads on `sock`.
  static Result<std::unique_ptr<UdpLoop>> start(UdpSocket sock, Options opts);
  // Closes the loop.
  ~UdpLoop() override;
  UdpLoop(const UdpLoop&) = delete;
  UdpLoop& operator=(const UdpLoop&) = delete;

  uint16_t port() const { return sock_.port(); }
  int family() const { return sock_.family(); }

  // Sends one datagram from the loop's socket (STUN requests, probes).
  Status writeTo(std::span<const uint8_t> data, const Endpoint& to) const;
  // The same with hop limit `hops` for this datagram only (0: the socket's).
  Status writeTo(std::span<const uint8_t> data, const Endpoint& to, int hops) const;

  // Starts a QUIC connection to `to` with `cfg` (its expected device
  // included); the caller waits for it (QuicConn::waitEstablished).
  Result<std::shared_ptr<QuicConn>> dialConn(const Endpoint& to, TLSConfig cfg);

  // Ends every connection (application code 0) and joins the threads.
  // Idempotent; must not run on one of the loop's own threads.
  void close();

  // Connections on the loop now (for tests and the status line).
  size_t connections() const;

 private:
  struct Shared;
  struct RawQueue;
  struct AcceptQueue;
  struct CidKey {
    uint8_t len = 0;
    uint8_t b[NGTCP2_MAX_CIDLEN]{};
    bool operator==(const CidKey& o) const;
  };
  struct CidHash {
    size_t operator()(const CidKey& k) const;
  };
  static CidKey key(std::span<const uint8_t> cid);

  UdpLoop(UdpSocket sock, Options opts);
  void run();
  void readLoop();
  void acceptLoop();
  void route(std::span<const uint8_t> d, const Endpoint& from, Clock::time_point now);
  void queueRaw(std::span<const uint8_t> d, const Endpoint& from);
  void touch(QuicConn* c) { touched_.insert(c); }
  void reap();
  QuicConn::Params params(const Endpoint& to, TLSConfig tls) const;

  // QuicCidTable (I/O thread).
  void addCid(std::span<const uint8_t> cid, QuicConn* c) override;
  void removeCid(std::span<const uint8_t> cid) override;

  UdpSocket sock_;
  const Options opts_;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<RawQueue> raw_;
  std::unique_ptr<AcceptQueue> accepted_;
  std::atomic<bool> closed_{false};
  Mutex closeMu_;  // one close() joins

  // The I/O thread's own.
  std::vector<std::shared_ptr<QuicConn>> conns_;
  std::unordered_map<CidKey, QuicConn*, CidHash> cids_;
  std::unordered_set<QuicConn*> touched_;

  std::thread io_;
  std::thread reader_;
  std::thread acceptor_;
};

}  // namespace qlm
