/*
 * Checks the two joined ends that streamPair gives: bytes, end of stream, deadlines and closing,
 * each told apart by its error kind.
 */
#include "core/base/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/codec.h"

namespace qlm {
namespace {

TEST(Stream, PairCarriesBytesAndEndOfStream) {
  auto p = streamPair().value();
  ASSERT_TRUE(p.first->write(asBytes("hello")).ok());
  ASSERT_TRUE(p.first->closeWrite().ok());
  uint8_t buf[5];
  ASSERT_TRUE(readFull(*p.second, buf).ok());
  EXPECT_EQ(toString(buf), "hello");
  // The end shows only after the bytes sent before it have been read.
  EXPECT_TRUE(p.second->read(buf).error().is(kErrEOF));
}

TEST(Stream, ReadFullTellsEndFromCut) {
  auto p = streamPair().value();
  ASSERT_TRUE(p.first->write(asBytes("ab")).ok());
  p.first->close();
  uint8_t buf[4];
  // Two of four bytes arrived, so this is a cut, not a clean end.
  EXPECT_TRUE(readFull(*p.second, buf).error().is(kErrUnexpectedEOF));
}

TEST(Stream, DeadlinesAndCloseEndBlockedCalls) {
  auto p = streamPair().value();
  uint8_t buf[1];
  p.second->setReadDeadline(Clock::now() + 30ms);
  EXPECT_TRUE(p.second->read(buf).error().is(kErrTimeout));
  // The old deadline has passed; left in place, it would end the next read with a timeout before
  // the close could.
  p.second->setReadDeadline(kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    p.second->close();
  });
  EXPECT_TRUE(p.second->read(buf).error().is(kErrClosed));
  closer.join();
  // A writer blocked on a full buffer ends at its deadline.
  auto q = streamPair().value();
  // 8 MiB with nobody reading, meant to be more than the buffers between the ends take.
  std::vector<uint8_t> big(8 << 20);
  q.first->setWriteDeadline(Clock::now() + 50ms);
  EXPECT_TRUE(q.first->write(big).error().is(kErrTimeout));
}

}  // namespace
}  // namespace qlm
