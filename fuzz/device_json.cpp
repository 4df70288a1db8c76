// A device record of the service's device lists and of the device cache.
#include "core/base/json.h"
#include "core/proto/device.h"
#include "core/proto/device_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = qlm::parseJson({reinterpret_cast<const char*>(data), size});
  if (!j) return 0;
  auto d = qlm::deviceFromJson(j.value());
  if (d && qlm::validDevice(d.value())) (void)qlm::deviceToJson(d.value()).dump();
  return 0;
}
