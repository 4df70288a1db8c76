// JSON form of a candidate: {"a": address, "t": type}. Include only from
// .cpp files (it pulls in the JSON library).
#pragma once

#include "core/base/json.h"
#include "core/wan/candidates.h"

namespace qlm {

OrderedJson candToJson(const Cand& c);
// A missing key leaves its field empty; a value that is not a text is an
// error. The address and type are not judged here.
Result<Cand> candFromJson(const Json& j);

}  // namespace qlm
