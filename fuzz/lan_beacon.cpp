// A LAN beacon datagram from anyone on the network.
#include "core/link/lan_beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = qlm::parseBeacon({reinterpret_cast<const char*>(data), size});
  if (b) {
    (void)qlm::beaconFromOurAccount(b.value(), "aaaaaaaaaaaaaaaa", qlm::accountTag("acct"));
    (void)qlm::encodeBeacon(b.value());
  }
  return 0;
}
