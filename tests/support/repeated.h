// Large hostile texts for tests: `n` copies of a piece separated by commas.
#pragma once

#include <string>
#include <string_view>

namespace qlm::testing {

inline std::string repeated(std::string_view item, size_t n) {
  std::string s;
  s.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s;
}

}  // namespace qlm::testing
