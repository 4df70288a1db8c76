/*
 * Reduces the STUN answers to one NAT class plus the addresses and ports seen, and converts that
 * result to and from JSON. IPv6 answers count only towards the list of distinct addresses; the
 * class rests on the IPv4 ones.
 */
#include "core/wan/nat_info.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/wan/nat_info_json.h"

namespace qlm {

NatInfo classifyNAT(const std::vector<Endpoint>& answers, const std::set<std::string>& localIPs, uint16_t socketPort,
                    Clock::time_point now) {
  NatInfo n;
  n.kind = NatClass::unknown;
  n.at = now;
  // Pointers into answers, which outlives them and is not changed here.
  std::vector<const Endpoint*> v4;
  for (const Endpoint& a : answers) {
    std::string text = a.text();
    if (std::find(n.srflx.begin(), n.srflx.end(), text) == n.srflx.end()) n.srflx.push_back(std::move(text));
    if (a.ip.v4) v4.push_back(&a);
  }
  if (v4.empty()) return n;

  const Endpoint& first = *v4.front();
  n.public4 = first.ip.text();
  n.kind = NatClass::easy;
  for (const Endpoint* a : v4) {
    n.ports.push_back(a->port);
    // Ports 5000 and 5000 at one address stay easy; 5000 and 5001 give hard.
    if (a->port != first.port || a->ip != first.ip) n.kind = NatClass::hard;
  }
  // Checked after the loop, so it also overrides hard when later answers differ from the first.
  if (localIPs.count(n.public4) != 0 && first.port == socketPort) n.kind = NatClass::open;
  // A single answer has nothing to be compared with, so easy is not proven; open needs no second
  // answer and stays.
  if (v4.size() == 1 && n.kind == NatClass::easy) n.kind = NatClass::unknown;
  return n;
}

OrderedJson natInfoToJson(const NatInfo& n) {
  OrderedJson j;
  j["kind"] = std::string(text(n.kind));
  if (!n.public4.empty()) j["public4"] = n.public4;
  if (!n.ports.empty()) j["ports"] = n.ports;
  if (!n.srflx.empty()) j["srflx"] = n.srflx;
  return j;
}

namespace {

// Calls read for each element and stops at its first error; a missing or null key counts as an
// empty list.
template <class Read>
Status readList(const Json& obj, std::string_view key, Read read) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Error(strf("json: \"%s\" must be a list", std::string(key).c_str()));
  for (const Json& e : *v) QLM_TRY(read(e));
  return {};
}

}  // namespace

Result<NatInfo> natInfoFromJson(const Json& j) {
  if (!j.is_object()) return Error("json: a NAT description must be an object");
  NatInfo n;
  std::string kind;
  QLM_TRY(readString(j, "kind", kind));
  if (!kind.empty()) {
    n.kind = NatClass::unknown;
    // "unknown" itself matches none of these and keeps the value set above.
    for (NatClass c : {NatClass::open, NatClass::easy, NatClass::hard}) {
      if (kind == text(c)) n.kind = c;
    }
  }
  QLM_TRY(readString(j, "public4", n.public4));
  QLM_TRY(readList(j, "ports", [&](const Json& e) -> Status {
    // The type is checked before the value is read, and the range before the cast, which would
    // turn 65536 into port 0.
    if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 65535) {
      return Error("json: a port must be a number from 0 to 65535");
    }
    n.ports.push_back(static_cast<uint16_t>(e.get<int64_t>()));
    return {};
  }));
  QLM_TRY(readList(j, "srflx", [&](const Json& e) -> Status {
    if (!e.is_string()) return Error("json: an address must be a text");
    n.srflx.push_back(e.get<std::string>());
    return {};
  }));
  return n;
}

}  // namespace qlm
