// Text for HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace qlm {

// `s` with & ' < > " escaped for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace qlm
