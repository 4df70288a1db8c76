// The ways the connection manager (connector.h) tries to reach a device.
// Each way is one Dialer; the manager holds them in rank order and, in one
// attempt, asks each in turn whether it has something to try and lets it
// dial until one makes a link. A dialer hands the link it makes to the link
// table itself; the manager only learns whether one was made.
//
// The LAN TCP dialer is here; re-dialling a peer's last QUIC address and
// hole punching are in core/wan; relaying is relay_dialer.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/proto/device.h"

namespace qlm {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A short name of the way, for logs and tests.
  virtual std::string_view kind() const = 0;
  // Dialers of a lower rank are tried first.
  virtual int rank() const = 0;
  // Whether this way links through another computer: it is not tried for a
  // device already linked through one.
  virtual bool relays() const { return false; }
  // Whether this way has something to try for `device` at `now`. Cheap: it
  // runs on the attempt's thread before `dial`, with no lock held.
  virtual bool due(const Device& device, Clock::time_point now) = 0;
  // Tries to make a link to `device`; a connection is set up by `deadline`
  // (the handshake that follows has its own bound). OK once a link was
  // handed to the table.
  virtual Status dial(const Device& device, Clock::time_point deadline) = 0;
};

// How long a LAN TCP connection may take to set up.
inline constexpr Duration kLANConnectTimeout = std::chrono::seconds(3);

// Dials the address a device was last heard at on the LAN, over TCP.
class LanTcpDialer final : public Dialer {
 public:
  // Where the device was heard on the LAN within 15 s, or "".
  using LanAddr = std::function<std::string(const std::string& id)>;
  // Dials "IP:port" over TCP expecting device `id`, runs the handshake and
  // hands the link to the table.
  using DialTcp = std::function<Status(const std::string& addr, const std::string& id, Duration connectTimeout)>;

  // With `forceRelayOnly` it is never due.
  LanTcpDialer(LanAddr lanAddr, DialTcp dialTcp, bool forceRelayOnly)
      : lanAddr_(std::move(lanAddr)), dialTcp_(std::move(dialTcp)), forceRelayOnly_(forceRelayOnly) {}

  std::string_view kind() const override { return "lan-tcp"; }
  int rank() const override { return 10; }
  bool due(const Device& device, Clock::time_point now) override;
  Status dial(const Device& device, Clock::time_point deadline) override;

 private:
  const LanAddr lanAddr_;
  const DialTcp dialTcp_;
  const bool forceRelayOnly_;
};

}  // namespace qlm
