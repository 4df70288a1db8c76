// URL pieces the service reads and writes: the path and query of a request
// target, form-encoded bodies, and form encoding for redirects.
// Pure; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::svc {

// Decodes %XX escapes and, when `plusIsSpace`, "+" as a space. A malformed
// escape is kept as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Form encoding of one value ("application/x-www-form-urlencoded"): letters,
// digits and "-._~" stay, a space becomes "+", everything else %XX.
std::string formEscape(std::string_view s);

// "a=1&b=2" to a map; the first value of a repeated key counts.
std::map<std::string, std::string> parseForm(std::string_view query);
// Pairs in the given order, form-encoded and joined with "&".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Splits a request target into its path and query (without "?").
std::pair<std::string, std::string> splitTarget(std::string_view target);

}  // namespace qlm::svc
