#include "core/link/msg.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/codec.h"

namespace qlm {
namespace {

// Both ends of a socket pair with 256 KiB buffers, as sessions use them.
struct Pipe {
  Pipe() : p(streamPair().value()), r(*p.second, 256 << 10), w(*p.first, 256 << 10) {}
  std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> p;
  BufferedReader r;
  BufferedWriter w;
};

TEST(Msg, EmptyFieldsAreLeftOutAndEverythingRoundTrips) {
  Msg m;
  m.T = "file";
  EXPECT_EQ(encodeMsg(m), R"({"t":"file"})");
  m.Size = 5;
  m.MTime = 1700000000123456789;
  m.Origin = "mzuhvlpymk6xo3ep";
  m.Files = Json::object({{"a/b", {{"s", 5}}}});
  m.State = Json::object({{"name", "desk"}});
  m.Err = "e";
  m.Kind = "sync";
  Msg back = decodeMsg(encodeMsg(m)).value();
  EXPECT_EQ(back.T, "file");
  EXPECT_EQ(back.MTime, 1700000000123456789);  // 64-bit exact
  EXPECT_EQ(back.Files["a/b"]["s"], 5);
  EXPECT_EQ(back.State["name"], "desk");
  EXPECT_EQ(back.Kind, "sync");
  EXPECT_TRUE(decodeMsg(R"({"t":"index","zz":1})").ok());  // unknown keys ignored
  EXPECT_FALSE(decodeMsg(R"({"t":5})").ok());
}

TEST(Msg, FramesOverAStream) {
  Pipe p;
  Msg a;
  a.T = "get";
  a.F = "f1";
  a.P = "x/y";
  ASSERT_TRUE(writeMsg(p.w, a).ok());
  ASSERT_TRUE(writeMsg(p.w, Msg{.T = "bye"}).ok());
  EXPECT_EQ(readMsg(p.r).value().P, "x/y");
  EXPECT_EQ(readMsg(p.r).value().T, "bye");
  p.p.first->close();
  EXPECT_TRUE(readMsg(p.r).error().is(kErrEOF));
}

TEST(Msg, SixtyFourMiBIsTheLimitAndTheBodyIsNotRead) {
  Pipe p;
  // Exactly 64 MiB of JSON is read.
  std::string pad(kMaxMsg - std::string(R"({"t":"x","err":""})").size(), 'a');
  std::string body = R"({"t":"x","err":")" + pad + R"("})";
  ASSERT_EQ(body.size(), kMaxMsg);
  std::thread writer([&] {
    uint8_t hdr[4] = {0x04, 0x00, 0x00, 0x00};
    ASSERT_TRUE(p.p.first->write(hdr).ok());
    ASSERT_TRUE(p.p.first->write(asBytes(body)).ok());
    // One byte more is refused from the length alone.
    uint8_t big[4] = {0x04, 0x00, 0x00, 0x01};
    ASSERT_TRUE(p.p.first->write(big).ok());
    ASSERT_TRUE(p.p.first->write(asBytes("{\"t\":\"next\"}")).ok());
  });
  auto m = readMsg(p.r);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Err.size(), pad.size());
  auto tooBig = readMsg(p.r);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "message too large");
  writer.join();
  uint8_t next[12];
  ASSERT_TRUE(p.r.readFull(next).ok());  // the body after the refused header is unread
  EXPECT_EQ(toString(next), "{\"t\":\"next\"}");
  // A writer refuses a message over the limit instead of sending it.
  Msg huge;
  huge.T = "x";
  huge.Err = std::string(kMaxMsg, 'b');
  EXPECT_EQ(writeMsg(p.w, huge).error().message(), "message too large");
}

TEST(Msg, ShortBodyIsAnError) {
  Pipe p;
  uint8_t hdr[4] = {0, 0, 0, 10};
  ASSERT_TRUE(p.p.first->write(hdr).ok());
  ASSERT_TRUE(p.p.first->write(asBytes("{\"t\"")).ok());
  p.p.first->close();
  EXPECT_TRUE(readMsg(p.r).error().is(kErrUnexpectedEOF));
}

}  // namespace
}  // namespace qlm
