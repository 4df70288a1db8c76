// JSON helpers over nlohmann::json: parsing into a Result, encoding that
// replaces invalid UTF-8 with U+FFFD instead of throwing, and field readers
// with the decoding rules the program's files and messages follow: unknown
// keys are ignored, a missing key or null leaves the field as it is, keys
// match exactly first and then without regard to ASCII case, and a value of
// the wrong type is an error. Include only from .cpp files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Result<Json> parseJson(std::string_view text);
// Compact (indent < 0) or indented text; never throws.
std::string dumpJson(const Json& j, int indent = -1);
std::string dumpJson(const OrderedJson& j, int indent = -1);

// The member named `key`, exact match first, then ASCII case-insensitive.
const Json* findKey(const Json& obj, std::string_view key);

// Readers: leave `out` alone when the key is missing or null.
Status readString(const Json& obj, std::string_view key, std::string& out);
Status readBool(const Json& obj, std::string_view key, bool& out);
Status readInt64(const Json& obj, std::string_view key, int64_t& out);
Status readUint64(const Json& obj, std::string_view key, uint64_t& out);

}  // namespace qlm
