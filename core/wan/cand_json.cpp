/*
 * Converts a candidate to a two-key JSON object and back, returning the first read error instead
 * of a partial candidate.
 */
#include "core/wan/cand_json.h"

namespace qlm {

OrderedJson candToJson(const Cand& c) {
  OrderedJson j;
  j["a"] = c.addr;
  j["t"] = c.type;
  return j;
}

Result<Cand> candFromJson(const Json& j) {
  if (!j.is_object()) return Error("json: a candidate must be an object");
  Cand c;
  QLM_TRY(readString(j, "a", c.addr));
  QLM_TRY(readString(j, "t", c.type));
  return c;
}

}  // namespace qlm
