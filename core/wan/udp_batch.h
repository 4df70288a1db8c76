// Datagrams of a UDP loop in batches: the packets one round writes leave in
// as few system calls as the kernel allows, and the datagrams waiting on
// the socket are taken many at a time.
//
// Sending: packets are written straight into the batch's buffer. A run of
// packets to one destination, all of one size but the last (which may be
// shorter), leaves as one datagram the kernel cuts into its segments (UDP
// GSO, the UDP_SEGMENT control message); the runs of a round go out in one
// sendmmsg. The receiver sees the same datagrams as without GSO. A kernel
// or route that refuses GSO (EIO: no checksum offload on the way out;
// EINVAL: a segment above the path's MTU, or checksums off) turns it off for
// the batch's socket, and that run and every later packet leave one
// datagram each.
//
// Receiving: with UDP_GRO on, the kernel may hand over a run of datagrams
// from one source as one buffer with its segment size; the batch splits it
// back into the datagrams as they were sent.
//
// Both belong to the one thread that owns the socket's I/O.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/net_addr.h"

namespace qlm {

// The largest packet a QUIC connection writes: the most a path of MTU
// 1500 carries over IPv6 (1500 - 40 - 8), which is also the most path MTU
// discovery raises packets to.
inline constexpr size_t kMaxUdpPacket = 1452;

// Where a connection writes the packets it sends.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Room for the next packet: at least kMaxUdpPacket bytes, valid until
  // commit() or the next buffer().
  virtual std::span<uint8_t> buffer() = 0;
  // The first `n` bytes of buffer() are a packet for `to`.
  virtual void commit(size_t n, const sockaddr* to, socklen_t toLen) = 0;
  // Copies `packet` into buffer() and commits it.
  void send(std::span<const uint8_t> packet, const sockaddr* to, socklen_t toLen);
};

class SendBatch : public PacketSink {
 public:
  // Sends on `fd`; GSO when the kernel has it.
  explicit SendBatch(int fd);
  ~SendBatch() override;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  std::span<uint8_t> buffer() override;
  void commit(size_t n, const sockaddr* to, socklen_t toLen) override;
  // Sends everything committed. Packets the socket has no room for are
  // dropped (QUIC resends what is lost).
  void flush();

  // Whether runs still leave as one datagram each.
  bool gso() const { return gso_; }
  // System calls made and packets handed to them, since creation.
  uint64_t sendCalls() const { return calls_; }
  uint64_t packetsSent() const { return packets_; }

 private:
  // A run of packets to one destination in buf_[off, off + bytes).
  struct Run {
    size_t off = 0;
    size_t bytes = 0;
    size_t seg = 0;  // size of each packet but the last
    size_t count = 0;
    bool open = true;  // the last packet was full-sized: another may join
    sockaddr_storage to;
    socklen_t toLen = 0;
  };
  // Sends runs_[first..] with one datagram per packet.
  void sendSingly(size_t first);

  const int fd_;
  bool gso_ = false;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  std::vector<Run> runs_;
  uint64_t calls_ = 0;
  uint64_t packets_ = 0;
};

// Turns UDP_GRO on for `fd`; false when the kernel refuses (datagrams then
// arrive one by one, which the receive batch handles as well).
bool enableGro(int fd);

class RecvBatch {
 public:
  RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Takes what waits on `fd` (several datagrams, or runs of them, in one
  // system call); 0 when nothing waits.
  size_t receive(int fd);
  // Each datagram of the last receive(), in order, with its source; those
  // whose source is not an IP address are skipped.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < n_; ++i) {
      if (!from_[i]) continue;
      const uint8_t* p = buf_.get() + i * kBuffer;
      const size_t len = len_[i];
      const size_t seg = seg_[i] > 0 ? seg_[i] : len;
      for (size_t off = 0; off < len; off += seg) {
        f(std::span<const uint8_t>(p + off, std::min(seg, len - off)), *from_[i]);
      }
    }
  }

  // Entries one receive() takes, and the buffer of each: above any UDP
  // payload, so a run of datagrams is taken whole.
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBuffer = 64 * 1024;

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0;
  std::array<size_t, kEntries> len_{};
  std::array<size_t, kEntries> seg_{};
  std::array<std::optional<Endpoint>, kEntries> from_;
};

}  // namespace qlm
