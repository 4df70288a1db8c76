// The signals of a hole-punching session, carried raw in the "data" of a
// mesh service "signal" message:
//   {"t": "offer"|"answer"|"go"|"bday", "sid": 16 lowercase hex digits,
//    "key": base64url of the probe key (offer only), "c": [Cand...],
//    "nat": NatInfo}
// and the rules that make a peer's signal safe to act on: a bounded size and
// shape, at most 64 candidates, a probe key of at least 16 bytes, and only
// candidates that point at a unicast address of the wider network (TCP ones
// at port 1024 or above). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/codec.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/wan/candidates.h"
#include "core/wan/nat_info.h"
#include "core/wan/probe.h"

namespace qlm {

inline constexpr std::string_view kSigOffer = "offer";
inline constexpr std::string_view kSigAnswer = "answer";
inline constexpr std::string_view kSigGo = "go";
inline constexpr std::string_view kSigBday = "bday";

// Candidates accepted from one signal; a signal with more is dropped.
inline constexpr size_t kMaxSignalCands = 64;
// The probe key: this many random bytes are sent; at least kMinProbeKey
// are accepted.
inline constexpr size_t kProbeKeySize = 24;
inline constexpr size_t kMinProbeKey = 16;
// The largest signal read. 64 candidates with IPv6 addresses and a NAT
// description fit in well under half of it.
inline constexpr size_t kMaxSignalSize = 16 * 1024;

inline const ErrorKind kErrSignalTooLarge{"signal too large"};
inline const ErrorKind kErrTooManyCands{"too many candidates"};
inline const ErrorKind kErrBadSID{"bad session ID"};

struct SigMsg {
  std::string t;
  std::string sid;
  std::string key;             // offer only; "" elsewhere
  std::vector<Cand> c;         // left out of the JSON when empty
  std::optional<NatInfo> nat;  // left out when none
  bool operator==(const SigMsg&) const = default;
};

// The JSON text, keys in the order t, sid, key, c, nat.
std::string encodeSigMsg(const SigMsg& m);

// Decodes a peer's signal. Errors: kErrSignalTooLarge above kMaxSignalSize,
// the JSON limits' kinds, a JSON or field-type error, kErrBadSID when "sid"
// is not 16 characters, kErrTooManyCands above 64 candidates. Candidates
// that do not pass usableCand are left out afterwards (they are not
// errors), so "c" holds only what may be acted on.
Result<SigMsg> decodeSigMsg(std::string_view data);

// A candidate of a known type whose address is a literal IP and port (no
// name to resolve), with a port above 0 and an address that is not
// unspecified, loopback, multicast or the limited broadcast; "tcp" and
// "tcpmap" ones need a port of 1024 or above.
bool usableCand(const Cand& c);

// The 8 bytes of a 16-digit hex session ID; none when it is not hex.
std::optional<SessionID> parseSID(std::string_view text);
std::string sidText(const SessionID& sid);

// The probe key of an offer: none when "key" is not base64url or gives
// fewer than 16 bytes.
std::optional<Bytes> offerKey(const SigMsg& m);

// A fresh session ID and probe key from the system's secure random source.
SessionID randSID();
Bytes randProbeKey();

// Where UDP probes go: each "v6", "map", "host", "pred" and "srflx"
// candidate in the order received, as a plain endpoint; for an IPv4 one
// also its NAT64 form when `synth64` gives one. No duplicates.
std::vector<Endpoint> udpTargets(const std::vector<Cand>& cands,
                                 const std::function<std::optional<IpAddr>(const IpAddr&)>& synth64);
// Where TCP dials go: the "tcp" and "tcpmap" candidates, as "ip:port".
std::vector<std::string> tcpTargets(const std::vector<Cand>& cands);

}  // namespace qlm
