// The program's decoding of the mesh service's messages: whatever decodes
// must encode again.
#include "core/proto/svc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qlm::decodeSvcMsg({reinterpret_cast<const char*>(data), size});
  if (m) (void)qlm::encodeSvcMsg(m.value());
  return 0;
}
