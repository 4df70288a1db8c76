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

// Bounds on the shape of a JSON text from outside: how deeply arrays and
// objects nest, and how many values it holds (containers, plus one for
// every separating comma).
struct JsonLimits {
  size_t maxDepth = 0;
  size_t maxValues = 0;
};
inline const ErrorKind kErrJsonTooDeep{"json: nested too deeply"};
inline const ErrorKind kErrJsonTooMany{"json: too many values"};
// Checks `text` against `lim` in one pass without allocating, stopping at
// the first excess. Only the shape is checked: the parser judges syntax.
Status checkJsonLimits(std::string_view text, const JsonLimits& lim);
// Parses `text`, keeping only the values `keep` accepts (nlohmann's parser
// callback: a value it refuses is never stored, nor is anything inside it).
Result<Json> parseJson(std::string_view text, const Json::parser_callback_t& keep);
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
