// Hole punching as one of the connection manager's dialers (core/link/
// dialer.h), tried after the QUIC re-dial and before relaying. It needs the
// UDP subsystem, a session with the mesh service (signals go through it)
// and the device listed online.
//
// Of two computers that both want a direct path, the one with the greater
// device ID lets the other go first: it waits a moment, and does not start
// a session of its own when the other offered one recently, so one session
// is not met by a second from this side.
#pragma once

#include <functional>
#include <string>

#include "core/link/dialer.h"

namespace qlm {

// The head start the device with the smaller ID gets.
inline constexpr Duration kPunchYield = std::chrono::seconds(3);
// An offer from the device this recent means its session is still the one.
inline constexpr Duration kPunchOfferedWithin = std::chrono::minutes(10);
// How long one punching session may take.
inline constexpr Duration kPunchLimit = std::chrono::seconds(60);

class PunchDialer final : public Dialer {
 public:
  struct Hooks {
    std::string self;  // this device's ID
    // Whether the UDP subsystem runs and the mesh service session is up.
    std::function<bool()> udpRunning;
    std::function<bool()> hubUp;
    // The rank of the device's current link (0: none, 2: relayed, 3: LAN or
    // direct).
    std::function<int(const std::string& id)> linkRank;
    // Whether the device offered a punching session within `span`.
    std::function<bool(const std::string& id, Duration span)> offeredWithin;
    // Runs a punching session with the device as initiator, by `deadline`.
    std::function<Status(Clock::time_point deadline, const std::string& id)> punch;
    // Waits `span`; false when the engine stops meanwhile.
    std::function<bool(Duration span)> wait;
    // Records why punching failed (the device status shows it).
    std::function<void(const std::string& id, const std::string& text)> setErr;
  };

  PunchDialer(Hooks hooks, bool forceRelayOnly) : hooks_(std::move(hooks)), forceRelayOnly_(forceRelayOnly) {}

  std::string_view kind() const override { return "punch"; }
  int rank() const override { return 30; }
  bool due(const Device& device, Clock::time_point now) override;
  // The session has kPunchLimit of its own rather than `deadline`: the
  // signals' round trips through the service take most of an attempt's.
  Status dial(const Device& device, Clock::time_point deadline) override;

 private:
  const Hooks hooks_;
  const bool forceRelayOnly_;
};

}  // namespace qlm
