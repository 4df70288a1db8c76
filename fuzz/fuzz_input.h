// Helpers shared by the harnesses: a reader that takes typed values off
// the fuzzer's bytes, and a Stream whose reads give those bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/stream.h"

namespace qlm::fuzz {

// Takes values off the front of the input; past its end every value is 0
// and every run of bytes is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }
  uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, left());
    std::span<const uint8_t> b(data_ + pos_, n);
    pos_ += n;
    return b;
  }
  std::span<const uint8_t> rest() { return bytes(left()); }
  std::string_view text(size_t n) {
    auto b = bytes(n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::string_view restText() { return text(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A Stream that reads the given bytes, at most `chunk` at a time, then
// ends (kErrEOF); writes are accepted and dropped. Deadlines never pass:
// nothing ever waits.
class BytesStream : public Stream {
 public:
  explicit BytesStream(std::span<const uint8_t> in, size_t chunk = 4096) : in_(in), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return Error(kErrClosed);
    if (in_.empty()) return Error(kErrEOF);
    size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  Status write(std::span<const uint8_t> data) override {
    if (closed_ || writeClosed_) return Error(kErrClosed);
    written_ += data.size();
    return okStatus();
  }
  void close() override { closed_ = true; }
  Status closeWrite() override {
    writeClosed_ = true;
    return okStatus();
  }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  size_t written() const { return written_; }

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
  size_t written_ = 0;
  bool closed_ = false;
  bool writeClosed_ = false;
};

}  // namespace qlm::fuzz
