#include "core/link/msg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/codec.h"

namespace qlm {
namespace {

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
  m.MTime = 1700000000000000000;
  m.Origin = "abcdefghijklmnop";
  EXPECT_EQ(encodeMsg(m),
            R"({"t":"file","size":12,"mtime":1700000000000000000,"origin":"abcdefghijklmnop"})");
  EXPECT_EQ(encodeMsg(openMsg("ping")), R"({"t":"open","kind":"ping"})");
  Msg st;
  st.T = "state";
  st.State = PeerState{"Office", {{"f1", "Docs", "", 7}}, {}, true};
  EXPECT_EQ(encodeMsg(st),
            R"({"t":"state","state":{"name":"Office","folders":[{"id":"f1","label":"Docs","gen":7}],"relay":true}})");
}

TEST(Msg, RoundTripsEveryField) {
  Msg m;
  m.T = "x";
  m.F = "folder";
  m.P = "a/\"files\":null/b";  // the text of the index placeholder inside a value
  m.Size = -1;
  m.MTime = 5;
  m.Origin = "o";
  m.Files = std::make_shared<nlohmann::json>(
      nlohmann::json{{"a.txt", {{"s", 3}, {"m", 9}}}, {"dir", {{"dir", true}}}});
  m.Err = "e";
  m.Kind = "k";
  m.To = "t";
  m.From = "f";
  m.State = PeerState{"n", {{"id", "L", "rel/x", -3}}, {"aa", "bb"}, false};
  auto back = decodeMsg(encodeMsg(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->T, "x");
  EXPECT_EQ(back->F, "folder");
  EXPECT_EQ(back->P, m.P);
  EXPECT_EQ(back->Size, -1);
  EXPECT_EQ(back->MTime, 5);
  EXPECT_EQ(back->Origin, "o");
  ASSERT_TRUE(back->Files);
  EXPECT_EQ(*back->Files, *m.Files);
  EXPECT_EQ(back->Err, "e");
  EXPECT_EQ(back->Kind, "k");
  EXPECT_EQ(back->To, "t");
  EXPECT_EQ(back->From, "f");
  ASSERT_TRUE(back->State);
  EXPECT_EQ(*back->State, *m.State);
}

TEST(Msg, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto m = decodeMsg(R"({"t":"pong","extra":[1,2],"state":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "pong");
  EXPECT_FALSE(m->State);
  EXPECT_FALSE(decodeMsg(R"({"t":5})"));
  EXPECT_FALSE(decodeMsg(R"({"t":"state","state":{"folders":{}}})"));
  EXPECT_FALSE(decodeMsg(R"([1])"));
  EXPECT_FALSE(decodeMsg("not json"));
}

TEST(Msg, ReadsExactlyOneMessageAndLeavesTheRest) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = pair.value();
  ASSERT_TRUE(writeMsg(*a, openMsg("sync")));
  std::string raw = "raw bytes after the message";
  ASSERT_TRUE(a->write(asBytes(raw)));
  auto m = readMsg(*b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Kind, "sync");
  std::string got(raw.size(), '\0');
  ASSERT_TRUE(readFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, raw);
}

TEST(Msg, RefusesOversizedLengthBeforeReadingTheBody) {
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = pair.value();
  const uint8_t hdr[4] = {0x04, 0x00, 0x00, 0x01};  // 64 MiB + 1
  ASSERT_TRUE(a->write(hdr));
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

}  // namespace
}  // namespace qlm
