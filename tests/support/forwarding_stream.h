// A stream that passes every call to the stream it wraps; a test derives
// from it and overrides only the calls it changes (a read that breaks or
// slows down, a close that is counted).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/base/stream.h"

namespace qlm::testing {

class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return s_->read(buf); }
  Status write(std::span<const uint8_t> data) override { return s_->write(data); }
  void close() override { s_->close(); }
  Status closeWrite() override { return s_->closeWrite(); }
  void setReadDeadline(Clock::time_point t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { s_->setWriteDeadline(t); }
  std::string localAddress() const override { return s_->localAddress(); }
  std::string remoteAddress() const override { return s_->remoteAddress(); }

 protected:
  Stream& inner() { return *s_; }

 private:
  std::unique_ptr<Stream> s_;
};

}  // namespace qlm::testing
