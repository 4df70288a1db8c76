// JSON form of NatInfo, as sent to a peer: "kind", then "public4", "ports"
// and "srflx", each left out when empty; the time is never sent. Include
// only from .cpp files (it pulls in the JSON library).
#pragma once

#include "core/base/json.h"
#include "core/wan/nat_info.h"

namespace qlm {

OrderedJson natInfoToJson(const NatInfo& n);
// Decodes a peer's description. A missing "kind" gives none and a kind this
// program does not know gives unknown; a value of the wrong type, or a port
// outside 0..65535, is an error.
Result<NatInfo> natInfoFromJson(const Json& j);

}  // namespace qlm
