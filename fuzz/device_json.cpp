// A device record of the service's device lists and of the device cache.
// A valid record must come back unchanged through its JSON form.
#include <cstdlib>

#include "core/base/json.h"
#include "core/proto/device.h"
#include "core/proto/device_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = qlm::parseJson({reinterpret_cast<const char*>(data), size});
  if (!j) return 0;
  auto d = qlm::deviceFromJson(j.value());
  if (!d || !qlm::validDevice(d.value())) return 0;
  auto back = qlm::parseJson(qlm::deviceToJson(d.value()).dump());
  if (!back) std::abort();
  auto again = qlm::deviceFromJson(back.value());
  if (!again || !(again.value() == d.value())) std::abort();
  return 0;
}
