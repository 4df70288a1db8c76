// Text helpers: printf-style formatting, UTF-8 checks and cuts, and the
// Go-style renderings that log lines and peer messages use (%q quoting and
// durations such as "1m20s"). Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

// printf into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// strf over a va_list (which it consumes).
std::string vstrf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

bool validUtf8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string fixUtf8(std::string_view s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not end in
// the middle of a UTF-8 character.
std::string cutUtf8(std::string_view s, size_t maxBytes);
// Decodes one character at `i`; an invalid byte gives U+FFFD of width 1.
char32_t decodeUtf8(std::string_view s, size_t& i);
void appendUtf8(std::string& out, char32_t c);

// A double-quoted string with Go's escapes (%q).
std::string goQuote(std::string_view s);
// A duration as Go prints it: "0s", "150ms", "10s", "1m0s", "2h3m4.5s".
std::string goDuration(std::chrono::nanoseconds d);

bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::string trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);

}  // namespace qlm
