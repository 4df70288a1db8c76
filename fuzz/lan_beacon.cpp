// A LAN beacon datagram from anyone on the network. A beacon that parses
// must parse again from its own encoding.
#include <cstdlib>

#include "core/link/lan_beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = qlm::parseBeacon({reinterpret_cast<const char*>(data), size});
  if (!b) return 0;
  (void)qlm::beaconFromOurAccount(b.value(), "aaaaaaaaaaaaaaaa", qlm::accountTag("acct"));
  auto again = qlm::parseBeacon(qlm::encodeBeacon(b.value()));
  if (!again || again->D != b->D || again->P != b->P || again->A != b->A || again->M != b->M) std::abort();
  return 0;
}
