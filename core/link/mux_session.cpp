#include "core/link/mux_session.h"

#include <map>
#include <system_error>

#include "core/base/log.h"
#include "core/base/mutex.h"

namespace qlm {
namespace {

// Data frames carry at most this much, so that streams writing at the same
// time take turns on the connection.
constexpr uint32_t kMaxDataFrame = 256 * 1024;
// Payloads up to this size are copied behind their frame's header.
constexpr uint32_t kJoinedPayload = 16 * 1024;

// A stream's wake-up and deadlines; read and written under MuxCore::mu.
struct StreamWait {
  CondVar cv;
  Clock::time_point readDeadline = kNoDeadline;
  Clock::time_point writeDeadline = kNoDeadline;
};

}  // namespace

// The state shared by the session's threads and its streams. Lock order:
// writeMu before mu; mu is never held across I/O.
struct MuxCore {
  MuxCore(std::shared_ptr<Stream> c, MuxRole role, MuxConfig cfg)
      : st(role, cfg, Clock::now()), conn(std::move(c)), cfg(cfg) {}

  TimedMutex writeMu;  // one writer on the connection
  Mutex mu ACQUIRED_AFTER(writeMu);
  MuxState st GUARDED_BY(mu);
  std::map<uint32_t, std::shared_ptr<StreamWait>> waits GUARDED_BY(mu);
  CondVar sessionCv;  // accept, open and ping waiters
  CondVar controlCv;  // the control thread
  const std::shared_ptr<Stream> conn;
  const MuxConfig cfg;
  StopSignal done;

  // Wakes whoever a state change concerns.
  void afterLocked() REQUIRES(mu) {
    for (uint32_t id : st.takeWoken()) {
      auto it = waits.find(id);
      if (it != waits.end()) it->second->cv.notifyAll();
    }
    if (st.takeSessionWoken()) sessionCv.notifyAll();
    if (st.hasOutput()) controlCv.notifyOne();
    if (st.ended() && !done.fired()) {
      for (auto& [id, w] : waits) w->cv.notifyAll();
      sessionCv.notifyAll();
      controlCv.notifyOne();
      done.fire();
    }
  }

  // Writes `bytes` with the frame write time-out.
  Status writeConn(std::span<const uint8_t> bytes) REQUIRES(writeMu) EXCLUDES(mu) {
    if (bytes.empty()) return {};
    // The deadline moves at most once a second: each frame still gets
    // between the time-out less a second and the whole time-out, without a
    // call into the connection per frame.
    const Clock::time_point now = Clock::now();
    if (now - deadlineSetAt >= std::chrono::seconds(1)) {
      conn->setWriteDeadline(now + cfg.writeTimeout);
      deadlineSetAt = now;
    }
    return conn->write(bytes);
  }
  Clock::time_point deadlineSetAt GUARDED_BY(writeMu){};

  void failLocked(const char* what, const Error& e) REQUIRES(mu) {
    if (!st.ended()) st.fail(Error::wrap(what, e));
    afterLocked();
  }
};

namespace {

class MuxStream : public Stream {
 public:
  MuxStream(std::shared_ptr<MuxCore> core, uint32_t id, std::shared_ptr<StreamWait> w)
      : core_(std::move(core)), id_(id), w_(std::move(w)) {}

  ~MuxStream() override {
    close();
    MutexLock lock(core_->mu);
    core_->st.release(id_);
    core_->waits.erase(id_);
    core_->afterLocked();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    MutexLock lk(core_->mu);
    for (;;) {
      auto r = core_->st.read(id_, buf);
      if (!r || r.value() > 0) {
        core_->afterLocked();
        return r;
      }
      if (!waitLocked(lk, w_->readDeadline)) return Error(kErrTimeout);
    }
  }

  Status write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      MutexLock lk(core_->mu);
      uint32_t n = 0;
      for (;;) {
        uint32_t want = static_cast<uint32_t>(std::min<size_t>(data.size() - off, kMaxDataFrame));
        auto r = core_->st.reserveSend(id_, want);
        if (!r) return r.error();
        if (r.value() > 0) {
          n = r.value();
          break;
        }
        if (!waitLocked(lk, w_->writeDeadline)) return Error(kErrTimeout);
      }
      const Clock::time_point dl = w_->writeDeadline;
      lk.unlock();
      const bool locked = core_->writeMu.tryLockUntil(dl == kNoDeadline ? Clock::time_point::max() : dl);
      lk.lock();
      if (!locked) {
        core_->st.unreserveSend(id_, n);
        core_->afterLocked();
        return Error(kErrTimeout);
      }
      // Control frames queued so far (this stream's open among them) go
      // first; a stream closed meanwhile sends nothing more.
      if (Status ok = core_->st.writable(id_); !ok) {
        core_->writeMu.unlock();
        return ok.error();
      }
      Bytes out = core_->st.takeOutput();
      lk.unlock();
      auto hb = encodeMuxHeader(muxHeader(kMuxData, 0, id_, n));
      out.insert(out.end(), hb.begin(), hb.end());
      // A small payload goes out with its header in one write (one record
      // on an encrypted connection instead of two); a large one is not copied.
      const std::span<const uint8_t> payload = data.subspan(off, n);
      if (n <= kJoinedPayload) out.insert(out.end(), payload.begin(), payload.end());
      Status st = core_->writeConn(out);
      if (st && n > kJoinedPayload) st = core_->writeConn(payload);
      core_->writeMu.unlock();
      if (!st) {
        lk.lock();
        core_->failLocked("link write failed", st.error());
        return st.error();
      }
      off += n;
    }
    return {};
  }

  void close() override {
    MutexLock lock(core_->mu);
    core_->st.close(id_, Clock::now());
    core_->afterLocked();
  }

  Status closeWrite() override {
    MutexLock lock(core_->mu);
    core_->st.closeWrite(id_, Clock::now());
    core_->afterLocked();
    return {};
  }

  void setReadDeadline(Clock::time_point t) override {
    MutexLock lock(core_->mu);
    w_->readDeadline = t;
    w_->cv.notifyAll();
  }

  void setWriteDeadline(Clock::time_point t) override {
    MutexLock lock(core_->mu);
    w_->writeDeadline = t;
    w_->cv.notifyAll();
  }

  std::string localAddress() const override { return core_->conn->localAddress(); }
  std::string remoteAddress() const override { return core_->conn->remoteAddress(); }

 private:
  // Waits for a change of this stream; false once `deadline` has passed.
  bool waitLocked(MutexLock& lk, Clock::time_point deadline) REQUIRES(core_->mu) {
    if (deadline == kNoDeadline) {
      w_->cv.wait(lk);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    w_->cv.waitUntil(lk, deadline);
    return true;
  }

  std::shared_ptr<MuxCore> core_;
  const uint32_t id_;
  std::shared_ptr<StreamWait> w_;
};

void readLoop(const std::shared_ptr<MuxCore>& core) {
  uint8_t hdr[kMuxHeaderSize];
  for (;;) {
    if (Status s = readFull(*core->conn, hdr); !s) {
      MutexLock lock(core->mu);
      core->failLocked("link read failed", s.error());
      return;
    }
    MuxHeader h = decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize>(hdr));
    MuxState::Payload p;
    std::optional<size_t> refusing;
    {
      MutexLock lock(core->mu);
      auto r = core->st.onHeader(h, Clock::now());
      refusing = core->st.takeRefusalNotice();
      core->afterLocked();
      if (!r) return;
      p = std::move(r.value());
    }
    if (refusing) {
      logf("link to %s: refusing new streams: %zu already open", core->conn->remoteAddress().c_str(), *refusing);
    }
    if (p.length == 0) continue;
    if (p.keep) {
      if (Status s = readFull(*core->conn, p.chunk.span()); !s) {
        MutexLock lock(core->mu);
        core->failLocked("link read failed", s.error());
        return;
      }
      MutexLock lock(core->mu);
      core->st.onPayload(p.streamID, std::move(p.chunk));
      core->afterLocked();
    } else {
      uint8_t scratch[16384];
      uint32_t left = p.length;
      while (left > 0) {
        uint32_t want = std::min<uint32_t>(left, sizeof scratch);
        if (Status s = readFull(*core->conn, std::span<uint8_t>(scratch, want)); !s) {
          MutexLock lock(core->mu);
          core->failLocked("link read failed", s.error());
          return;
        }
        left -= want;
      }
    }
  }
}

void controlLoop(const std::shared_ptr<MuxCore>& core) {
  MutexLock lk(core->mu);
  for (;;) {
    if (core->st.hasOutput()) {
      const bool ending = core->st.ended();
      lk.unlock();
      // While ending, a writer stuck on a dead connection must not keep the
      // go away (and the close below) waiting for long.
      const bool locked = core->writeMu.tryLockFor(ending ? Duration(std::chrono::seconds(1)) : core->cfg.writeTimeout);
      lk.lock();
      if (!locked) {
        if (ending) break;
        continue;
      }
      Bytes out = core->st.takeOutput();
      lk.unlock();
      Status s = core->writeConn(out);
      core->writeMu.unlock();
      lk.lock();
      if (!s) core->failLocked("link write failed", s.error());
      continue;
    }
    if (core->st.ended()) break;
    core->st.onTimer(Clock::now());
    core->afterLocked();
    if (core->st.hasOutput() || core->st.ended()) continue;
    core->controlCv.waitUntil(lk, core->st.nextDeadline());
  }
  lk.unlock();
  core->conn->close();
}

}  // namespace

Result<std::unique_ptr<MuxSession>> MuxSession::start(std::shared_ptr<Stream> conn, MuxRole role, MuxConfig cfg) {
  std::unique_ptr<MuxSession> s(new MuxSession);
  conn->setDeadline(kNoDeadline);
  s->core_ = std::make_shared<MuxCore>(std::move(conn), role, cfg);
  auto core = s->core_;
  try {
    s->reader_ = std::thread([core] { readLoop(core); });
    s->control_ = std::thread([core] { controlLoop(core); });
  } catch (const std::system_error& e) {
    // Out of threads: the session never runs. Closing the connection ends
    // a reader already started; the destructor joins it.
    logf("link: cannot start a multiplexer thread: %s", e.what());
    {
      MutexLock lock(core->mu);
      core->st.fail(Error("cannot start the link's threads"));
      core->afterLocked();
    }
    core->conn->close();
    return Error("cannot start the link's threads");
  }
  return s;
}

MuxSession::~MuxSession() {
  close();
  if (reader_.joinable()) reader_.join();
  if (control_.joinable()) control_.join();
}

Result<std::unique_ptr<Stream>> MuxSession::open(Duration wait) {
  const Clock::time_point deadline = deadlineIn(wait);
  MutexLock lk(core_->mu);
  while (!core_->st.canOpen()) {
    if (Clock::now() >= deadline) return Error(kErrTimeout);
    core_->sessionCv.waitUntil(lk, deadline);
  }
  auto id = core_->st.open(Clock::now());
  if (!id) return id.error();
  auto w = std::make_shared<StreamWait>();
  core_->waits[id.value()] = w;
  core_->afterLocked();
  return std::unique_ptr<Stream>(new MuxStream(core_, id.value(), std::move(w)));
}

Result<std::unique_ptr<Stream>> MuxSession::accept() {
  MutexLock lk(core_->mu);
  for (;;) {
    if (core_->st.ended()) {
      return core_->st.endError() ? *core_->st.endError() : Error(kErrLinkClosed);
    }
    if (auto id = core_->st.accept()) {
      auto w = std::make_shared<StreamWait>();
      core_->waits[*id] = w;
      core_->afterLocked();
      return std::unique_ptr<Stream>(new MuxStream(core_, *id, std::move(w)));
    }
    core_->sessionCv.wait(lk);
  }
}

Status MuxSession::ping(Duration timeout) {
  const Clock::time_point deadline = deadlineIn(timeout);
  MutexLock lk(core_->mu);
  uint32_t v = core_->st.ping(Clock::now());
  core_->afterLocked();
  for (;;) {
    if (core_->st.ended()) {
      return core_->st.endError() ? *core_->st.endError() : Error(kErrLinkClosed);
    }
    if (core_->st.pingAnswered(v)) return {};
    if (Clock::now() >= deadline) return Error(kErrTimeout);
    core_->sessionCv.waitUntil(lk, deadline);
  }
}

void MuxSession::close() {
  MutexLock lock(core_->mu);
  core_->st.goAway(kGoAwayNormal);
  core_->afterLocked();
}

StopSignal& MuxSession::done() { return core_->done; }

std::optional<Error> MuxSession::error() const {
  MutexLock lock(core_->mu);
  if (!core_->st.ended()) return std::nullopt;
  return core_->st.endError();
}

}  // namespace qlm
