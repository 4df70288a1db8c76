// The signals of a punching session: their JSON form, the limits a peer's
// signal must keep (size, shape, 64 candidates, the session ID, the probe
// key), the candidates that are never acted on, and where probes and TCP
// dials go.
#include "core/wan/punch_signal.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/text.h"

namespace qlm {
namespace {

// Checks the signal codec and the rules around it on plain values, without sockets or threads.
// Signals pass through encodeSigMsg and decodeSigMsg as JSON text, and the decoder also gets texts
// it must refuse. Candidates are judged twice, alone by usableCand and again inside a decoded
// signal, and both must keep the same ones. The last test follows candidates to where they lead:
// endpoints for UDP probes, address texts for TCP dials.
std::string withCands(size_t n) {
  std::string c;
  for (size_t i = 0; i < n; ++i) {
    if (i) c += ",";
    c += strf(R"({"a":"198.51.100.%zu:4%04zu","t":"srflx"})", i % 250 + 1, i);
  }
  return R"({"t":"answer","sid":"0123456789abcdef","c":[)" + c + "]}";
}

TEST(PunchSignal, EncodesInKeyOrderAndDecodesBack) {
  SigMsg m;
  m.t = "offer";
  m.sid = "0123456789abcdef";
  // Bytes of 0xfb encode to "-_v7" repeated, which uses both characters that set base64url apart
  // from plain base64. 24 bytes make 24 / 3 * 4 = 32 characters, without padding.
  m.key = base64UrlEncode(Bytes(24, 0xfb));
  m.c = {{"10.0.0.2:47782", "host"}, {"[2001:db8::2]:47782", "v6"}};
  NatInfo n;
  n.kind = NatClass::easy;
  n.public4 = "198.51.100.7";
  n.ports = {47782, 47782};
  m.nat = n;
  EXPECT_EQ(encodeSigMsg(m), R"({"t":"offer","sid":"0123456789abcdef","key":")" + m.key +
                                 R"(","c":[{"a":"10.0.0.2:47782","t":"host"},{"a":"[2001:db8::2]:47782","t":"v6"}],)"
                                 R"("nat":{"kind":"easy","public4":"198.51.100.7","ports":[47782,47782]}})");
  EXPECT_EQ(m.key.size(), 32u);
  auto back = decodeSigMsg(encodeSigMsg(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // Fields that are not set are left out of the text, not written as empty values.
  SigMsg go{.t = "go", .sid = "0123456789abcdef"};
  EXPECT_EQ(encodeSigMsg(go), R"({"t":"go","sid":"0123456789abcdef"})");
}

TEST(PunchSignal, DecodingLimits) {
  EXPECT_EQ(decodeSigMsg(withCands(64))->c.size(), 64u);
  struct Case {
    const char* name;
    std::string data;
    const ErrorKind* kind;  // null: any error
  };
  // The 65 candidates take far less than 16 KiB, so it is their count that fails. The filler alone
  // is 16384 characters, which the rest of the text pushes over the limit. The depth case nests
  // five lists inside the object.
  const Case cases[] = {
      {"65 candidates", withCands(65), &kErrTooManyCands},
      {"sid of 15 characters", R"({"t":"go","sid":"0123456789abcde"})", &kErrBadSID},
      {"no sid", R"({"t":"go"})", &kErrBadSID},
      {"larger than 16 KiB", R"({"t":"go","sid":"0123456789abcdef","x":")" + std::string(16 * 1024, 'a') + "\"}",
       &kErrSignalTooLarge},
      {"nested too deeply", R"({"t":"go","sid":"0123456789abcdef","x":[[[[[1]]]]]})", &kErrJsonTooDeep},
      {"not JSON", "{\"t\":", nullptr},
      {"not an object", R"(["go"])", nullptr},
      {"\"c\" not a list", R"({"t":"go","sid":"0123456789abcdef","c":{}})", nullptr},
      {"candidate address not a text", R"({"t":"go","sid":"0123456789abcdef","c":[{"a":1,"t":"host"}]})", nullptr},
      {"bad NAT description", R"({"t":"go","sid":"0123456789abcdef","nat":{"ports":[70000]}})", nullptr},
  };
  for (const Case& c : cases) {
    auto r = decodeSigMsg(c.data);
    ASSERT_FALSE(r) << c.name;
    if (c.kind) EXPECT_TRUE(r.error().is(*c.kind)) << c.name << ": " << r.error().message();
  }
}

TEST(PunchSignal, CandidatesNeverActedOnAreLeftOut) {
  struct Case {
    Cand c;
    bool kept;
  };
  const Case cases[] = {
      {{"198.51.100.1:47782", "srflx"}, true},     {{"[2001:db8::1]:47782", "v6"}, true},
      {{"10.0.0.1:47782", "host"}, true},          {{"198.51.100.1:40004", "pred"}, true},
      {{"198.51.100.1:47782", "map"}, true},       {{"10.0.0.1:1024", "tcp"}, true},
      {{"198.51.100.1:47781", "tcpmap"}, true},    {{"198.51.100.1:0", "srflx"}, false},
      {{"127.0.0.1:47782", "host"}, false},        {{"[::1]:47782", "v6"}, false},
      {{"[::ffff:127.0.0.1]:47782", "v6"}, false}, {{"224.0.0.1:47782", "host"}, false},
      {{"[ff02::1]:47782", "v6"}, false},          {{"255.255.255.255:47782", "host"}, false},
      {{"0.0.0.0:47782", "host"}, false},          {{"[::]:47782", "v6"}, false},
      {{"10.0.0.1:1023", "tcp"}, false},           {{"198.51.100.1:443", "tcpmap"}, false},
      {{"example.com:47782", "srflx"}, false},     {{"198.51.100.1", "srflx"}, false},
      {{"198.51.100.1:47782", "relay"}, false},
  };
  std::string list;
  size_t kept = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(usableCand(c.c), c.kept) << c.c.addr << " " << c.c.type;
    list += strf(R"(%s{"a":"%s","t":"%s"})", list.empty() ? "" : ",", c.c.addr.c_str(), c.c.type.c_str());
    kept += c.kept;
  }
  // An unusable candidate is dropped and the rest of the signal stands, whereas an address that is
  // not a text fails the whole signal. Of the 21 listed here, 7 remain.
  auto m = decodeSigMsg(R"({"t":"answer","sid":"0123456789abcdef","c":[)" + list + "]}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->c.size(), kept);
}

TEST(PunchSignal, SessionIDAndKey) {
  auto sid = parseSID("0123456789abcdef");
  ASSERT_TRUE(sid);
  EXPECT_EQ(sidText(*sid), "0123456789abcdef");
  EXPECT_FALSE(parseSID("0123456789abcdeg"));
  EXPECT_FALSE(parseSID("0123456789abcde"));
  const SessionID r = randSID();
  EXPECT_EQ(parseSID(sidText(r)), r);

  auto offer = [](Bytes key) { return SigMsg{.t = "offer", .sid = "0123456789abcdef", .key = base64UrlEncode(key)}; };
  EXPECT_EQ(offerKey(offer(Bytes(24, 1))), Bytes(24, 1));
  // 16 bytes are still accepted as a key; 15 are not.
  EXPECT_EQ(offerKey(offer(Bytes(16, 1))), Bytes(16, 1));
  EXPECT_FALSE(offerKey(offer(Bytes(15, 1))));
  EXPECT_FALSE(offerKey(SigMsg{.t = "offer", .key = "AAAA=AAA"}));
  EXPECT_FALSE(offerKey(SigMsg{.t = "offer"}));
  EXPECT_EQ(randProbeKey().size(), 24u);
  EXPECT_NE(randProbeKey(), randProbeKey());
}

TEST(PunchSignal, Targets) {
  const std::vector<Cand> cands = {
      {"[2001:db8::2]:47782", "v6"},
      {"10.0.0.2:47782", "host"},
      {"10.0.0.2:47781", "tcp"},
      {"198.51.100.2:47782", "srflx"},
      {"[::ffff:198.51.100.2]:47782", "map"},
      {"198.51.100.2:40010", "pred"},
      {"198.51.100.2:47781", "tcpmap"},
      {"198.51.100.2:47783", "relay"},
  };
  auto ep = [](const char* s) { return *parseEndpoint(s); };
  EXPECT_EQ(udpTargets(cands, nullptr), (std::vector<Endpoint>{ep("[2001:db8::2]:47782"), ep("10.0.0.2:47782"),
                                                               ep("198.51.100.2:47782"), ep("198.51.100.2:40010")}));
  auto synth = [](const IpAddr& ip) -> std::optional<IpAddr> {
    auto v6 = parseIP("64:ff9b::");
    std::copy(ip.b.begin(), ip.b.begin() + 4, v6->b.begin() + 12);
    return v6;
  };
  // The translated address follows the plain one and has the same port.
  EXPECT_EQ(udpTargets({cands[3]}, synth),
            (std::vector<Endpoint>{ep("198.51.100.2:47782"), ep("[64:ff9b::c633:6402]:47782")}));
  EXPECT_EQ(tcpTargets(cands), (std::vector<std::string>{"10.0.0.2:47781", "198.51.100.2:47781"}));
}

}  // namespace
}  // namespace qlm
