// STUN messages: the binding request's layout, and reading the mapped
// address from responses built attribute by attribute (XOR-MAPPED first
// whatever the order, MAPPED only as a fallback, the header checks, the
// attribute walk's bounds and paddings).
#include "core/wan/stun.h"

#include <gtest/gtest.h>

#include "tests/unit/wan/fake_stun.h"

namespace qlm {
namespace {

using testing::addressValue;
using testing::ep;
using testing::stunMessage;
using testing::xorMapped;

constexpr uint16_t kMapped = 0x0001;
constexpr uint16_t kXor = 0x0020;

TEST(Stun, RequestIsTwentyBytesWithCookieAndFreshTransactionID) {
  StunRequest a = stunRequest(), b = stunRequest();
  // Type 0x0001, a zero length because no attributes follow, then the cookie, all in network byte
  // order. The 12 bytes of transaction ID after them fill the 20.
  const std::array<uint8_t, 8> head = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.bytes.begin()));
  EXPECT_EQ(stunTxID(a.bytes), a.txid);
  EXPECT_NE(a.txid, b.txid);
  EXPECT_TRUE(isStunDatagram(a.bytes));
}

TEST(Stun, ResponsesGiveTheirMappedAddress) {
  // A fixed ID serves both the builder and the XOR coding, since an IPv6 address is XORed with the
  // transaction ID as well as the cookie.
  const StunTxID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Endpoint x4 = ep("203.0.113.7:40000"), m4 = ep("198.51.100.1:1234"), m4b = ep("198.51.100.2:99");
  const Endpoint x6 = ep("[2001:db8::7]:5000");
  auto plain = [&](const Endpoint& e) { return addressValue(e, false, id); };
  std::vector<uint8_t> family3 = xorMapped(x4, id);
  // The second byte of an address value is its family. IPv4 is 1 and IPv6 is 2, so 3 is one the
  // parser cannot know.
  family3[1] = 3;
  std::vector<uint8_t> shortV6 = xorMapped(x6, id);
  // A full IPv6 value takes 20 bytes, 4 of family and port and 16 of address, so 19 is one short.
  shortV6.resize(19);
  std::vector<uint8_t> mappedV6 = xorMapped(ep("[::ffff:192.0.2.5]:7"), id);

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string want;  // the address, or the error text
  };
  // A third field in an attribute overrides its declared length: 200 is claimed for an 8-byte
  // value. The last arguments of stunMessage are the message type and the declared total length.
  // One IPv4 attribute takes 12 bytes, 4 of header and 8 of value. So a total of 12 ends just
  // after MAPPED and hides the XOR-MAPPED behind it, 3 cannot hold even an attribute header, and
  // 16 claims more than the 12 bytes present, which fails the whole message.
  const Case cases[] = {
      {"XOR-MAPPED alone", stunMessage(id, {{kXor, xorMapped(x4, id)}}), x4.text()},
      {"XOR-MAPPED after MAPPED", stunMessage(id, {{kMapped, plain(m4)}, {kXor, xorMapped(x4, id)}}), x4.text()},
      {"XOR-MAPPED before MAPPED", stunMessage(id, {{kXor, xorMapped(x4, id)}, {kMapped, plain(m4)}}), x4.text()},
      {"the first valid XOR-MAPPED wins",
       stunMessage(id, {{kXor, family3}, {kXor, xorMapped(x6, id)}, {kXor, xorMapped(x4, id)}}), x6.text()},
      {"MAPPED as fallback, the last one wins", stunMessage(id, {{kMapped, plain(m4)}, {kMapped, plain(m4b)}}),
       m4b.text()},
      {"IPv6 XOR-MAPPED", stunMessage(id, {{kXor, xorMapped(x6, id)}}), x6.text()},
      {"IPv4-mapped IPv6 comes back as IPv4", stunMessage(id, {{kXor, mappedV6}}), "192.0.2.5:7"},
      {"unknown attributes with odd lengths are skipped with their padding",
       stunMessage(id, {{0x8022, {'a', 'b', 'c'}}, {0x8028, {1}}, {kXor, xorMapped(x4, id)}}), x4.text()},
      {"an unknown family is ignored", stunMessage(id, {{kXor, family3}, {kMapped, plain(m4)}}), m4.text()},
      {"an IPv6 value too short is ignored", stunMessage(id, {{kXor, shortV6}}), "no mapped address"},
      {"no attributes", stunMessage(id, {}), "no mapped address"},
      {"an attribute running past the length stops the walk",
       stunMessage(id, {{kMapped, plain(m4)}, {kXor, xorMapped(x4, id), 200}}), m4.text()},
      {"a declared length shorter than the attributes hides them",
       stunMessage(id, {{kMapped, plain(m4)}, {kXor, xorMapped(x4, id)}}, 0x0101, 12), m4.text()},
      {"fewer than 4 bytes of declared length left end the walk",
       stunMessage(id, {{kXor, xorMapped(x4, id)}}, 0x0101, 3), "no mapped address"},
      {"declared length past the datagram", stunMessage(id, {{kXor, xorMapped(x4, id)}}, 0x0101, 16),
       "short stun message"},
      {"binding request", stunMessage(id, {{kXor, xorMapped(x4, id)}}, 0x0001), "not a binding success"},
      {"binding error response", stunMessage(id, {{kXor, xorMapped(x4, id)}}, 0x0111), "not a binding success"},
  };
  for (const Case& c : cases) {
    auto got = parseSTUNResponse(c.msg);
    // Address and error text are compared as one string, so a case that should fail but parses
    // shows up as a mismatch too.
    EXPECT_EQ(got ? got->text() : got.error().message(), c.want) << c.name;
  }

  std::vector<uint8_t> badCookie = stunMessage(id, {{kXor, xorMapped(x4, id)}});
  // The cookie sits in bytes 4 to 7, so this spoils only its last byte.
  badCookie[7] = 0;
  std::vector<uint8_t> header19 = stunMessage(id, {});
  // One byte less than the 20-byte header, with no attributes to make up for it.
  header19.pop_back();
  std::vector<uint8_t> highFirstByte = stunMessage(id, {{kXor, xorMapped(x4, id)}});
  // The top two bits of a STUN message are zero, which sets it apart from other traffic on the
  // same port. The rest of this message stays valid.
  highFirstByte[0] |= 0x40;
  for (const auto& m : {badCookie, header19, highFirstByte}) {
    auto got = parseSTUNResponse(m);
    ASSERT_FALSE(got.ok());
    // All three give this one error, even the cut header, while a declared length past the
    // datagram has its own text in the table above.
    EXPECT_TRUE(got.error().is(kErrNotBindingSuccess)) << got.error().message();
  }
}

}  // namespace
}  // namespace qlm
