/*
 * Writes a message field by field and reads it back under the same keys. All fields but the signal
 * payload pass through the JSON library. The payload is spliced into the finished text when
 * writing and cut from the received text when reading, so it is never reformatted on the way.
 */
#include "core/proto/svc_msg.h"

#include "core/base/json.h"
#include "core/base/json_raw.h"
#include "core/proto/device_json.h"

namespace qlm {

Result<std::string> encodeSvcMsg(const SvcMsg& m) {
  OrderedJson j = OrderedJson::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("t", m.T);
  put("nonce", m.Nonce);
  put("sig", m.Sig);
  put("to", m.To);
  put("from", m.From);
  put("id", m.ID);
  put("name", m.Name);
  put("rid", m.Rid);
  if (m.Ok) j["ok"] = true;
  put("err", m.Err);
  // An absent list and an empty one both leave the key out, so an empty list reads back as absent.
  if (m.Devices && !m.Devices->empty()) {
    j["devices"] = OrderedJson::array();
    for (const Device& d : *m.Devices) j["devices"].push_back(deviceToJson(d));
  }
  put("token", m.Token);
  std::string text = dumpJson(j);
  if (m.Data.empty()) return text;
  // The payload goes in as it is, byte for byte, after checking that it is
  // exactly one JSON value.
  if (!parseJson(m.Data)) return Error("signal data is not one JSON value");
  text.pop_back();  // the closing brace
  // With other fields present, {"t":"signal"} has become {"t":"signal" and needs a comma before
  // the next key. An empty object has shrunk to the brace alone, where a comma would break the
  // JSON.
  if (text.size() > 1) text += ",";
  text += "\"data\":";
  text += m.Data;
  text += "}";
  return text;
}

Result<SvcMsg> decodeSvcMsg(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const Json& j = parsed.value();
  if (!j.is_object()) return Error("not a JSON object");
  SvcMsg m;
  for (auto [key, field] : {std::pair{"t", &m.T},
                            {"nonce", &m.Nonce},
                            {"sig", &m.Sig},
                            {"to", &m.To},
                            {"from", &m.From},
                            {"id", &m.ID},
                            {"name", &m.Name},
                            {"rid", &m.Rid},
                            {"err", &m.Err},
                            {"token", &m.Token}}) {
    // Each pair points into m, so this fills the message's own field.
    QLM_TRY(readString(j, key, *field));
  }
  QLM_TRY(readBool(j, "ok", m.Ok));
  // A null counts as absent, while an empty array gives a present but empty list.
  if (const Json* d = findKey(j, "devices"); d && !d->is_null()) {
    if (!d->is_array()) return Error("devices: not a list");
    std::vector<Device> list;
    for (const Json& e : *d) {
      auto dev = deviceFromJson(e);
      if (!dev) return dev.error();
      list.push_back(std::move(dev.value()));
    }
    m.Devices = std::move(list);
  }
  if (const Json* d = findKey(j, "data"); d && !d->is_null()) {
    // Taken from the input text, not from the parsed value, whose output could differ in spacing
    // or number spelling.
    if (auto raw = rawMember(text, "data")) m.Data = std::string(*raw);
  }
  return m;
}

}  // namespace qlm
