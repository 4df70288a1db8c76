// The program's decoding of the mesh service's messages: whatever decodes
// must encode to a text that decodes again.
#include <cstdlib>

#include "core/proto/svc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qlm::decodeSvcMsg({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  auto text = qlm::encodeSvcMsg(m.value());
  if (!text) std::abort();
  auto again = qlm::decodeSvcMsg(text.value());
  if (!again || again->T != m->T || again->Data != m->Data || again->Devices.has_value() != m->Devices.has_value()) {
    std::abort();
  }
  return 0;
}
