// A hole-punching probe datagram, and the check of its MAC.
#include "core/wan/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t key[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  if (auto p = qlm::parseProbe({data, size})) (void)qlm::checkMAC(key, p.value());
  return 0;
}
