/*
 * Checks the text encodings against fixed vectors, and the decoders against input they must refuse
 * rather than repair.
 */
#include "core/base/codec.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

// Inputs of zero to six bytes cover each length of the last 5-byte group, and one byte past a full
// group.
TEST(Codec, Base32MatchesRfc4648WithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) EXPECT_EQ(base32Encode(asBytes(c.in)), c.out) << c.in;
}

TEST(Codec, Base64RoundTripsAndSkipsLineBreaksOnly) {
  EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(asBytes("fooba")), "Zm9vYmE=");
  EXPECT_EQ(toString(base64Decode("Zm9v\r\nYmE=\n").value()), "fooba");
  // In order: padding missing, a space, too much padding, padding inside a group, leftover bits
  // not zero (F is 000101, and its last two bits belong to no byte), and a character of the URL
  // alphabet.
  const char* bad[] = {"Zm9vYmE", "Zm9v YmE=", "Zm9vYmE==", "Zm=vYmE=", "Zm9vYmF=", "Zm9-YmE="};
  for (const char* b : bad) EXPECT_FALSE(base64Decode(b).ok()) << b;
}

TEST(Codec, Base64UrlHasNoPaddingAndRefusesTheStandardAlphabet) {
  // These 24 bits split into the values 62, 63, 62, 63, the two where the alphabets differ.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64UrlEncode(b), "-_-_");
  EXPECT_EQ(base64UrlEncode(asBytes("fo")), "Zm8");
  EXPECT_EQ(base64UrlDecode("-_-_").value(), b);
  EXPECT_FALSE(base64UrlDecode("Zm8=").ok());
  EXPECT_FALSE(base64UrlDecode("+/+/").ok());
  EXPECT_FALSE(base64UrlDecode("Zm9").ok());  // non-zero trailing bits
}

TEST(Codec, HexRoundTrips) {
  Bytes b = {0x00, 0xab, 0x7f};
  EXPECT_EQ(hexEncode(b), "00ab7f");
  EXPECT_EQ(hexDecode("00AB7f").value(), b);
  // An odd number of digits, then characters that are not hex digits.
  EXPECT_FALSE(hexDecode("abc").ok());
  EXPECT_FALSE(hexDecode("zz").ok());
}

}  // namespace
}  // namespace qlm
