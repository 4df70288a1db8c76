/*
 * Formats, checks and rewrites text without shared state. The UTF-8 functions rest on decodeUtf8:
 * validLen turns its result into a length or 0, and validation, repair and quoting step through
 * the string by that length, moving one byte past anything invalid. The duration code works in
 * unsigned integers throughout, so no digit is lost to floating point.
 */
#include "core/base/text.h"

#include <cstdarg>
#include <cstdio>

namespace qlm {

// Formats twice: the first pass only measures, the second writes. A va_list cannot be reused after
// a pass, hence the copy. An empty result or a formatting error gives "".
std::string vstrf(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating NUL, so one extra byte is reserved and then cut off.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrf(fmt, ap);
  va_end(ap);
  return out;
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more. E2 82
// AC starts as 2, becomes 0x82, then 0x20AC. The caller must ensure i < s.size(); i always
// advances, so loops over the string end.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte with no lead, or a lead of F8 and above.
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    uint8_t d = b(i + k);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 AF decodes to 0x2F,
  // below the two-byte minimum of 0x80, so it is invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

namespace {
// Length of the valid character at i, or 0 when the bytes there are invalid.
size_t validLen(std::string_view s, size_t i) {
  size_t j = i;
  char32_t c = decodeUtf8(s, j);
  if (c == 0xFFFD) {
    // A literal U+FFFD is valid (3 bytes); an error advances by exactly one.
    if (j - i == 3) return 3;
    return 0;
  }
  return j - i;
}
}  // namespace

// Picks the shortest encoding and does not check c, so surrogates and values above 0x10FFFF are
// the caller's concern.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = validLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each invalid byte gets its own replacement, so a cut-off E2 82 becomes two U+FFFD and the result
// can be longer than the input.
std::string fixUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = validLen(s, i);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // s[end] is the first byte left out, and it exists because s is longer than maxBytes. Cutting
  // "aé" (61 C3 A9) to 2 bytes finds A9, steps back to C3 and keeps "a".
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Invalid bytes are written as \x escapes of their raw value, which keeps them distinct from a
// real U+FFFD in the input.
std::string goQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = validLen(s, i);
    if (n == 0) {
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    size_t j = i;
    char32_t c = decodeUtf8(s, j);
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next character of the loop; only the default
        // case reaches the code below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Control characters, the soft hyphen, the line and paragraph separators and the byte order
    // mark would be invisible or break a line, so they are escaped.
    bool printable =
        c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0xAD && c != 0x2028 && c != 0x2029 && c != 0xFEFF;
    if (printable) {
      appendUtf8(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c < 0x10000) {
      out += strf("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += strf("\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string fracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 1050 with prec 3 has the fraction 50,
    // padded to "050" and trimmed to "05", giving "1.05".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

// Below one second a single unit is used, so 1500000 ns gives "1.5ms". From one second on, smaller
// units are kept even when zero: 80 s gives "1m20s" and 3600 s gives "1h0m0s".
std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit in the signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "µs";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = fracText(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

// substr clamps to the length of s, so a shorter s compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size check must come first, or the subtraction would wrap around and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && sp(s[a])) ++a;
  while (b > a && sp(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end to emit the last piece. Empty pieces are kept: "a,,b" gives three,
  // "a," gives "a" and "", and an empty string gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace qlm
