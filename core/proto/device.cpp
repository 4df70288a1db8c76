/*
 * Turns device entries into JSON and back, and orders them by name. The list functions apply the
 * single-device ones to each element, so both use the same keys. Decoding checks shape only:
 * validDevice is a separate call that ties an entry's ID to its key. Sorting compares the forms
 * that lowerText gives.
 */
#include "core/proto/device.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/base/text.h"
#include "core/proto/device_id.h"
#include "core/proto/device_json.h"

namespace qlm {

bool validDevice(const Device& d) {
  if (d.ID.empty() || d.Pub.empty()) return false;
  auto pub = parsePub(d.Pub);
  // The comparison is exact: derived IDs are lower case, so the same ID in capitals fails.
  return pub && deviceIDFromPub(pub.value()) == d.ID;
}

OrderedJson deviceToJson(const Device& d) {
  OrderedJson j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["pub"] = d.Pub;
  if (!d.Platform.empty()) j["platform"] = d.Platform;
  if (d.Created != 0) j["created"] = d.Created;
  if (d.LastSeen != 0) j["last_seen"] = d.LastSeen;
  if (d.Online) j["online"] = true;
  if (d.SameNetwork) j["same_network"] = true;
  return j;
}

Result<Device> deviceFromJson(const Json& j) {
  if (!j.is_object()) return Error("json: a device must be an object");
  Device d;
  QLM_TRY(readString(j, "id", d.ID));
  QLM_TRY(readString(j, "name", d.Name));
  QLM_TRY(readString(j, "pub", d.Pub));
  QLM_TRY(readString(j, "platform", d.Platform));
  QLM_TRY(readInt64(j, "created", d.Created));
  QLM_TRY(readInt64(j, "last_seen", d.LastSeen));
  QLM_TRY(readBool(j, "online", d.Online));
  QLM_TRY(readBool(j, "same_network", d.SameNetwork));
  return d;
}

std::string encodeDevices(const std::vector<Device>& list) {
  OrderedJson a = OrderedJson::array();
  for (const Device& d : list) a.push_back(deviceToJson(d));
  return dumpJson(a);
}

Result<std::vector<Device>> decodeDevices(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return j.error();
  if (!j->is_array()) return Error("json: a device list must be an array");
  std::vector<Device> out;
  for (const Json& e : j.value()) {
    auto d = deviceFromJson(e);
    // One malformed element fails the whole list; devices decoded before it are dropped.
    if (!d) return d.error();
    out.push_back(std::move(d.value()));
  }
  return out;
}

std::string lowerText(std::string_view s) {
  // The C.UTF-8 locale knows the Unicode case mappings whatever the
  // process locale is; without it only ASCII is lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = decodeUtf8(s, i);
    // U+FFFD alone is ambiguous: the real character takes three bytes, so only a one-byte step
    // marks an undecodable byte.
    if (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out.push_back(s[start]);  // keep an invalid byte as it is
      continue;
    }
    char32_t lc = c;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') lc = c + ('a' - 'A');
    } else if (utf8) {
      lc = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
    // Lowering can change the byte length, so the text is built afresh: the Kelvin sign U+212A
    // takes three bytes, its lower form k one.
    appendUtf8(out, lc);
  }
  return out;
}

void sortDevicesByName(std::vector<Device>& list) {
  std::vector<std::pair<std::string, Device>> keyed;
  keyed.reserve(list.size());
  for (Device& d : list) keyed.emplace_back(lowerText(d.Name), std::move(d));
  // Keys are computed once per device, not at every comparison. The stable sort keeps devices
  // whose lowered names match, such as Mac and mac, in their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [k, d] : keyed) list.push_back(std::move(d));
}

}  // namespace qlm
