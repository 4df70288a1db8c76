// The stream multiplexer's protocol state, without I/O: it takes frame
// headers, payloads and the time, and produces the control frames to send.
// MuxSession drives it from its threads; tests drive it on a virtual clock.
//
// Streams. A side opens a stream with a window update carrying "open" (1)
// that grants the rest of its receive window at once (max - initial); the
// other side acknowledges (2) when it accepts the stream, granting its own
// window the same way. Data may flow before the acknowledgement, within the
// initial 256 KiB windows. Afterwards a receiver grants more once the room
// it can grant reaches half the maximum window.
//
//   state of one stream            leaves it
//   opened, not acknowledged       ack received (local) / accepted (remote)
//   open                           half-close sent or received, reset
//   half-closed (one direction)    the other half-close, reset,
//                                  close time-out after a local close (reset)
//   closed (both directions)       removed once its owner released it
//   reset                          removed once its owner released it
//
// The session ends on: a local close (go away 0 is sent), a go away from
// the peer, a frame with an unknown version or type or another protocol
// breach (go away 1 is sent), an unacknowledged open or keep-alive ping
// past its time-out (go away 2 is sent), or a transport failure reported
// by the caller. Not thread-safe: the owner serialises every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/codec.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/link/mux_frame.h"

namespace qlm {

struct MuxConfig {
  bool keepAlive = true;
  Duration keepAliveInterval = std::chrono::seconds(15);  // a ping this often
  Duration writeTimeout = std::chrono::seconds(30);       // per frame; also the ping answer limit
  uint32_t initialWindow = 256 * 1024;                    // per stream, both directions
  uint32_t maxWindow = 8 * 1024 * 1024;                   // per-stream receive window ceiling
  Duration openTimeout = std::chrono::seconds(20);        // an open must be acknowledged by then
  Duration closeTimeout = std::chrono::minutes(5);        // after a local close, then reset
  size_t acceptBacklog = 256;                             // streams opened by the peer, not yet accepted; also
                                                          // streams opened here, not yet acknowledged
  size_t maxPeerStreams = 1024;                           // streams opened by the peer and not yet gone
                                                          // (accepted or not); more are reset at once
};

// Control frames the peer causes are bounded while it does not read them:
// answers to its pings are coalesced to the newest few, window grants to one
// per stream, and once this many bytes of other control frames (resets of
// refused streams, acknowledgements, half-closes) wait unsent, the session
// ends with go away 1 (protocol error).
inline constexpr size_t kMaxPendingPingAnswers = 4;
inline constexpr size_t kMaxControlBacklog = 64 * 1024;

enum class MuxRole { Client, Server };

inline const ErrorKind kErrStreamReset{"stream reset"};

// A received payload, read straight off the connection into memory that is
// not zeroed first.
struct MuxChunk {
  MuxChunk() = default;
  explicit MuxChunk(size_t n, size_t capacity = 0)
      : data(new uint8_t[std::max(n, capacity)]), size(n), cap(std::max(n, capacity)) {}
  explicit MuxChunk(std::span<const uint8_t> b) : MuxChunk(b.size()) { std::copy(b.begin(), b.end(), data.get()); }
  std::span<uint8_t> span() { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t cap = 0;
};
inline const ErrorKind kErrLinkClosed{"link closed"};

class MuxState {
 public:
  MuxState(MuxRole role, MuxConfig cfg, Clock::time_point now);

  // ---- frames from the peer ----

  // What to do with the bytes after a header: `length` payload bytes follow
  // (data frames only); give them to onPayload when `keep`, else discard.
  struct Payload {
    uint32_t length = 0;
    uint32_t streamID = 0;
    bool keep = false;
    MuxChunk chunk;  // when kept: room for the payload, to give to onPayload
  };
  // Takes one frame header. An error means the session has ended.
  Result<Payload> onHeader(const MuxHeader& h, Clock::time_point now);
  // The payload of a data frame that onHeader said to keep.
  void onPayload(uint32_t id, MuxChunk data);

  // ---- time ----

  // Runs the keep-alive, open and close time-outs.
  void onTimer(Clock::time_point now);
  // When onTimer has work next; time_point::max() for never.
  Clock::time_point nextDeadline() const;

  // ---- local operations ----

  // Whether a stream may be opened now (fewer than the backlog await an
  // acknowledgement); open fails once the session has ended.
  bool canOpen() const;
  Result<uint32_t> open(Clock::time_point now);
  // The next stream the peer opened, acknowledged now; none if none waits.
  std::optional<uint32_t> accept();
  // Copies buffered bytes of stream `id`: the count, 0 when nothing is
  // buffered yet, or the end: kErrEOF after the peer's half-close,
  // kErrStreamReset, kErrClosed after a local close, or the session's end.
  Result<size_t> read(uint32_t id, std::span<uint8_t> out);
  // Takes up to `want` bytes of send window: the count, 0 when the window is
  // empty, or an error when the stream can no longer be written.
  Result<uint32_t> reserveSend(uint32_t id, uint32_t want);
  // Gives back window taken by reserveSend that was never sent.
  void unreserveSend(uint32_t id, uint32_t n);
  // The stream can still be written (checked again just before sending).
  Status writable(uint32_t id) const;
  // Half-closes the sending direction.
  void closeWrite(uint32_t id, Clock::time_point now);
  // Closes both directions: half-close, and incoming data is dropped from
  // now on; a peer that does not half-close within the close time-out gets
  // a reset.
  void close(uint32_t id, Clock::time_point now);
  // The owner of the stream is gone; the record goes once it is finished.
  void release(uint32_t id);
  // Sends a ping and gives its value; pingAnswered tells when it came back.
  uint32_t ping(Clock::time_point now);
  bool pingAnswered(uint32_t value) const;
  // Ends the session locally: sends go away with `code` unless ended.
  void goAway(uint32_t code, std::optional<Error> err = std::nullopt);
  // Ends the session because the transport failed.
  void fail(Error err);

  bool ended() const { return ended_; }
  // The reason the session ended; none for a normal end.
  const std::optional<Error>& endError() const { return endErr_; }

  // ---- output ----

  bool hasOutput() const { return !out_.empty() || !pingAnswers_.empty() || !grants_.empty(); }
  // The control frames queued since the last call, back to back.
  Bytes takeOutput();
  // Streams whose state changed since the last call (waiters to wake).
  std::vector<uint32_t> takeWoken();
  // Whether accept, open or ping waiters should look again.
  bool takeSessionWoken();

  size_t streamCount() const { return streams_.size(); }
  // Streams opened by the peer that are not gone yet.
  size_t peerStreamCount() const { return peerStreams_; }
  // Control bytes waiting to be taken by takeOutput.
  size_t pendingOutput() const;
  // The number of streams the peer holds when an episode of refusing its
  // new streams began; nothing otherwise. Reported once per episode: an
  // episode ends once the peer holds half the bound or less.
  std::optional<size_t> takeRefusalNotice();

 private:
  struct Rec {
    bool local = false;
    bool acked = false;  // local: acknowledged by the peer; remote: accepted here
    bool finSent = false, finRecv = false, rstSent = false, rstRecv = false;
    bool readClosed = false;
    bool released = false;
    uint32_t sendWindow = 0;
    uint32_t recvWindow = 0;
    std::deque<MuxChunk> buf;
    size_t bufOff = 0;
    size_t buffered = 0;
    size_t inFlight = 0;  // announced by a header, payload not yet delivered
    Clock::time_point openedAt{};
    Clock::time_point closedAt{};
  };

  void queue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  void sendWindowUpdate(uint32_t id, Rec& r, uint16_t flags);
  Error protocolError(Error err);
  void end(std::optional<Error> err);
  void wake(uint32_t id);
  void maybeRemove(uint32_t id);
  bool remoteParity(uint32_t id) const;
  void erase(std::map<uint32_t, Rec>::iterator it);
  void refuse(uint32_t id);

  const MuxRole role_;
  const MuxConfig cfg_;
  std::map<uint32_t, Rec> streams_;
  std::deque<uint32_t> backlog_;  // opened by the peer, not yet accepted
  size_t unacked_ = 0;            // opened here, not yet acknowledged
  uint32_t nextID_;
  bool goAwaySent_ = false;
  bool ended_ = false;
  std::optional<Error> endErr_;
  Bytes out_;
  // Ping answers not yet taken (the newest kMaxPendingPingAnswers), and
  // window grants without flags not yet taken, summed per stream. They go
  // out after out_, so a grant never precedes the open of its stream.
  std::deque<uint32_t> pingAnswers_;
  std::map<uint32_t, uint32_t> grants_;
  size_t peerStreams_ = 0;
  bool refusing_ = false;
  std::optional<size_t> refusalNotice_;
  // Payload buffers read empty, kept for the next frames, so that a busy
  // stream does not ask the allocator (and the kernel) for fresh memory
  // for every frame.
  std::vector<MuxChunk> spare_;
  std::vector<uint32_t> woken_;
  bool sessionWoken_ = false;
  // Pings sent and not answered: value -> when sent.
  std::map<uint32_t, Clock::time_point> pings_;
  uint32_t nextPing_ = 0;
  std::optional<uint32_t> keepAlivePing_;
  Clock::time_point nextKeepAlive_;
};

}  // namespace qlm
