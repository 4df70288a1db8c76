// The exact text of one member of a JSON object, so that a value can be
// passed on byte for byte (a signal's "data") instead of being decoded and
// encoded again. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace qlm {

// The text of the value of member `key` of the JSON object `text`, without
// surrounding white space. Keys are compared after unescaping: an exact
// match wins, else the last member whose key matches ignoring ASCII case
// (the rule the decoders of the program follow). For a duplicated key the
// last member counts. `text` must already have passed the JSON parser: the
// scanner checks structure, not every detail of numbers and escapes.
// Nothing when `text` is not an object or has no such member.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

}  // namespace qlm
