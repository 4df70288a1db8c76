// A file name found in the trash folder, which anyone with access to the
// data directory may have put there.
#include "core/sync/trash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  (void)qlm::parseTrashName(name);
  (void)qlm::splitExtension(name);
  return 0;
}
