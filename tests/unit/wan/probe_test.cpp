// The punching probe: its exact layout, the rule that makes a datagram a
// probe (size exactly 30 + N), and the MAC that ties it to one session's
// key, session ID and sender.
#include "core/wan/probe.h"

#include <gtest/gtest.h>

#include "core/base/crypto.h"

namespace qlm {
namespace {

const SessionID kSid = {1, 2, 3, 4, 5, 6, 7, 8};
const std::string kSender = "ABCDEFGHIJKLMNOP";  // 16 characters, like a device ID

Bytes key(uint8_t fill) { return Bytes(24, fill); }

TEST(Probe, LayoutAndRoundTrip) {
  const Bytes d = makeProbe(kProbeRequest, kSender, key(7), kSid);
  ASSERT_EQ(d.size(), 46u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x1e, 'Q', 'L', 'M'}));
  EXPECT_EQ(d[4], kProbeRequest);
  EXPECT_EQ(Bytes(d.begin() + 5, d.begin() + 13), Bytes(kSid.begin(), kSid.end()));
  EXPECT_EQ(d[13], 16);
  EXPECT_EQ(std::string(d.begin() + 14, d.begin() + 30), kSender);
  // The MAC is the first 16 bytes of HMAC-SHA256 over bytes 0..29.
  const Sha256Digest full = hmacSha256(key(7), std::span<const uint8_t>(d.data(), 30));
  EXPECT_EQ(Bytes(d.begin() + 30, d.end()), Bytes(full.begin(), full.begin() + 16));

  auto p = parseProbe(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, kProbeRequest);
  EXPECT_EQ(p->sid, kSid);
  EXPECT_EQ(p->from, kSender);
  EXPECT_TRUE(checkMAC(key(7), *p));

  // The longest sender ID fits; a longer one is cut to 64 characters.
  EXPECT_EQ(makeProbe(kProbeReply, std::string(64, 'x'), key(7), kSid).size(), 94u);
  auto cut = parseProbe(makeProbe(kProbeReply, std::string(70, 'x'), key(7), kSid));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->from, std::string(64, 'x'));
  // An empty ID makes the shortest probe.
  EXPECT_TRUE(parseProbe(makeProbe(kProbeReply, "", key(7), kSid)));
}

TEST(Probe, OnlyExactLayoutsParse) {
  const Bytes good = makeProbe(kProbeRequest, kSender, key(7), kSid);
  auto with = [&](auto change) {
    Bytes d = good;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    Bytes d;
  };
  Bytes longId(14 + 65 + 16, 0);  // N = 65 with a matching length
  std::copy(good.begin(), good.begin() + 13, longId.begin());
  longId[13] = 65;
  const Case cases[] = {
      {"one byte more", with([](Bytes& d) { d.push_back(0); })},
      {"one byte less", with([](Bytes& d) { d.pop_back(); })},
      {"N one too large", with([](Bytes& d) { d[13] = 17; })},
      {"N one too small", with([](Bytes& d) { d[13] = 15; })},
      {"N above 64", longId},
      {"wrong magic", with([](Bytes& d) { d[0] = 0x1f; })},
      {"wrong letter", with([](Bytes& d) { d[3] = 'm'; })},
      {"29 bytes", Bytes(good.begin(), good.begin() + 29)},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseProbe(c.d)) << c.name;
}

TEST(Probe, MacBindsKeySessionSenderAndKind) {
  const Bytes d = makeProbe(kProbeRequest, kSender, key(7), kSid);
  const Probe p = *parseProbe(d);
  auto changed = [&](auto change) {
    Probe q = p;
    change(q);
    return q;
  };
  SessionID other = kSid;
  other[7] ^= 1;
  struct Case {
    const char* name;
    Bytes key;
    Probe probe;
  };
  const Case cases[] = {
      {"wrong key", key(8), p},
      {"wrong MAC byte", key(7), changed([](Probe& q) { q.mac[15] ^= 0x80; })},
      {"other session ID", key(7), changed([&](Probe& q) { q.sid = other; })},
      {"other sender", key(7), changed([](Probe& q) { q.from = "ABCDEFGHIJKLMNOQ"; })},
      {"other kind", key(7), changed([](Probe& q) { q.kind = kProbeReply; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(checkMAC(c.key, c.probe)) << c.name;
  // A whole probe of another session, checked with this session's key.
  EXPECT_FALSE(checkMAC(key(7), *parseProbe(makeProbe(kProbeRequest, kSender, key(9), other))));
}

TEST(Probe, ConstantTimeEqual) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, c));
  EXPECT_FALSE(constantTimeEqual(a, d));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace qlm
