// The byte-stream interface that every connection implements (TCP sockets,
// TLS sessions, multiplexed streams, QUIC streams, relayed streams), with
// separate read and write deadlines. The sync protocol, the control stream
// and the relay are written against it.
//
// One thread may read while another writes; close() may be called from any
// thread and makes blocked calls return kErrClosed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <string>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

// No deadline.
inline constexpr Clock::time_point kNoDeadline{};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte and at most buf.size(). End of stream is an error
  // of kind kErrEOF, a passed deadline kErrTimeout, a closed stream kErrClosed.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`, or fails (kErrTimeout, kErrClosed, or the cause).
  virtual Status write(std::span<const uint8_t> data) = 0;
  // Closes both directions. Harmless when already closed.
  virtual void close() = 0;
  // Ends the writing direction; the peer reads kErrEOF after the data.
  virtual Status closeWrite() = 0;
  // A deadline applies to calls in progress and later ones; kNoDeadline clears it.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual std::string localAddress() const { return ""; }
  virtual std::string remoteAddress() const { return ""; }
};

// A stream that passes every call to another one, which it shares (a pull's
// stream is also held by its folder, which closes it on a pause). A wrapper
// derives from it and overrides only the calls it changes.
class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return s_->read(buf); }
  Status write(std::span<const uint8_t> data) override { return s_->write(data); }
  void close() override { s_->close(); }
  Status closeWrite() override { return s_->closeWrite(); }
  void setReadDeadline(Clock::time_point t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { s_->setWriteDeadline(t); }
  std::string localAddress() const override { return s_->localAddress(); }
  std::string remoteAddress() const override { return s_->remoteAddress(); }

 private:
  std::shared_ptr<Stream> s_;
};

// Reads exactly buf.size() bytes. A stream that ends part-way gives
// kErrUnexpectedEOF; one that ends before the first byte gives kErrEOF.
Status readFull(Stream& s, std::span<uint8_t> buf);

// A Stream over a connected socket descriptor, which it owns.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(std::span<const uint8_t> data) override;
  void close() override;
  Status closeWrite() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  int fd() const { return fd_; }

 private:
  // Waits until fd_ is ready for `events`; the error when closed or late.
  Status waitFor(short events, int wakeFd, Clock::time_point (FdStream::*deadline)() const);
  Clock::time_point readDeadline() const;
  Clock::time_point writeDeadline() const;

  const int fd_;
  const int readWake_;   // eventfd: deadline changed or closed (reader)
  const int writeWake_;  // eventfd: deadline changed or closed (writer)
  mutable Mutex mu_;
  Clock::time_point readDeadline_ GUARDED_BY(mu_){};
  Clock::time_point writeDeadline_ GUARDED_BY(mu_){};
  bool closed_ GUARDED_BY(mu_) = false;
};

// A connected pair of local stream sockets, for tests and in-process pipes.
Result<std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>>> streamPair();

// Formats a socket address as "1.2.3.4:80" or "[::1]:80".
std::string socketAddressText(const ::sockaddr* sa);

}  // namespace qlm
