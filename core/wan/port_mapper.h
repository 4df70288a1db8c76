// The router port mapper: asks the default gateway to forward one UDP port
// to the shared UDP socket and one TCP port to the LAN listener, by PCP,
// then NAT-PMP, then UPnP IGD, keeps the mappings renewed by the method
// that made them, notices a double NAT (the router's own outside address
// is private or carrier-grade, or differs from what STUN sees) and drops
// the mappings then, and removes every mapping from the router at close.
// Its external addresses are the "map" and "tcpmap" punching candidates;
// its status is the snapshot's "port_map".
//
// Threads: the mapper's own (start .. close), one per removal after a STUN
// mismatch, and one per mapping removed at close; all joined by close.
// `mu_` guards only the table and the status and is never held while the
// router is asked anything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/wan/net_facts.h"
#include "core/wan/portmap_rules.h"
#include "core/wan/portmap_upnp.h"
#include "core/wan/portmap_wire.h"

namespace qlm {

enum class MapMethod { pcp, natPmp, upnp };
// "pcp", "nat-pmp", "upnp".
const char* methodName(MapMethod m);

struct PortMapping {
  MapProto proto = MapProto::udp;
  MapMethod method = MapMethod::pcp;
  uint16_t intPort = 0;
  IpAddr extIP;
  uint16_t extPort = 0;
  WallClock::time_point expires;
  IpAddr gw;
  PcpNonce nonce{};                  // PCP only
  std::shared_ptr<UpnpClient> upnp;  // UPnP only
};

struct PortMapperOptions {
  // The UDP socket's port.
  uint16_t udpPort = 0;
  // The LAN TCP listener's port (0 or none: no TCP mapping).
  std::function<int()> tcpPort;
  // The public IPv4 address STUN sees ("" when unknown); may take up to the
  // deadline (the held NAT classification).
  std::function<std::string(Clock::time_point deadline)> stunPublic4;

  // The status changed (after a pass). Never blocks.
  std::function<void()> onChange;

  // Where requests go. The defaults are the system's (defaultGateway,
  // localIPToward, discoverUpnp); tests give loopback fakes.
  std::function<std::optional<IpAddr>()> gateway;
  std::function<std::optional<IpAddr>(const IpAddr& gw)> localIP;
  uint16_t serverPort = kPortMapServerPort;  // PCP and NAT-PMP
  UpnpDiscoverFn discoverUpnp;
  // Time of the expiries (wall clock: it runs on through a suspend).
  std::function<WallClock::time_point()> now;
};

class PortMapper {
 public:
  explicit PortMapper(PortMapperOptions opt);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Starts the mapper thread: a pass at once, then one whenever due
  // (nextPassDelay). False when no thread can be started.
  bool start();
  // Stops the thread, then removes every held mapping from the router, all
  // at once, each bounded (PCP/NAT-PMP 1.75 s, UPnP the library's
  // time-outs); returns when all have finished. Idempotent.
  void close();

  PortMapStatus status() const EXCLUDES(mu_);
  // "ip:port" of the current mapping of `proto`, or "" when there is none
  // or it has lapsed.
  std::string external(MapProto proto) const EXCLUDES(mu_);
  // The held mappings (tests, the log).
  std::map<MapProto, PortMapping> mappings() const EXCLUDES(mu_);

  // One pass: finds the gateway, maps or renews each wanted port, checks
  // for a double NAT and sets the status. The thread runs it; tests call
  // it directly. When a router's epoch shows it restarted, the pass runs
  // once more at once, so every mapping is made again there.
  void refresh() EXCLUDES(mu_);
  // The wait until the next pass (nextPassDelay of the held mappings).
  std::chrono::seconds nextDelay() const EXCLUDES(mu_);

 private:
  struct Attempt;
  bool pass() EXCLUDES(mu_);
  Result<PortMapping> mapPort(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                              const std::optional<PortMapping>& existing);
  Result<PortMapping> tryPcp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                             const std::optional<PortMapping>& existing);
  Result<PortMapping> tryNatpmp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort);
  Result<PortMapping> tryUpnp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                              const std::optional<PortMapping>& existing);
  void unmap(const PortMapping& m);
  bool noteEpoch(const IpAddr& gw, uint32_t epoch) EXCLUDES(mu_);
  void loop();

  const PortMapperOptions opt_;
  StopSignal stop_;
  std::thread thread_;
  ThreadGroup removals_;  // removals after a STUN mismatch

  mutable Mutex mu_;
  std::map<MapProto, PortMapping> maps_ GUARDED_BY(mu_);
  PortMapStatus status_ GUARDED_BY(mu_);
  EpochWatch epoch_ GUARDED_BY(mu_);
  IpAddr epochGw_ GUARDED_BY(mu_);  // the router epoch_ watches
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
