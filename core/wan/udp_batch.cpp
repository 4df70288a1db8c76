/*
 * Moves UDP datagrams in batches to save system calls. On the way out, packets are written into
 * one large buffer through buffer() and commit(), which joins neighbours for the same address into
 * runs; flush() hands the runs to sendmmsg, letting the kernel cut each one into datagrams (GSO),
 * or falls back to sendSingly(). On the way in, RecvBatch fills a fixed set of buffers with one
 * recvmmsg and notes the segment size of each run the kernel has joined (GRO). Sending is best
 * effort: what the socket does not take is dropped.
 */
#include "core/wan/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qlm {

namespace {

// The send buffer: room for a few hundred packets, so one round of a busy
// connection seldom needs a second system call.
constexpr size_t kSendBuffer = 512 * 1024;
// Runs, and datagrams without GSO, handed to one sendmmsg.
constexpr size_t kMaxRuns = 64;
// One GSO datagram: the kernel takes at most 64 segments, and the whole must
// fit in one IPv4 datagram (65535 - 20 - 8 bytes) before it is cut.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxRunBytes = 65000;

bool sameAddr(const sockaddr_storage& a, socklen_t aLen, const sockaddr* b, socklen_t bLen) {
  // Compares raw bytes, padding included; a needless mismatch only starts another run.
  return aLen == bLen && std::memcmp(&a, b, aLen) == 0;
}

}  // namespace

void PacketSink::send(std::span<const uint8_t> packet, const sockaddr* to, socklen_t toLen) {
  std::span<uint8_t> b = buffer();
  const size_t n = std::min(packet.size(), b.size());
  std::memcpy(b.data(), packet.data(), n);
  commit(n, to, toLen);
}

SendBatch::SendBatch(int fd) : fd_(fd), buf_(new uint8_t[kSendBuffer]) {
  runs_.reserve(kMaxRuns);
  // A kernel without UDP_SEGMENT refuses to report it.
  int seg = 0;
  socklen_t len = sizeof seg;
  gso_ = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
}

SendBatch::~SendBatch() { flush(); }

// There is room for a full packet here because commit() flushes as soon as less remains. The space
// is not reserved: until commit() is called, a second call returns the same bytes.
std::span<uint8_t> SendBatch::buffer() { return {buf_.get() + used_, kMaxUdpPacket}; }

void SendBatch::commit(size_t n, const sockaddr* to, socklen_t toLen) {
  // A refused packet leaves `used_` alone, so the next one overwrites it.
  if (n == 0 || n > kMaxUdpPacket || toLen == 0 || toLen > sizeof(sockaddr_storage)) return;
  Run* r = runs_.empty() ? nullptr : &runs_.back();
  // Only the last run can grow, which keeps its bytes contiguous in the buffer. All segments but
  // the last must have the same size, so a shorter packet may join but closes the run: 1200, 1200
  // and 700 bytes make one run of 3100 with segment size 1200, and the next packet starts a new
  // one.
  if (gso_ && r && r->open && n <= r->seg && r->count < kMaxSegments && r->bytes + n <= kMaxRunBytes &&
      sameAddr(r->to, r->toLen, to, toLen)) {
    r->bytes += n;
    ++r->count;
    r->open = n == r->seg;
  } else {
    Run& nr = runs_.emplace_back();
    nr.off = used_;
    nr.bytes = n;
    nr.seg = n;
    nr.count = 1;
    std::memcpy(&nr.to, to, toLen);
    nr.toLen = toLen;
  }
  used_ += n;
  // Keeps both promises the other methods rely on: space for one more full packet, and no more
  // runs than the fixed arrays in flush() and sendSingly() hold.
  if (kSendBuffer - used_ < kMaxUdpPacket || runs_.size() == kMaxRuns) flush();
}

void SendBatch::flush() {
  if (runs_.empty()) return;
  if (!gso_) {
    sendSingly(0);
  } else {
    // These headers point into `runs_`, `iov` and `control`, so none of them may change until the
    // sends are done.
    mmsghdr msgs[kMaxRuns];
    iovec iov[kMaxRuns];
    alignas(cmsghdr) char control[kMaxRuns][CMSG_SPACE(sizeof(uint16_t))];
    for (size_t i = 0; i < runs_.size(); ++i) {
      Run& r = runs_[i];
      iov[i] = {buf_.get() + r.off, r.bytes};
      msgs[i] = {};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &r.to;
      h.msg_namelen = r.toLen;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      // A single datagram needs no segment size and goes out as a plain message.
      if (r.count > 1) {
        h.msg_control = control[i];
        h.msg_controllen = sizeof control[i];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(r.seg);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    size_t sent = 0;
    // sendmmsg may take only some of the messages, and it reports an error only when the first one
    // fails, so errno always concerns `runs_[sent]`.
    while (sent < runs_.size()) {
      ++calls_;
      int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(runs_.size() - sent), MSG_NOSIGNAL);
      if (n > 0) {
        // Counts datagrams, not runs: a run of 3 segments adds 3.
        for (int i = 0; i < n; ++i) packets_ += runs_[sent + static_cast<size_t>(i)].count;
        sent += static_cast<size_t>(n);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;  // the socket's buffer is full: QUIC resends what is lost
      } else if (runs_[sent].count > 1 && (errno == EIO || errno == EINVAL)) {
        // GSO refused on this socket's way out: this run and the rest go
        // one datagram each, now and from now on.
        gso_ = false;
        sendSingly(sent);
        break;
      } else {
        ++sent;  // this one cannot go (an unreachable address): skip it
      }
    }
  }
  // Whatever was not sent is dropped here too, so the buffer starts empty again.
  runs_.clear();
  used_ = 0;
}

// Sends the runs from `first` on as separate datagrams, without GSO. Runs before `first` have
// already been handled by flush() and must not go out twice.
void SendBatch::sendSingly(size_t first) {
  mmsghdr msgs[kMaxRuns];
  iovec iov[kMaxRuns];
  size_t n = 0;
  auto send = [&]() -> bool {
    size_t sent = 0;
    while (sent < n) {
      ++calls_;
      int r = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        packets_ += static_cast<uint64_t>(r);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Stops the whole pass; flush() then discards the remaining datagrams.
        return false;
      } else {
        ++sent;
      }
    }
    n = 0;
    return true;
  };
  for (size_t i = first; i < runs_.size(); ++i) {
    Run& r = runs_[i];
    // Cuts a run as the kernel would: 3100 bytes with segment size 1200 give offsets 0, 1200 and
    // 2400, the last with 700 bytes.
    for (size_t off = 0; off < r.bytes; off += r.seg) {
      // Joined runs can hold far more datagrams than the arrays, so a full array is sent first,
      // which sets `n` back to 0.
      if (n == kMaxRuns && !send()) return;
      iov[n] = {buf_.get() + r.off + off, std::min(r.seg, r.bytes - off)};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &r.to;
      msgs[n].msg_hdr.msg_namelen = r.toLen;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
  }
  send();
}

bool enableGro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

RecvBatch::RecvBatch() : buf_(new uint8_t[kEntries * kBuffer]) {}

// Never blocks: it takes what is waiting, up to kEntries messages, and returns 0 both when there
// is nothing and on an error. Each call overwrites the buffers and results of the one before.
size_t RecvBatch::receive(int fd) {
  mmsghdr msgs[kEntries];
  iovec iov[kEntries];
  sockaddr_storage sas[kEntries];
  alignas(cmsghdr) char control[kEntries][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kEntries; ++i) {
    iov[i] = {buf_.get() + i * kBuffer, kBuffer};
    msgs[i] = {};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &sas[i];
    h.msg_namelen = sizeof sas[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs, kEntries, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  n_ = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < n_; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    len_[i] = std::min<size_t>(msgs[i].msg_len, kBuffer);
    // 0 marks an ordinary single datagram; only a GRO control message sets a segment size.
    seg_[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg = 0;
        // Copied out rather than read through a cast, so the alignment of the control data does
        // not matter.
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) seg_[i] = static_cast<size_t>(seg);
      }
    }
    // A cut run keeps only its whole datagrams.
    if ((h.msg_flags & MSG_TRUNC) && seg_[i] > 0) len_[i] -= len_[i] % seg_[i];
    from_[i] = endpointFrom(reinterpret_cast<const sockaddr*>(&sas[i]), h.msg_namelen);
  }
  return n_;
}

}  // namespace qlm
