/*
 * Wraps nlohmann::json so that parse failures come back as error values and not as exceptions.
 * checkJsonLimits scans raw characters, so it can run before a parser builds anything. The typed
 * readers share one path: findKey locates the member, a missing or null one is success with the
 * output untouched, and a value of the wrong type becomes an error through typeError.
 */
#include "core/base/json.h"

#include <cmath>

#include "core/base/text.h"

namespace qlm {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

Result<Json> parseJson(std::string_view text, const Json::parser_callback_t& keep) {
  try {
    return Json::parse(text.begin(), text.end(), keep);
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

Status checkJsonLimits(std::string_view text, const JsonLimits& lim) {
  size_t depth = 0;
  size_t values = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: up to the next quote not escaped.
        for (++i; i < n && text[i] != '"'; ++i) {
          // Steps over the escaped character too, so an escaped quote does not end the string.
          if (text[i] == '\\') ++i;
        }
        break;
      case '{':
      case '[':
        if (++depth > lim.maxDepth) return Error(kErrJsonTooDeep);
        // Together with the commas below, [1,2,3] counts as 3: one for the bracket and two for the
        // commas.
        if (++values > lim.maxValues) return Error(kErrJsonTooMany);
        break;
      case '}':
      case ']':
        // The guard keeps a stray closing bracket from wrapping the unsigned depth.
        if (depth > 0) --depth;
        break;
      case ',':
        if (++values > lim.maxValues) return Error(kErrJsonTooMany);
        break;
      default:
        break;
    }
  }
  return {};
}

std::string dumpJson(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

std::string dumpJson(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // With "Name" and "NAME" present and "name" wanted, the first in the object's sorted order,
  // "NAME", wins.
  std::string want = asciiLower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (asciiLower(i.key()) == want) return &i.value();
  }
  return nullptr;
}

namespace {
Error typeError(std::string_view key, const Json& v, const char* want) {
  return Error(strf("json: cannot unmarshal %s into field \"%.*s\" of type %s", v.type_name(),
                    static_cast<int>(key.size()), key.data(), want));
}
}  // namespace

Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status readInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // Converting 2^63 to int64_t would give a negative number, so larger unsigned values are
    // refused before the conversion.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return typeError(key, *v, "int64");
    }
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts whole floats: 1e3 gives 1000, while 1.5 fails. The bounds lie just inside the int64
    // range, because casting a double outside it is undefined.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return typeError(key, *v, "int64");
}

Status readUint64(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so -1 and 5.0 both end in the error.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  return typeError(key, *v, "uint64");
}

}  // namespace qlm
