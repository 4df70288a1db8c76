// config.json as found on disk. What decodes must encode to a text that
// decodes again, to the same folders and account.
#include <cstdlib>

#include "core/app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::Config cfg;
  if (!qlm::decodeConfig({reinterpret_cast<const char*>(data), size}, cfg).ok()) return 0;
  qlm::Config again;
  if (!qlm::decodeConfig(cfg.encode(), again).ok()) std::abort();
  if (again.DeviceID != cfg.DeviceID || again.Name != cfg.Name || again.Folders != cfg.Folders ||
      again.account != cfg.account) {
    std::abort();
  }
  return 0;
}
