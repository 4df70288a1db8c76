// SvcMsg: one message of the mesh service session, a JSON object sent as
// one WebSocket text message. Empty fields are left out when writing and
// unknown keys are ignored when reading. A signal's "data" is kept as the
// exact JSON text it arrived as and is embedded unchanged when writing.
// Plain values; safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/proto/device.h"

namespace qlm {

struct SvcMsg {
  std::string T;                               // "t": the message type
  std::string Nonce;                           // "challenge"
  std::string Sig;                             // "auth"
  std::string To;                              // outgoing "signal"
  std::string From;                            // incoming "signal"
  std::string Data;                            // "signal": one JSON value, as raw text
  std::string ID;                              // "remove"
  std::string Name;                            // "rename"
  std::string Rid;                             // requests and "reply": a decimal number
  bool Ok = false;                             // "reply"
  std::string Err;                             // "reply" and a refused "auth"
  std::optional<std::vector<Device>> Devices;  // "ready" and "devices"
  std::string Token;                           // "token"
};

// The message's JSON text. Fails only when Data is not one JSON value.
Result<std::string> encodeSvcMsg(const SvcMsg& m);
// Decodes one message; an error when it is not a JSON object of this shape.
Result<SvcMsg> decodeSvcMsg(std::string_view text);

}  // namespace qlm
