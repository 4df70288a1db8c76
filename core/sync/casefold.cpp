#include "core/sync/casefold.h"

#include <algorithm>
#include <cstdint>

#include "core/base/text.h"

namespace qlm {

namespace {

struct CasePair {
  uint32_t from;
  uint32_t to;
};

#include "casefold_table.inc"

uint32_t lookup(const CasePair* begin, const CasePair* end, uint32_t c) {
  const CasePair* it = std::lower_bound(begin, end, c, [](const CasePair& p, uint32_t v) { return p.from < v; });
  return (it != end && it->from == c) ? it->to : c;
}

// Decodes one code point at `i`; an invalid byte gives -1 - byte, so that
// two invalid bytes compare equal only when they are the same byte.
int64_t next(std::string_view s, size_t& i) {
  size_t start = i;
  char32_t c = decodeUtf8(s, i);
  if (c == 0xFFFD && i - start == 1) {
    return -1 - static_cast<int64_t>(static_cast<unsigned char>(s[start]));
  }
  return c;
}

}  // namespace

char32_t simpleFold(char32_t c) {
  return lookup(std::begin(kFoldTable), std::end(kFoldTable), static_cast<uint32_t>(c));
}

namespace {
// `s` with each valid code point c replaced by f(c); invalid bytes kept.
template <class F>
std::string mapCodePoints(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int64_t c = next(s, i);
    if (c < 0)
      out += s[start];
    else
      appendUtf8(out, f(static_cast<char32_t>(c)));
  }
  return out;
}
}  // namespace

std::string swapCase(std::string_view s) {
  return mapCodePoints(s, [](char32_t c) {
    char32_t f = simpleFold(c);
    if (f != c) return f;
    return static_cast<char32_t>(lookup(std::begin(kUnfoldTable), std::end(kUnfoldTable), static_cast<uint32_t>(c)));
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int64_t x = next(a, i), y = next(b, j);
    if (x == y) continue;
    if (x < 0 || y < 0) return false;
    if (simpleFold(static_cast<char32_t>(x)) != simpleFold(static_cast<char32_t>(y))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view s) { return mapCodePoints(s, simpleFold); }

}  // namespace qlm
