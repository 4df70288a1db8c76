// JSON form of Device, for the cache and the mesh session codecs. Include
// only from .cpp files (it pulls in the JSON library).
#pragma once

#include "core/base/json.h"
#include "core/proto/device.h"

namespace qlm {

OrderedJson deviceToJson(const Device& d);
Result<Device> deviceFromJson(const Json& j);

}  // namespace qlm
