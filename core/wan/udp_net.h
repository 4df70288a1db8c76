// The internet paths of one computer over UDP: the one socket and its loop
// (QUIC links, STUN, the punching probes), the STUN client, the NAT
// classification and NAT64 discovery, the hole puncher and the QUIC
// listeners of claimed birthday sockets, composed and started in order.
// Closing ends the listeners and the loop first, so every connection ends
// at once, QUIC dials in their handshake included; the puncher's threads
// then find nothing left to wait for. The engine holds at most one.
//
// Threads: the loop's own (udp_loop.h), the resolver's lookups, the
// puncher's (puncher.h), the birthday listeners' (birthday_listeners.h),
// the port mapper's (port_mapper.h), one thread that looks for the NAT64
// prefix once, and one "facts" thread that keeps the NAT class current: at
// once at start (beside the NAT64 lookup, which may wait out a silent name
// server, so it never holds the first classification back), after
// forgetNAT (the network changed) and every kNatRefresh, so the snapshot's
// network facts and the first punching session's candidates are ready
// without waiting for a session to ask.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/link/link.h"
#include "core/link/tls_session.h"
#include "core/wan/birthday_listeners.h"
#include "core/wan/demux.h"
#include "core/wan/nat64.h"
#include "core/wan/nat_info.h"
#include "core/wan/nat_probe.h"
#include "core/wan/port_mapper.h"
#include "core/wan/resolver.h"
#include "core/wan/stun_client.h"
#include "core/wan/puncher.h"
#include "core/wan/udp_loop.h"

namespace qlm {

// How often the facts thread classifies the NAT again on its own.
inline constexpr Duration kNatRefresh = std::chrono::minutes(5);

struct UdpNetOptions {
  // The wanted port; 0: the system's choice from the start.
  uint16_t port = 0;
  // STUN servers, "host:port" each, in order (none: no classification).
  std::vector<std::string> stunServers;
  // Close every incoming QUIC connection at once.
  bool forceRelayOnly = false;
  // Never use the birthday method in hole punching.
  bool noBirthday = false;
  // The TLS configuration of a handshake expecting a device ("" = any
  // trusted device): credentials and trust.
  std::function<Result<TLSConfig>(const std::string& expected)> tls;
  // Each new authenticated QUIC link, dialled or accepted (the link
  // table's addLink).
  std::function<void(std::shared_ptr<Link>)> onLink;
  // The network facts changed (NAT class, NAT64), the first classification
  // included. Never blocks.
  std::function<void()> onFacts;
  // Name lookups (tests give their own); the system's when empty.
  LookupFn lookup;

  // Hole punching (puncher.h). This device's ID; no punching without one.
  std::string self;
  // The LAN TCP listener's port for the "tcp" candidates (0: none).
  std::function<int()> tcpPort;
  // A signal's JSON to a device through the mesh service hub.
  std::function<Status(const std::string& peer, const std::string& data)> sendSignal;
  // Dials TCP to "ip:port" expecting `peer`; registers the link.
  std::function<Status(const std::string& addr, const std::string& peer, Duration timeout)> dialTcp;
  // Whether the current link to `peer` is "lan" or "direct".
  std::function<bool(const std::string& peer)> linked;
  // The device's name for log lines.
  std::function<std::string(const std::string& id)> peerName;

  // Ask the default gateway to forward the UDP port and the LAN TCP port
  // (port_mapper.h). Off unless set: tests never map on a real router.
  bool portMap = false;
  // Where the port mapper's requests go (gateway, local address, server
  // port, UPnP discovery): the system's when empty; tests give loopback
  // fakes. The ports, the STUN check and the change callback are the
  // subsystem's own.
  PortMapperOptions portMapper;
};

class UdpNet {
 public:
  // Opens the socket (with the port fallbacks), starts the loop and the
  // facts thread. The error when no socket opens or QUIC cannot listen.
  static Result<std::unique_ptr<UdpNet>> start(UdpNetOptions opt);
  ~UdpNet();
  UdpNet(const UdpNet&) = delete;
  UdpNet& operator=(const UdpNet&) = delete;

  // Stops everything: the facts thread, the STUN waits, every QUIC
  // connection (dials under way end at once with kErrClosed), the birthday
  // listeners, the puncher, the socket. Idempotent.
  void close();

  // The socket's local port.
  uint16_t port() const { return port_; }
  // The held NAT classification (kind none before the first).
  NatInfo nat() const { return probe_->current(); }
  // Whether a NAT64 prefix is known.
  bool nat64() const { return nat64_.prefix().has_value(); }
  // The IPv6 address that reaches `ip` through the NAT64, if one is known.
  std::optional<IpAddr> synth64(const IpAddr& ip) const { return nat64_.synth64(ip); }

  // The classification, held for 45 s (nat_probe.h).
  NatInfo probeNAT(Clock::time_point deadline) { return probe_->probeNAT(deadline); }
  // Drops the held classification and has the facts thread classify again.
  void forgetNAT();

  // Sends one datagram from the socket.
  Status writeTo(std::span<const uint8_t> data, const Endpoint& to) const { return loop_->writeTo(data, to); }

  // Sends one datagram with hop limit `hops` (0: the socket's own).
  Status writeTo(std::span<const uint8_t> data, const Endpoint& to, int hops) const {
    return loop_->writeTo(data, to, hops);
  }

  // Hole punching with `peer` as initiator (Puncher::connect).
  Status punch(Clock::time_point deadline, const std::string& peer) { return puncher_->connect(deadline, peer); }
  // A punching signal relayed by the mesh service.
  void onSignal(const std::string& from, std::string_view data) { puncher_->onSignal(from, data); }
  // Whether `peer` offered a punching session within `span`.
  bool offeredWithin(const std::string& peer, Duration span) const { return puncher_->offeredWithin(peer, span); }

  // The punching candidates: interfaces, STUN, the port mappings (candidates.h).
  Gathered gather(Clock::time_point deadline);

  // The port mapper's status; none without a port mapper.
  std::optional<PortMapStatus> portMap() const;

  // Dials QUIC to `to` expecting device `peerID` (8 s at most, and by
  // `deadline`); on success the link went to onLink.
  Status dialQUIC(const Endpoint& to, const std::string& peerID, Clock::time_point deadline);

 private:
  explicit UdpNet(UdpNetOptions opt);
  PuncherOptions puncherOptions();
  void startPortMapper();
  void factsLoop();
  void findNAT64();
  void notifyFacts();

  const UdpNetOptions opt_;
  uint16_t port_ = 0;
  Resolver resolver_;
  StunClient stun_;
  Nat64 nat64_;
  std::unique_ptr<NatProbe> probe_;
  std::unique_ptr<UdpLoop> loop_;
  std::unique_ptr<BirthdayListeners> listeners_;
  std::unique_ptr<Puncher> puncher_;
  std::unique_ptr<PortMapper> mapper_;  // with opt_.portMap; its thread runs from start to close
  PacketRoutes routes_;                 // where the loop's non-QUIC datagrams go; set before the loop starts
  StopSignal stop_;
  Wakeup again_;  // forgetNAT: classify again now
  std::thread facts_;
  std::thread nat64Thread_;
};

}  // namespace qlm
