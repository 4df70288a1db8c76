// config.json as found on disk.
#include "core/app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::Config cfg;
  if (qlm::decodeConfig({reinterpret_cast<const char*>(data), size}, cfg).ok()) (void)cfg.encode();
  return 0;
}
