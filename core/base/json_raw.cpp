/*
 * Finds the span of a member's value in JSON text without decoding that value. Scanner moves one
 * index forward through the text, and rawMember drives it member by member over the outermost
 * object, handing only the keys to parseJson. The result is a view into the caller's text, so it
 * must not outlive that text. A structural failure, even after a match, gives nothing.
 */
#include "core/base/json_raw.h"

#include <string>

#include "core/base/json.h"
#include "core/base/text.h"

namespace qlm {
namespace {

// A scanner over JSON text that only finds where values begin and end.
// The caller has checked nothing; every step reports failure on bad input.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  size_t pos() const { return i_; }
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size();
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  // Skips a string starting at the current '"'; gives its raw text with quotes.
  bool string(std::string_view& out) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t start = i_++;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        // Skips the backslash and the character after it. This can move i_ beyond the end, so end
        // checks must use < or >=, not equality.
        i_ += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      ++i_;
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        return true;
      }
    }
    return false;
  }
  // Skips one value; gives its raw text.
  bool value(std::string_view& out, int depth = 0) {
    // Each nested value recurses once, so this bound limits stack use: depth 512 still passes, 513
    // fails.
    if (depth > 512) return false;
    skipSpace();
    if (i_ >= s_.size()) return false;
    size_t start = i_;
    char c = s_[i_];
    if (c == '"') return string(out);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      if (!take(close)) {
        for (;;) {
          std::string_view ignored;
          if (c == '{') {
            if (!string(ignored) || !take(':')) return false;
          }
          if (!value(ignored, depth + 1)) return false;
          // After a comma another element must follow, so [1,] fails.
          if (take(',')) continue;
          if (take(close)) break;
          return false;
        }
      }
      out = s_.substr(start, i_ - start);
      return true;
    }
    // A number or a literal: everything up to a delimiter.
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++i_;
    }
    // No characters before the delimiter means the value is absent, as in {"a":,}.
    if (i_ == start) return false;
    out = s_.substr(start, i_ - start);
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  Scanner sc(text);
  if (!sc.take('{')) return std::nullopt;
  std::optional<std::string_view> exact, folded;
  std::string lowerKey = asciiLower(key);
  if (!sc.take('}')) {
    for (;;) {
      std::string_view rawKey, val;
      if (!sc.string(rawKey) || !sc.take(':') || !sc.value(val)) return std::nullopt;
      auto decoded = parseJson(rawKey);
      if (!decoded || !decoded.value().is_string()) return std::nullopt;
      std::string k = decoded.value().get<std::string>();
      // The scan goes on after a match so that later duplicates overwrite earlier ones: for key a,
      // {"a":1,"A":2,"a":3} ends with exact 3 and folded 2, and gives 3.
      if (k == key)
        exact = val;
      else if (asciiLower(k) == lowerKey)
        folded = val;
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return std::nullopt;
    }
  }
  // Text after the closing brace, other than white space, voids the result.
  if (!sc.atEnd()) return std::nullopt;
  return exact ? exact : folded;
}

}  // namespace qlm
