// One computer of the account as the mesh service lists it, and the checks
// the engine applies before it believes an entry. Plain values; safe to
// copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace qlm {

struct Device {
  std::string ID;            // "id": the device ID, derived from Pub
  std::string Name;          // "name"
  std::string Pub;           // "pub": Ed25519 public key, base64url without padding
  std::string Platform;      // "platform", may be absent
  int64_t Created = 0;       // "created", ms since 1970; kept, not interpreted
  int64_t LastSeen = 0;      // "last_seen", ms since 1970
  bool Online = false;       // "online"
  bool SameNetwork = false;  // "same_network"
  bool operator==(const Device&) const = default;
};

// True when the entry can be believed: ID and key are present, the key
// parses and the ID derived from it is the entry's ID.
bool validDevice(const Device& d);

// The JSON text of a device list (an array of device objects; optional keys
// left out when empty).
std::string encodeDevices(const std::vector<Device>& list);
// Decodes a JSON array of device objects (unknown keys ignored).
Result<std::vector<Device>> decodeDevices(std::string_view text);

// Sorts devices by lower-cased name, in ascending byte order of that form.
void sortDevicesByName(std::vector<Device>& list);
// The lower-case form of a UTF-8 text (Unicode simple lower-casing).
std::string lowerText(std::string_view s);

}  // namespace qlm
