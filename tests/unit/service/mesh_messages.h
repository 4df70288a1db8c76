// Reading the mesh service's messages in tests.
#pragma once

#include <optional>
#include <string>

#include "core/base/json.h"

namespace qlm::testing {

// The message as JSON; null when absent or unreadable.
inline Json parsed(const std::optional<std::string>& m) {
  if (!m) return Json();
  auto j = parseJson(*m);
  return j ? j.value() : Json();
}

// The entry of device `id` in a "ready" or "devices" message.
inline Json entryOf(const Json& msg, const std::string& id) {
  if (!msg.contains("devices")) return Json();
  for (const Json& d : msg["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return Json();
}

}  // namespace qlm::testing
