/*
 * Decides what a multiplexer session does with each frame, timer tick and stream call, without
 * doing any I/O, locking or clock reading itself: callers hold MuxCore::mu and pass in the time.
 * Received frames go through onHeader and then, if the payload is kept, onPayload, which fills the
 * buffer that read drains; draining it is what earns the peer new window. Frames to send collect
 * in out_, pingAnswers_ and grants_ until takeOutput, and waiters to wake collect in woken_ and
 * sessionWoken_, so both must be collected after a change. A stream's record stays in streams_
 * until its owner has released it and it is finished, or until release after the session's end.
 */
#include "core/link/mux_state.h"

#include <algorithm>
#include <cstring>

#include "core/base/text.h"

namespace qlm {

namespace {

// Frames up to this size are read into pooled buffers of this size; a few
// such buffers are kept between frames. A small frame (a message, a small
// file) gets a buffer of its own size instead: many may wait at once, and
// a pooled buffer each would mean mapping and unmapping memory per frame.
constexpr size_t kPooledChunk = 256 * 1024;
// Bounds the idle memory a session keeps in spare_: 4 buffers of 256 KiB, so 1 MiB.
constexpr size_t kSpareChunks = 4;
constexpr size_t kSmallChunk = 16 * 1024;

}  // namespace

MuxState::MuxState(MuxRole role, MuxConfig cfg, Clock::time_point now)
    : role_(role), cfg_(cfg), nextID_(role == MuxRole::Client ? 1 : 2), nextKeepAlive_(now + cfg.keepAliveInterval) {}

// Only out_ counts towards the bound here. The other two queues limit themselves: pingAnswers_
// drops its oldest entry and grants_ holds one sum per stream.
void MuxState::queue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  auto b = encodeMuxHeader(muxHeader(type, flags, id, length));
  out_.insert(out_.end(), b.begin(), b.end());
  // A peer that does not read makes frames pile up here; past the bound the
  // session ends (go away is queued before goAwaySent_ is checked again).
  if (out_.size() > kMaxControlBacklog && !goAwaySent_) {
    goAway(kGoAwayProtocolError, Error("the peer does not read its control frames"));
  }
}

// Coalesced entries become one 12-byte frame each, so 3 ping answers and 2 grants add 60 bytes to
// what out_ holds.
size_t MuxState::pendingOutput() const { return out_.size() + (pingAnswers_.size() + grants_.size()) * kMuxHeaderSize; }

// The frames in out_ come first, so a stream's open or acknowledgement precedes any plain grant
// for it.
Bytes MuxState::takeOutput() {
  Bytes o;
  o.swap(out_);
  auto add = [&o](uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    auto b = encodeMuxHeader(muxHeader(type, flags, id, length));
    o.insert(o.end(), b.begin(), b.end());
  };
  // After a go away nothing more is sent.
  if (!goAwaySent_) {
    for (uint32_t v : pingAnswers_) add(kMuxPing, kMuxAck, 0, v);
    for (const auto& [id, delta] : grants_) add(kMuxWindowUpdate, 0, id, delta);
  }
  pingAnswers_.clear();
  grants_.clear();
  return o;
}

std::optional<size_t> MuxState::takeRefusalNotice() {
  std::optional<size_t> n;
  n.swap(refusalNotice_);
  return n;
}

// The notice is set only on the first refusal of a run; refusing_ suppresses the rest, so a peer
// that keeps opening streams does not cause a log line per attempt.
void MuxState::refuse(uint32_t id) {
  queue(kMuxWindowUpdate, kMuxRst, id, 0);
  if (!refusing_) {
    refusing_ = true;
    refusalNotice_ = peerStreams_;
  }
}

void MuxState::erase(std::map<uint32_t, Rec>::iterator it) {
  if (!it->second.local && peerStreams_ > 0) {
    --peerStreams_;
    // Both counts must fall to half their limits before a new refusal is reported again. With a
    // limit of 100 peer streams, going back and forth between 99 and 100 stays silent; the notice
    // is armed again at 50.
    if (refusing_ && peerStreams_ <= cfg_.maxPeerStreams / 2 && backlog_.size() <= cfg_.acceptBacklog / 2) {
      refusing_ = false;
    }
  }
  streams_.erase(it);
}

// The list may name a stream twice, or one that has since been erased, so the caller has to look
// each id up.
std::vector<uint32_t> MuxState::takeWoken() {
  std::vector<uint32_t> w;
  w.swap(woken_);
  return w;
}

bool MuxState::takeSessionWoken() {
  bool w = sessionWoken_;
  sessionWoken_ = false;
  return w;
}

void MuxState::wake(uint32_t id) { woken_.push_back(id); }

bool MuxState::remoteParity(uint32_t id) const {
  // The client opens odd-numbered streams, the server even-numbered ones.
  bool odd = (id & 1) != 0;
  return role_ == MuxRole::Client ? !odd : odd;
}

// The first reason wins: later calls leave endErr_ alone. An empty reason means a normal end,
// which callers report as kErrLinkClosed.
void MuxState::end(std::optional<Error> err) {
  if (ended_) return;
  ended_ = true;
  endErr_ = std::move(err);
  for (auto& [id, r] : streams_) wake(id);
  sessionWoken_ = true;
}

void MuxState::goAway(uint32_t code, std::optional<Error> err) {
  if (ended_) return;
  if (!goAwaySent_) {
    // Set before queue, whose backlog check would otherwise call goAway again from inside this
    // call.
    goAwaySent_ = true;
    queue(kMuxGoAway, 0, 0, code);
  }
  end(std::move(err));
}

void MuxState::fail(Error err) { end(std::move(err)); }

Error MuxState::protocolError(Error err) {
  goAway(kGoAwayProtocolError, err);
  return err;
}

// Grants the peer the room this side can give now (the maximum window less
// what is buffered and what the peer may still send). Without flags it is
// sent only once the grant reaches half the maximum.
void MuxState::sendWindowUpdate(uint32_t id, Rec& r, uint16_t flags) {
  // Bytes whose payload is still being read count as buffered: the peer
  // already spent that window.
  uint64_t held = r.buffered + r.inFlight;
  uint64_t room = cfg_.maxWindow > held ? cfg_.maxWindow - held : 0;
  // Window already granted is never taken back, so less room than recvWindow gives 0. With a
  // maximum of 1024 KiB, 256 KiB held and 300 KiB still open to the peer, delta is 768 - 300 = 468
  // KiB, below half, and nothing is sent; with 200 KiB open it is 568 KiB and goes out. A frame
  // with flags is sent even when delta is 0, because the flag itself matters.
  uint32_t delta = room > r.recvWindow ? static_cast<uint32_t>(room - r.recvWindow) : 0;
  if (delta < cfg_.maxWindow / 2 && flags == 0) return;
  r.recvWindow += delta;
  if (flags == 0) {
    // A plain grant adds to one not yet sent.
    uint32_t& g = grants_[id];
    g = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{g} + delta, UINT32_MAX));
    return;
  }
  queue(kMuxWindowUpdate, flags, id, delta);
}

// May erase the record, so callers must not touch a Rec reference afterwards.
void MuxState::maybeRemove(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Rec& r = it->second;
  bool finished = r.rstSent || r.rstRecv || (r.finSent && r.finRecv);
  if (r.released && finished) {
    // A stream that finishes before the peer acknowledged it gives its place back here, or canOpen
    // would count it forever.
    if (r.local && !r.acked && unacked_ > 0) {
      --unacked_;
      sessionWoken_ = true;
    }
    erase(it);
  }
}

// The returned length is the number of payload bytes that follow on the connection. The reader
// must consume them even when keep is false, or it would take payload for the next header. An
// error means the session has ended and reading stops.
Result<MuxState::Payload> MuxState::onHeader(const MuxHeader& h, Clock::time_point now) {
  if (ended_) return endErr_ ? *endErr_ : Error(kErrLinkClosed);
  if (h.version != kMuxVersion) {
    return protocolError(Error(strf("unsupported multiplexer version %u", unsigned{h.version})));
  }
  switch (h.type) {
    case kMuxPing:
      if (h.flags & kMuxSyn) {
        // Answers still unsent are coalesced: the newest few are kept.
        if (!goAwaySent_) {
          if (pingAnswers_.size() >= kMaxPendingPingAnswers) pingAnswers_.pop_front();
          pingAnswers_.push_back(h.length);
        }
      } else if (h.flags & kMuxAck) {
        if (pings_.erase(h.length) > 0) {
          if (keepAlivePing_ == h.length) keepAlivePing_.reset();
          sessionWoken_ = true;
        }
      }
      return Payload{};
    case kMuxGoAway:
      switch (h.length) {
        case kGoAwayNormal:
          end(std::nullopt);
          return Error(kErrLinkClosed);
        case kGoAwayProtocolError:
          end(Error("the peer ended the link: protocol error"));
          return *endErr_;
        case kGoAwayInternalError:
          end(Error("the peer ended the link: internal error"));
          return *endErr_;
        default:
          end(Error(strf("the peer ended the link: code %u", h.length)));
          return *endErr_;
      }
    case kMuxData:
    case kMuxWindowUpdate:
      break;
    default:
      return protocolError(Error(strf("unknown multiplexer frame type %u", unsigned{h.type})));
  }

  const uint32_t id = h.streamID;
  // In a window update the length is credit, not payload, so no bytes follow it.
  const uint32_t dataLen = h.type == kMuxData ? h.length : 0;
  if (h.flags & kMuxSyn) {
    if (id == 0 || !remoteParity(id)) {
      return protocolError(Error(strf("stream %u opened with the wrong number", id)));
    }
    if (streams_.count(id)) return protocolError(Error(strf("stream %u opened twice", id)));
    if (goAwaySent_) return Payload{dataLen, id, false};
    if (backlog_.size() >= cfg_.acceptBacklog || peerStreams_ >= cfg_.maxPeerStreams) {
      refuse(id);
      // Queuing the reset can overflow the control backlog and end the session; that path always
      // sets endErr_, so it can be dereferenced.
      if (ended_) return *endErr_;
      return Payload{dataLen, id, false};
    }
    Rec r;
    r.sendWindow = cfg_.initialWindow;
    r.recvWindow = cfg_.initialWindow;
    r.openedAt = now;
    streams_.emplace(id, std::move(r));
    ++peerStreams_;
    backlog_.push_back(id);
    sessionWoken_ = true;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream that is gone (or never was): frames in flight are dropped.
    return Payload{dataLen, id, false};
  }
  Rec& r = it->second;
  if (h.flags & kMuxAck) {
    if (r.local && !r.acked) {
      r.acked = true;
      if (unacked_ > 0) --unacked_;
      sessionWoken_ = true;
    }
  }
  if (h.flags & kMuxFin) r.finRecv = true;
  if (h.flags & kMuxRst) r.rstRecv = true;
  if (h.flags & (kMuxFin | kMuxRst | kMuxAck)) wake(id);

  Payload p{dataLen, id, false};
  if (h.type == kMuxWindowUpdate) {
    // Added in 64 bits and capped, since a large credit would otherwise wrap the window round to a
    // small one.
    uint64_t w = uint64_t{r.sendWindow} + h.length;
    r.sendWindow = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    if (h.length > 0) wake(id);
  } else if (dataLen > 0) {
    if (dataLen > r.recvWindow) {
      return protocolError(Error(strf("stream %u sent past its window", id)));
    }
    // Charged even when the payload will be dropped. A stream closed here gets no new grants, so a
    // peer that keeps sending on it runs out of window.
    r.recvWindow -= dataLen;
    p.keep = !r.readClosed && !r.rstRecv && !r.rstSent;
    if (p.keep) {
      r.inFlight += dataLen;
      // A 10 KiB frame gets its own buffer; a 100 KiB one reuses a spare, with only size changed,
      // so cap still marks it as pooled; a frame over 256 KiB is not pooled.
      if (dataLen <= kSmallChunk) {
        p.chunk = MuxChunk(dataLen);
      } else if (dataLen <= kPooledChunk && !spare_.empty()) {
        p.chunk = std::move(spare_.back());
        spare_.pop_back();
        p.chunk.size = dataLen;
      } else {
        p.chunk = MuxChunk(dataLen, dataLen <= kPooledChunk ? kPooledChunk : 0);
      }
    }
  }
  maybeRemove(id);
  return p;
}

// The lock is released while the payload is read, so the stream may have been closed, reset or
// erased since onHeader; the data is then dropped. Otherwise the bytes move from inFlight to
// buffered, which leaves the total that sendWindowUpdate subtracts unchanged.
void MuxState::onPayload(uint32_t id, MuxChunk data) {
  auto it = streams_.find(id);
  if (it == streams_.end() || data.size == 0) return;
  Rec& r = it->second;
  r.inFlight -= std::min(r.inFlight, data.size);
  if (r.readClosed || r.rstRecv || r.rstSent) return;
  r.buffered += data.size;
  r.buf.push_back(std::move(data));
  wake(id);
}

void MuxState::onTimer(Clock::time_point now) {
  if (ended_) return;
  if (cfg_.keepAlive) {
    // One keep-alive ping is outstanding at a time, and its answer clears keepAlivePing_ in
    // onHeader. Without an answer within writeTimeout the whole session ends.
    if (keepAlivePing_) {
      auto it = pings_.find(*keepAlivePing_);
      if (it != pings_.end() && now - it->second >= cfg_.writeTimeout) {
        goAway(kGoAwayInternalError, Error("keep-alive timeout"));
        return;
      }
    } else if (now >= nextKeepAlive_) {
      keepAlivePing_ = ping(now);
      nextKeepAlive_ = now + cfg_.keepAliveInterval;
    }
  }
  // Collected first because maybeRemove can erase from streams_, which would break the loop over
  // it.
  std::vector<uint32_t> resets;
  for (auto& [id, r] : streams_) {
    if (r.local && !r.acked && !r.rstRecv && now - r.openedAt >= cfg_.openTimeout) {
      goAway(kGoAwayInternalError, Error("the peer did not acknowledge a new stream"));
      return;
    }
    // Requires readClosed, so a stream that only half-closed may go on reading without a time
    // limit.
    if (r.readClosed && r.finSent && !r.finRecv && !r.rstSent && !r.rstRecv && now - r.closedAt >= cfg_.closeTimeout) {
      resets.push_back(id);
    }
  }
  for (uint32_t id : resets) {
    Rec& r = streams_[id];
    queue(kMuxWindowUpdate, kMuxRst, id, 0);
    r.rstSent = true;
    wake(id);
    maybeRemove(id);
  }
}

// Must use the same conditions as onTimer. A deadline that onTimer does not act on would make the
// control loop spin, and one left out here would be acted on late.
Clock::time_point MuxState::nextDeadline() const {
  if (ended_) return Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  if (cfg_.keepAlive) {
    if (keepAlivePing_) {
      auto it = pings_.find(*keepAlivePing_);
      if (it != pings_.end()) next = std::min(next, it->second + cfg_.writeTimeout);
    } else {
      next = std::min(next, nextKeepAlive_);
    }
  }
  for (const auto& [id, r] : streams_) {
    if (r.local && !r.acked && !r.rstRecv) next = std::min(next, r.openedAt + cfg_.openTimeout);
    if (r.readClosed && r.finSent && !r.finRecv && !r.rstSent && !r.rstRecv) {
      next = std::min(next, r.closedAt + cfg_.closeTimeout);
    }
  }
  return next;
}

// Also true after the end, so that a waiting MuxSession::open leaves its loop and gets the error
// from open.
bool MuxState::canOpen() const { return ended_ || unacked_ < cfg_.acceptBacklog; }

Result<uint32_t> MuxState::open(Clock::time_point now) {
  if (ended_) return endErr_ ? *endErr_ : Error(kErrLinkClosed);
  // Keeps the addition below from wrapping: the client's last number is 4294967293, the server's
  // 4294967292.
  if (nextID_ > UINT32_MAX - 2) return Error("no stream numbers left on this link");
  const uint32_t id = nextID_;
  nextID_ += 2;
  Rec r;
  r.local = true;
  r.sendWindow = cfg_.initialWindow;
  r.recvWindow = cfg_.initialWindow;
  r.openedAt = now;
  Rec& rec = streams_.emplace(id, std::move(r)).first->second;
  ++unacked_;
  // The opening frame also raises the peer's window from the initial size to the maximum: 256 KiB
  // and 1024 KiB would give a delta of 768 KiB.
  sendWindowUpdate(id, rec, kMuxSyn);
  return id;
}

std::optional<uint32_t> MuxState::accept() {
  while (!backlog_.empty()) {
    uint32_t id = backlog_.front();
    backlog_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second.acked = true;
    // Acknowledged on accept, not on arrival, so streams still waiting in the backlog count
    // against the opener's limit.
    sendWindowUpdate(id, it->second, kMuxAck);
    return id;
  }
  return std::nullopt;
}

// A result of 0 means nothing to read yet, and MuxStream::read waits on it; the end of the stream
// is kErrEOF. Buffered data is delivered before a reset, half-close or session end is reported.
Result<size_t> MuxState::read(uint32_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return Error(kErrClosed);
  Rec& r = it->second;
  if (r.readClosed) return Error(kErrClosed);
  if (r.buffered > 0 && !out.empty()) {
    size_t n = 0;
    // With chunks of 10 and 6 bytes and room for 12, the first pass takes 10 and pops the chunk,
    // the second takes 2 and leaves bufOff at 2; buffered drops from 16 to 4.
    while (n < out.size() && !r.buf.empty()) {
      MuxChunk& front = r.buf.front();
      size_t take = std::min(out.size() - n, front.size - r.bufOff);
      std::memcpy(out.data() + n, front.data.get() + r.bufOff, take);
      n += take;
      r.bufOff += take;
      if (r.bufOff == front.size) {
        if (front.cap == kPooledChunk && spare_.size() < kSpareChunks) spare_.push_back(std::move(front));
        r.buf.pop_front();
        r.bufOff = 0;
      }
    }
    r.buffered -= n;
    if (!r.finRecv && !r.rstRecv && !r.rstSent && !ended_) sendWindowUpdate(id, r, 0);
    return n;
  }
  if (r.rstRecv || r.rstSent) return Error(kErrStreamReset);
  // A half-close may come on the header of the last data frame: the end
  // follows that frame's payload.
  if (r.inFlight > 0 && !ended_) return size_t{0};
  if (r.finRecv) return Error(kErrEOF);
  if (ended_) return endErr_ ? *endErr_ : Error(kErrLinkClosed);
  return size_t{0};
}

Status MuxState::writable(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return Error(kErrClosed);
  const Rec& r = it->second;
  if (r.rstRecv || r.rstSent) return Error(kErrStreamReset);
  if (r.finSent) return Error(kErrClosed);
  if (ended_) return endErr_ ? *endErr_ : Error(kErrLinkClosed);
  return {};
}

// May reserve less than asked, and 0 when the window is empty; the writer then waits for credit.
// The check in writable proves that the record exists, so the lookup below does not create one.
Result<uint32_t> MuxState::reserveSend(uint32_t id, uint32_t want) {
  QLM_TRY(writable(id));
  Rec& r = streams_[id];
  uint32_t n = std::min(want, r.sendWindow);
  r.sendWindow -= n;
  return n;
}

// Returns window reserved for a frame that was never sent, and wakes the stream because a writer
// may be waiting for it.
void MuxState::unreserveSend(uint32_t id, uint32_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.sendWindow += n;
  wake(id);
}

void MuxState::closeWrite(uint32_t id, Clock::time_point now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Rec& r = it->second;
  if (r.finSent || r.rstSent || r.rstRecv) return;
  r.finSent = true;
  r.closedAt = now;
  if (!ended_) queue(kMuxWindowUpdate, kMuxFin, id, 0);
  wake(id);
}

void MuxState::close(uint32_t id, Clock::time_point now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Rec& r = it->second;
  // Erases nothing, so r stays valid; maybeRemove has to come last.
  closeWrite(id, now);
  if (!r.readClosed) {
    r.readClosed = true;
    // Restarts the close time-out, so an earlier half-close does not shorten the peer's time to
    // finish.
    r.closedAt = now;
    r.buf.clear();
    r.bufOff = 0;
    r.buffered = 0;
  }
  wake(id);
  maybeRemove(id);
}

void MuxState::release(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.released = true;
  // No further frames are processed after the end, so waiting for the peer's half-close would keep
  // the record forever.
  if (ended_) {
    erase(it);
    return;
  }
  maybeRemove(id);
}

uint32_t MuxState::ping(Clock::time_point now) {
  uint32_t v = nextPing_++;
  pings_[v] = now;
  if (!ended_) queue(kMuxPing, kMuxSyn, 0, v);
  return v;
}

// Means only that the value is not outstanding, so it is also true for one never sent; pass values
// returned by ping.
bool MuxState::pingAnswered(uint32_t value) const { return pings_.count(value) == 0; }

}  // namespace qlm
