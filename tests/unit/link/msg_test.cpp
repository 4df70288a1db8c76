/*
 * Pins how a Msg becomes JSON text and how that text travels as a frame: four length bytes,
 * highest first, then the body. The codec tests call encodeMsg and decodeMsg on strings alone. The
 * stream tests join two ends with streamPair, write on one and read on the other, so a reader that
 * takes too much, too little or waits for the wrong thing shows up. The last tests measure heap
 * growth during decoding, to prove that text is refused or skipped before a large tree exists.
 */
#include "core/link/msg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/base/codec.h"
#include "core/base/json.h"
#include "tests/support/repeated.h"
#include "tests/unit/link/alloc_meter.h"

// Stands at global scope, outside the namespaces. The tests that measure memory ask
// allocMeterWorks first and skip themselves when the meter is not active.
QLM_DEFINE_ALLOC_METER

namespace qlm {
namespace {

// Builds a length prefix with no body, so a test can announce more bytes than it sends. The
// highest byte goes first: 300 is 0x12C and becomes 00 00 01 2C.
std::string header(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

using testing::repeated;

// Prefixes a body with its true length. The 12 characters of {"t":"open"} give a frame of 16
// bytes, which the end-of-stream test below cuts short.
std::string frame(std::string_view body) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + std::string(body);
}

TEST(Msg, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  Msg m;
  m.T = "file";
  m.Size = 12;
  // Lies far above 2^53, so the number has to be written as a 64-bit integer with its full digits,
  // not in exponent form.
  m.MTime = 1700000000000000000;
  m.Origin = "abcdefghijklmnop";
  EXPECT_EQ(encodeMsg(m), R"({"t":"file","size":12,"mtime":1700000000000000000,"origin":"abcdefghijklmnop"})");
  EXPECT_EQ(encodeMsg(openMsg("ping")), R"({"t":"open","kind":"ping"})");
  Msg st;
  st.T = "state";
  // The folder's third value and the reach list are empty, and neither key appears in the expected
  // text. The omission rule therefore holds inside the nested state as well as at the top level.
  st.Announced = PeerState{"Office", {{"f1", "Docs", "", 7}}, {}, true};
  EXPECT_EQ(encodeMsg(st),
            R"({"t":"state","state":{"name":"Office","folders":[{"id":"f1","label":"Docs","gen":7}],"relay":true}})");
}

TEST(Msg, RoundTripsEveryField) {
  Msg m;
  m.T = "x";
  m.F = "folder";
  m.P = "a/\"files\":null/b";  // the text of the index placeholder inside a value
  // Negative numbers must survive as well; the folder further down carries -3 for the same reason.
  m.Size = -1;
  m.MTime = 5;
  m.Origin = "o";
  m.Files = std::make_shared<nlohmann::json>(nlohmann::json{{"a.txt", {{"s", 3}, {"m", 9}}}, {"dir", {{"dir", true}}}});
  m.Err = "e";
  m.Kind = "k";
  m.To = "t";
  m.From = "f";
  m.Announced = PeerState{"n", {{"id", "L", "rel/x", -3}}, {"aa", "bb"}, false};
  auto back = decodeMsg(encodeMsg(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->T, "x");
  EXPECT_EQ(back->F, "folder");
  EXPECT_EQ(back->P, m.P);
  EXPECT_EQ(back->Size, -1);
  EXPECT_EQ(back->MTime, 5);
  EXPECT_EQ(back->Origin, "o");
  ASSERT_TRUE(back->Files);
  // Files is a shared pointer, so both sides are dereferenced: comparing the pointers would
  // compare addresses, which differ after decoding.
  EXPECT_EQ(*back->Files, *m.Files);
  EXPECT_EQ(back->Err, "e");
  EXPECT_EQ(back->Kind, "k");
  EXPECT_EQ(back->To, "t");
  EXPECT_EQ(back->From, "f");
  ASSERT_TRUE(back->Announced);
  EXPECT_EQ(*back->Announced, *m.Announced);
}

TEST(Msg, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto m = decodeMsg(R"({"t":"pong","extra":[1,2],"state":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "pong");
  // An explicit null for state reads like an absent key, whereas an object with a wrongly typed
  // folders member below fails the whole message.
  EXPECT_FALSE(m->Announced);
  EXPECT_FALSE(decodeMsg(R"({"t":5})"));
  EXPECT_FALSE(decodeMsg(R"({"t":"state","state":{"folders":{}}})"));
  EXPECT_FALSE(decodeMsg(R"([1])"));
  EXPECT_FALSE(decodeMsg("not json"));
}

TEST(Msg, ReadsExactlyOneMessageAndLeavesTheRest) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  // These are references into the result held by pair, so pair has to outlive every use of a and
  // b.
  auto& [a, b] = pair.value();
  ASSERT_TRUE(writeMsg(*a, openMsg("sync")));
  std::string raw = "raw bytes after the message";
  ASSERT_TRUE(a->write(asBytes(raw)));
  auto m = readMsg(*b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Kind, "sync");
  std::string got(raw.size(), '\0');
  // Side a is still open here. If readMsg had buffered past its own message, these bytes would be
  // gone and this read would wait for more.
  ASSERT_TRUE(readFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, raw);
}

TEST(Msg, RefusesOversizedLengthBeforeReadingTheBody) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = pair.value();
  const uint8_t hdr[4] = {0x04, 0x00, 0x00, 0x01};  // 64 MiB + 1
  ASSERT_TRUE(a->write(hdr));
  // No body follows and the writing end stays open, so a reader that went on to the body before
  // checking the length would block here.
  auto m = readMsg(*b);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "message too large");
  EXPECT_TRUE(m.error().is(kErrMsgTooLarge));
}

TEST(Msg, EndOfStreamIsCleanOnlyBetweenMessages) {
  {
    auto pair = streamPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = pair.value();
    ASSERT_TRUE(a->closeWrite());
    auto m = readMsg(*b);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(kErrEOF));
  }
  {
    auto pair = streamPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = pair.value();
    // Eight bytes are the whole length prefix plus 4 of the 12 body bytes, so the stream ends
    // inside a message. That must be told apart from the orderly end above, where no byte had
    // arrived.
    std::string cut = frame(R"({"t":"open"})").substr(0, 8);
    ASSERT_TRUE(a->write(asBytes(cut)));
    ASSERT_TRUE(a->closeWrite());
    auto m = readMsg(*b);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(kErrUnexpectedEOF));
  }
}

TEST(Msg, WriterRefusesMessagesOverTheLimit) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = pair.value();
  Msg m;
  m.T = "err";
  // The text alone fills the limit, so the keys and quotes around it push the encoded message
  // over.
  m.Err = std::string(kMaxMsgSize, 'x');
  Status st = writeMsg(*a, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message too large");
  // Nothing reached the stream: the next message is the first one read.
  ASSERT_TRUE(writeMsg(*a, openMsg("ping")));
  auto got = readMsg(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "ping");
}

TEST(Msg, ABodyIsReadAsItArrivesNotAsAnnounced) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = pair.value();
  // 64 MiB announced, 100 KiB sent, then the end of the stream.
  std::thread writer([&a] {
    // Sending runs on its own thread because 100 KiB may exceed what the socket buffers hold, and
    // the write would then wait for the reader.
    std::string sent = header(kMaxMsgSize) + std::string(100 << 10, 'x');
    EXPECT_TRUE(a->write(asBytes(sent)));
    EXPECT_TRUE(a->closeWrite());
  });
  std::string body;
  Status st = readFrameInto(*b, body, kMaxMsgSize);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrUnexpectedEOF)) << st.error().message();
  EXPECT_EQ(body.size(), size_t{100 << 10});
  // The size shows that the partial body is kept on failure; the capacity shows that the announced
  // 64 MiB was not reserved in advance.
  EXPECT_LT(body.capacity(), size_t{1 << 20});
}

TEST(Msg, EachKindTakesALengthUpToItsLimitAndRefusesOneBeyondBeforeTheBody) {
  struct Case {
    const char* kind;
    MsgLimits lim;
  };
  for (const Case& c : {Case{"open", kOpenMsgLimits}, Case{"control", kCtlMsgLimits}}) {
    SCOPED_TRACE(c.kind);
    auto pair = streamPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = pair.value();
    // Turns a reader that waits for a body that never comes into a failed read after 20 seconds
    // instead of a hang.
    b->setReadDeadline(Clock::now() + std::chrono::seconds(20));
    // Exactly at the limit: read whole.
    const std::string head = R"({"t":"err","err":")";
    // The head is 18 bytes and the closing quote and brace are 2, so maxBytes - 20 letters bring
    // the text to exactly maxBytes.
    std::string text = head + std::string(c.lim.maxBytes - head.size() - 2, 'e') + "\"}";
    ASSERT_EQ(text.size(), c.lim.maxBytes);
    std::thread writer([&] { EXPECT_TRUE(a->write(asBytes(header(c.lim.maxBytes) + text))); });
    auto m = readMsg(*b, c.lim);
    writer.join();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Err.size(), c.lim.maxBytes - head.size() - 2);
    // One byte more: refused on the length alone (no body follows, so a
    // reader waiting for it would time out instead).
    ASSERT_TRUE(a->write(asBytes(header(c.lim.maxBytes + 1))));
    auto big = readMsg(*b, c.lim);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().is(kErrMsgTooLarge)) << big.error().message();
  }
}

TEST(Msg, AStateAtTheAcceptanceLimitsFitsTheControlLimits) {
  // Every byte of the name, labels and paths a control character, which
  // the encoder escapes as \u00XX: the largest text such a state can take.
  PeerState st;
  st.Name = std::string(kMaxPeerName, '\x01');
  for (size_t i = 0; i < kMaxPeerFolders; ++i) {
    std::string id = std::to_string(i);
    // Pads the number to 64 bytes. The ids stay distinct because f is not a decimal digit: 7 and
    // 77 differ in their second character.
    id += std::string(64 - id.size(), 'f');
    // INT64_MIN has the longest decimal form of a 64-bit integer, 20 characters with its sign.
    st.Folders.push_back({id, std::string(kMaxFolderLabel, '\x01'), std::string(kMaxFolderRel, '\x02'), INT64_MIN});
  }
  for (size_t i = 0; i < kMaxPeerReach; ++i) st.Reach.push_back(std::string(64, 'r'));
  st.Relay = true;
  Msg m;
  m.T = "state";
  m.Announced = st;
  const std::string text = encodeMsg(m);
  EXPECT_LE(text.size(), kCtlMsgLimits.maxBytes);
  // Decoding under the same limits checks nesting and value counts too, which the length
  // comparison above cannot show.
  auto back = decodeMsg(text, kCtlMsgLimits);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->Announced);
  EXPECT_EQ(*back->Announced, st);
}

TEST(Msg, NestingAndValueCountsAreRefusedBeforeATreeIsBuilt) {
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  struct Case {
    const char* name;
    std::string text;
    MsgLimits lim;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"opening message of empty objects", R"({"t":"open","kind":"sync","x":[)" + repeated("{}", 1300) + "]}",
       kOpenMsgLimits, &kErrJsonTooMany},
      {"deep opening message", R"({"t":"open","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       kOpenMsgLimits, &kErrJsonTooDeep},
      {"state of empty objects", R"({"t":"state","state":[)" + repeated("{}", 1'300'000) + "]}", kCtlMsgLimits,
       &kErrJsonTooMany},
      {"deep state", R"({"t":"state","state":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       kCtlMsgLimits, &kErrJsonTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts were built before this point, so the difference measured below is what decoding
    // itself adds.
    const int64_t before = testing::resetAllocPeak();
    auto m = decodeMsg(c.text, c.lim);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(*c.want)) << m.error().message();
    // The state of empty objects is about 3.9 MB of text, so a bound of 64 KiB leaves no room for
    // a tree or even a copy of it.
    EXPECT_LT(testing::allocPeak() - before, 64 << 10);
  }
}

TEST(Msg, OnlyTheMessagesOwnKeysBecomeATree) {
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  // Within the control limits, 15,000 empty objects under an unknown key
  // would be a tree over 20 times the text (1 MB for 45 KB); they are
  // skipped while parsing, which costs the parser about twice the text.
  const std::string junk = "[" + repeated("{}", 15000) + "]";
  // The kind key comes after the junk, so reading it proves that the parser finds its place again
  // behind the skipped value.
  const std::string unknown = R"({"t":"pong","junk":)" + junk + R"(,"kind":"k"})";
  const std::string wrongType = R"({"t":"file","size":)" + junk + "}";
  int64_t before = testing::resetAllocPeak();
  auto m = decodeMsg(unknown, kCtlMsgLimits);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->T, "pong");
  EXPECT_EQ(m->Kind, "k");
  // The junk is 45,001 bytes, which allows about 180 KB: enough for the parser's own cost, far
  // below the 1 MB a tree would take.
  EXPECT_LT(testing::allocPeak() - before, 4 * static_cast<int64_t>(junk.size()));
  // Under a field that must be a number it is refused by its type alone.
  before = testing::resetAllocPeak();
  auto bad = decodeMsg(wrongType, kCtlMsgLimits);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot unmarshal array into field \"size\""), std::string::npos)
      << bad.error().message();
  EXPECT_LT(testing::allocPeak() - before, 4 * static_cast<int64_t>(junk.size()));
  // The index reply's index is left for its own decoder.
  auto noFiles = decodeMsg(R"({"t":"index","files":{"a":{"s":1}}})", MsgLimits{1 << 20, 8, 1000, false});
  // The last member of these limits is false, which makes the decoder succeed and leave Files
  // unset although the key is there.
  ASSERT_TRUE(noFiles);
  EXPECT_FALSE(noFiles->Files);
}

}  // namespace
}  // namespace qlm
