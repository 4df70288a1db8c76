// Unicode simple case folding (the "C" and "S" mappings of CaseFolding.txt,
// compiled in at build time): comparing names without regard to letter
// case the way file systems that ignore case do. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qlm {

// The simple case fold of one code point (itself when it has none).
char32_t simpleFold(char32_t c);

// Upper-case letters made lower case and other letters upper case; other
// characters unchanged. Invalid UTF-8 bytes are kept as they are.
std::string swapCase(std::string_view s);

// Equal after simple case folding, code point by code point. Bytes that are
// not valid UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);

// `s` with every code point folded (invalid bytes kept).
std::string foldCase(std::string_view s);

}  // namespace qlm
