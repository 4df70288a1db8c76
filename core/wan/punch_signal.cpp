/*
 * Turns punching signals into JSON and back, and picks from a peer's candidates the addresses to
 * probe or dial. Decoding checks the byte size first, then nesting and value count, and only then
 * parses and reads the fields. The same address rules filter candidates during decoding and again
 * when targets are drawn, so the target functions also hold for lists from elsewhere.
 */
#include "core/wan/punch_signal.h"

#include <algorithm>

#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/wan/cand_json.h"
#include "core/wan/nat_info_json.h"

namespace qlm {

namespace {

// A signal nests three deep (object, candidate list, candidate); the value
// count allows 64 candidates of two keys, a NAT description and slack.
constexpr JsonLimits kSignalShape{.maxDepth = 4, .maxValues = 1024};

bool isUdpType(std::string_view t) { return t == "host" || t == "v6" || t == "srflx" || t == "map" || t == "pred"; }
bool isTcpType(std::string_view t) { return t == "tcp" || t == "tcpmap"; }

bool unusableIP(const IpAddr& ip) {
  const auto& b = ip.b;
  if (ip.v4) {
    const bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    // The mask keeps the top four bits: 224 to 239 give 224, the multicast range, while 240 gives
    // 240 and passes. Private ranges pass too, as LAN candidates need them.
    return zero || broadcast || b[0] == 127 || (b[0] & 0xf0) == 224;
  }
  static const std::array<uint8_t, 16> kAny{};
  static const std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kAny || b == kLoop || b[0] == 0xff;
}

}  // namespace

std::string encodeSigMsg(const SigMsg& m) {
  OrderedJson j;
  // OrderedJson keeps insertion order, so the order of these statements is the order of the keys.
  j["t"] = m.t;
  j["sid"] = m.sid;
  if (!m.key.empty()) j["key"] = m.key;
  if (!m.c.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Cand& c : m.c) list.push_back(candToJson(c));
    j["c"] = std::move(list);
  }
  if (m.nat) j["nat"] = natInfoToJson(*m.nat);
  return dumpJson(j);
}

Result<SigMsg> decodeSigMsg(std::string_view data) {
  if (data.size() > kMaxSignalSize) return Error(kErrSignalTooLarge);
  // Must run before parseJson, so that a deeply nested or crowded text is refused before a tree is
  // built from it.
  QLM_TRY(checkJsonLimits(data, kSignalShape));
  auto parsed = parseJson(data);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return Error("json: a signal must be an object");
  SigMsg m;
  QLM_TRY(readString(j, "t", m.t));
  QLM_TRY(readString(j, "sid", m.sid));
  QLM_TRY(readString(j, "key", m.key));
  if (const Json* c = findKey(j, "c"); c && !c->is_null()) {
    if (!c->is_array()) return Error("json: \"c\" must be a list");
    // Counts the list as sent: 65 entries are refused even if most of them would be filtered out
    // below.
    if (c->size() > kMaxSignalCands) return Error(kErrTooManyCands);
    for (const Json& e : *c) {
      auto cand = candFromJson(e);
      if (!cand) return cand.error();
      if (usableCand(*cand)) m.c.push_back(std::move(*cand));
    }
  }
  if (const Json* n = findKey(j, "nat"); n && !n->is_null()) {
    auto nat = natInfoFromJson(*n);
    if (!nat) return nat.error();
    m.nat = std::move(*nat);
  }
  // Only the length is checked here; whether the text is hex comes out in parseSID.
  if (m.sid.size() != 16) return Error(kErrBadSID);
  return m;
}

bool usableCand(const Cand& c) {
  const bool udp = isUdpType(c.type);
  if (!udp && !isTcpType(c.type)) return false;
  const auto ep = parseEndpoint(c.addr);
  if (!ep || ep->port == 0 || unusableIP(ep->ip)) return false;
  // With port 443 a UDP candidate passes and a TCP one does not.
  return udp || ep->port >= 1024;
}

std::optional<SessionID> parseSID(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  auto b = hexDecode(text);
  if (!b || b->size() != 8) return std::nullopt;
  SessionID sid;
  std::copy(b->begin(), b->end(), sid.begin());
  return sid;
}

std::string sidText(const SessionID& sid) { return hexEncode(sid); }

std::optional<Bytes> offerKey(const SigMsg& m) {
  auto k = base64UrlDecode(m.key);
  // The 24 bytes of randProbeKey make 32 characters of base64url; the minimum of 16 bytes needs 22
  // without padding.
  if (!k || k->size() < kMinProbeKey) return std::nullopt;
  return std::move(*k);
}

SessionID randSID() {
  SessionID sid;
  randomBytes(sid);
  return sid;
}

Bytes randProbeKey() { return randomBytes(kProbeKeySize); }

std::vector<Endpoint> udpTargets(const std::vector<Cand>& cands,
                                 const std::function<std::optional<IpAddr>(const IpAddr&)>& synth64) {
  std::vector<Endpoint> out;
  auto add = [&](const Endpoint& e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const Cand& c : cands) {
    if (!isUdpType(c.type)) continue;
    const auto ep = parseEndpoint(c.addr);
    if (!ep || unusableIP(ep->ip) || ep->port == 0) continue;
    add(*ep);
    // The NAT64 form follows its IPv4 address directly and keeps the port, so 64 candidates give
    // at most 128 targets.
    if (ep->ip.v4 && synth64) {
      if (auto v6 = synth64(ep->ip)) add(Endpoint{*v6, ep->port});
    }
  }
  return out;
}

std::vector<std::string> tcpTargets(const std::vector<Cand>& cands) {
  std::vector<std::string> out;
  for (const Cand& c : cands) {
    if (!isTcpType(c.type) || !usableCand(c)) continue;
    // Compared in the form normAddr gives, so spellings it makes equal are dialled once.
    std::string a = normAddr(c.addr);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qlm
