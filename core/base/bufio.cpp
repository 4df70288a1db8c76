/*
 * Moves bytes between callers and a Stream through a fixed-size buffer, so that small reads and
 * writes share stream calls. On the reading side readFull and discard loop over read; on the
 * writing side data stays in memory until a write no longer fits or flush is called. Nothing
 * flushes on destruction, so the owner must call flush last.
 */
#include "core/base/bufio.h"

#include <algorithm>
#include <cstring>

namespace qlm {

Result<size_t> BufferedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) return s_.read(out);
    auto r = s_.read(buf_);
    if (!r) return r.error();
    pos_ = 0;
    end_ = r.value();
  }
  // May give fewer bytes than asked: with 10 buffered and 50 wanted it returns 10, and the next
  // call goes to the stream.
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BufferedReader::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto r = read(out.subspan(got));
    if (!r) {
      if (r.error().is(kErrEOF) && got > 0) return Error(kErrUnexpectedEOF);
      return r.error();
    }
    got += r.value();
  }
  return {};
}

Status BufferedReader::discard(uint64_t n) {
  uint8_t scratch[16384];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    auto r = read(std::span<uint8_t>(scratch, want));
    if (!r) return r.error().is(kErrEOF) ? Error(kErrUnexpectedEOF) : r.error();
    n -= r.value();
  }
  return {};
}

Status BufferedWriter::write(std::span<const uint8_t> data) {
  if (used_ + data.size() <= buf_.size()) {
    std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  QLM_TRY(flush());
  if (data.size() >= buf_.size()) return s_.write(data);
  std::memcpy(buf_.data(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Status BufferedWriter::flush() {
  if (used_ == 0) return {};
  Status st = s_.write(std::span<const uint8_t>(buf_.data(), used_));
  // The buffer is emptied even when the write failed, so a later flush does not send the same
  // bytes again.
  used_ = 0;
  return st;
}

}  // namespace qlm
