// Buffered reading and writing over a Stream, for message framing and
// file bodies. A BufferedReader or BufferedWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/stream.h"

namespace qlm {

class BufferedReader {
 public:
  BufferedReader(Stream& s, size_t size) : s_(s), buf_(size) {}
  // Reads at least one byte from the buffer or the stream.
  Result<size_t> read(std::span<uint8_t> out);
  // Reads exactly out.size() bytes (kErrEOF before the first, kErrUnexpectedEOF after).
  Status readFull(std::span<uint8_t> out);
  // Reads and drops n bytes.
  Status discard(uint64_t n);
  Stream& stream() { return s_; }

 private:
  Stream& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

class BufferedWriter {
 public:
  BufferedWriter(Stream& s, size_t size) : s_(s), buf_(size) {}
  Status write(std::span<const uint8_t> data);
  Status flush();
  Stream& stream() { return s_; }

 private:
  Stream& s_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

}  // namespace qlm
