/*
 * Pins the exact output of the text helpers: Go-style quoting and durations, and cutting, checking
 * and repairing UTF-8.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(Text, GoQuoteEscapes) {
  EXPECT_EQ(goQuote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // The explicit length keeps the NUL inside the string; the bare literal would end at x.
  EXPECT_EQ(goQuote(std::string("x\0y", 3)), "\"x\\x00y\"");
  EXPECT_EQ(goQuote("\xff"), "\"\\xff\"");
  EXPECT_EQ(goQuote("Grüße"), "\"Grüße\"");
}

TEST(Text, GoDurations) {
  using namespace std::chrono;
  EXPECT_EQ(goDuration(0s), "0s");
  EXPECT_EQ(goDuration(10s), "10s");
  EXPECT_EQ(goDuration(60s), "1m0s");
  EXPECT_EQ(goDuration(80s), "1m20s");
  EXPECT_EQ(goDuration(160s), "2m40s");
  EXPECT_EQ(goDuration(150ms), "150ms");
  EXPECT_EQ(goDuration(1500ms), "1.5s");
  EXPECT_EQ(goDuration(hours(2) + 3min + 4s), "2h3m4s");
}

TEST(Text, Utf8CutsAtCharacterBoundaries) {
  std::string s = "ab\xc3\xa9";  // "abé": é is two bytes
  EXPECT_EQ(cutUtf8(s, 3), "ab");
  EXPECT_EQ(cutUtf8(s, 4), s);
  // Two three-byte characters: a limit of 5 falls inside the second, so only the first 3 bytes
  // remain.
  EXPECT_EQ(cutUtf8("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
  EXPECT_TRUE(validUtf8(s));
  EXPECT_FALSE(validUtf8("a\xc3"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // a surrogate
  // The invalid byte becomes U+FFFD, so the text grows from 3 bytes to 5.
  EXPECT_EQ(fixUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace qlm
