// A STUN answer from a server (or anyone who can reach the UDP socket).
#include "core/wan/demux.h"
#include "core/wan/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  if (!qlm::isStunDatagram(d)) return 0;
  (void)qlm::stunTxID(d);
  if (auto ep = qlm::parseSTUNResponse(d)) (void)ep->text();
  return 0;
}
