// The mesh bus over PostgreSQL. Each process is a row of `instances`
// (renewed every kInstanceHeartbeat, expiring after kInstanceLifetime) and
// listens on two channels: "qlm_all" for account changes and its own
// "qlm_<instance>" for signals and replacements addressed to it. A message
// is "kind\nsender\nserial\naccount\ndevice\nextra\nbody"; the messages of
// one batch for one channel share notifications (bus_pack.h); one too large
// for a notification is kept in `bus_payloads` and the notification
// carries "@<row id>". The serial keeps PostgreSQL from folding two equal
// notifications of one transaction into one.
//
// Threads: a sender drains the queue in batches (one round trip per
// batch); a listener receives, renews the heartbeat and reaps processes
// that stopped renewing theirs. Both are joined by stop().
#include <poll.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "service/bus_pack.h"
#include "service/mesh_bus.h"
#include "service/pg.h"

namespace qlm::svc {
namespace {

constexpr const char* kAllChannel = "qlm_all";
// Notification payloads must stay below 8000 bytes.
constexpr size_t kInlinePayload = 7000;
// Queued and not yet sent; more is dropped (and logged once per episode).
constexpr size_t kMaxQueued = 64u << 20;
constexpr size_t kBatchItems = 1000;
constexpr size_t kBatchBytes = 2u << 20;
// How long the sender lets messages gather after the first of a batch, so
// that a busy process sends one round trip and a few shared notifications
// for many of them rather than one for each.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr auto kPayloadLifetime = "1 minute";
// Batches of at most this many notifications pass them as plain values.
constexpr size_t kPreparedNotes = 8;

// Splits `text` at its first six newlines; false when it has fewer.
bool splitMessage(std::string_view text, std::string_view (&f)[7]) {
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    f[i] = text.substr(at, nl - at);
    at = nl + 1;
  }
  f[6] = text.substr(at);
  return true;
}

class PgBus final : public MeshBus {
 public:
  PgBus(std::string uri, const WallClock& clock, std::string id)
      : uri_(std::move(uri)), clock_(clock), id_(std::move(id)), own_("qlm_" + id_), pool_(uri_, 4, PgCommit::Fast) {}
  ~PgBus() override { stop(); }

  Status start(BusSink& sink) override {
    sink_ = &sink;
    auto beat = PgConn::connect(uri_, PgCommit::Fast);
    if (!beat) return beat.error();
    beat_ = std::move(beat.value());
    QLM_TRY(register_());
    QLM_TRY(listen());
    auto send = PgConn::connect(uri_, PgCommit::Fast);
    if (!send) return send.error();
    send_ = std::move(send.value());
    started_ = true;
    sender_ = std::thread([this] { sendLoop(); });
    listener_ = std::thread([this] { listenLoop(); });
    return {};
  }

  void stop() override {
    if (!started_ || stopping_.exchange(true)) return;
    {
      MutexLock l(mu_);
      cv_.notifyAll();
      queued_.notifyAll();
    }
    if (listener_.joinable()) listener_.join();
    if (sender_.joinable()) sender_.join();  // after the queue is drained
    // Withdraw: this process's devices are offline now for the others.
    auto gone = beat_->exec("DELETE FROM presence WHERE instance = $1 RETURNING account, device", {id_});
    if (gone) {
      std::set<std::string> accounts;
      for (int i = 0; i < gone.value().rows(); ++i) {
        accounts.insert(gone.value().text(i, 0));
        (void)beat_->exec("UPDATE devices SET last_seen = $3 WHERE account = $1 AND id = $2",
                          {gone.value().text(i, 0), gone.value().text(i, 1), pgInt(clock_.nowMs())});
      }
      for (const std::string& a : accounts) sendNow(kAllChannel, message('c', a, "", "", ""));
    }
    (void)beat_->exec("DELETE FROM instances WHERE id = $1", {id_});
  }

  const std::string& instance() const override { return id_; }

  Status online(const std::string& accountId, const std::string& deviceId, const std::string& session,
                const std::string& clientIp) override {
    auto c = pool_.acquire();
    if (!c) return c.error();
    std::string before, beforeSession;
    QLM_TRY(pgTransaction(**c, [&]() -> Status {
      auto old = (*c)->exec("SELECT instance, session FROM presence WHERE account = $1 AND device = $2 FOR UPDATE",
                            {accountId, deviceId});
      if (!old) return old.error();
      if (old.value().rows() && old.value().text(0, 0) != id_) {
        before = old.value().text(0, 0);
        beforeSession = old.value().text(0, 1);
      }
      QLM_TRY((*c)->exec("INSERT INTO presence(account, device, instance, session, ip) VALUES($1, $2, $3, $4, $5) "
                         "ON CONFLICT(account, device) DO UPDATE SET instance = excluded.instance, "
                         "session = excluded.session, ip = excluded.ip",
                         {accountId, deviceId, id_, session, clientIp}));
      return {};
    }));
    if (!before.empty()) enqueue("qlm_" + before, message('x', accountId, deviceId, beforeSession, ""));
    return {};
  }

  void offline(const std::string& accountId, const std::string& deviceId, const std::string& session) override {
    auto c = pool_.acquire();
    if (!c) {
      logf("mesh bus: %s", c.error().message().c_str());
      return;
    }
    auto r = (*c)->exec("DELETE FROM presence WHERE account = $1 AND device = $2 AND session = $3",
                        {accountId, deviceId, session});
    if (!r) logf("mesh bus: %s", r.error().message().c_str());
  }

  Result<std::vector<RemoteDevice>> remote(const std::string& accountId) override {
    auto c = pool_.acquire();
    if (!c) return c.error();
    auto r = (*c)->exec(
        "SELECT p.device, p.instance, p.ip FROM presence p JOIN instances i ON i.id = p.instance "
        "WHERE p.account = $1 AND p.instance <> $2 AND i.expires > now()",
        {accountId, id_});
    if (!r) return r.error();
    std::vector<RemoteDevice> out;
    for (int i = 0; i < r.value().rows(); ++i) {
      out.push_back({r.value().text(i, 0), r.value().text(i, 1), r.value().text(i, 2)});
    }
    return out;
  }

  void signal(const std::string& instance, const std::string& accountId, const std::string& deviceId,
              std::string message) override {
    enqueue("qlm_" + instance, this->message('s', accountId, deviceId, "", message));
  }
  void changed(const std::string& accountId) override { enqueue(kAllChannel, message('c', accountId, "", "", "")); }
  void removed(const std::string& accountId, const std::string& deviceId) override {
    enqueue(kAllChannel, message('r', accountId, deviceId, "", ""));
  }
  void deleted(const std::string& accountId) override { enqueue(kAllChannel, message('d', accountId, "", "", "")); }

 private:
  std::string message(char kind, const std::string& account, const std::string& device, const std::string& extra,
                      const std::string& body) {
    std::string m;
    m.reserve(body.size() + account.size() + device.size() + extra.size() + 64);
    m += kind;
    m += '\n';
    m += id_;
    m += '\n';
    m += std::to_string(serial_.fetch_add(1));
    m += '\n';
    m += account;
    m += '\n';
    m += device;
    m += '\n';
    m += extra;
    m += '\n';
    m += body;
    return m;
  }

  // Instance and channel names are this process's own hex ID, never input.
  Status listen() {
    QLM_TRY(beat_->script(strf("LISTEN %s; LISTEN %s", kAllChannel, own_.c_str())));
    return {};
  }

  Status register_() {
    auto r = beat_->exec(
        "INSERT INTO instances(id, expires) VALUES($1, now() + make_interval(secs => $2)) "
        "ON CONFLICT(id) DO UPDATE SET expires = excluded.expires",
        {id_, pgInt(std::chrono::seconds(kInstanceLifetime).count())});
    if (!r) return r.error();
    return {};
  }

  void enqueue(std::string channel, std::string payload) {
    MutexLock l(mu_);
    if (queuedBytes_ + payload.size() > kMaxQueued) {
      if (!overflowing_) logf("mesh bus: send queue full; messages dropped");
      overflowing_ = true;
      return;
    }
    overflowing_ = false;
    queuedBytes_ += payload.size();
    bool wasEmpty = queue_.empty();
    queue_.push_back({std::move(channel), std::move(payload)});
    // The sender waits only for an empty queue; while it gathers a batch
    // it sleeps its moment out undisturbed.
    if (wasEmpty) queued_.notifyOne();
  }

  void sendLoop() {
    for (;;) {
      std::vector<BusNote> batch;
      {
        MutexLock l(mu_);
        while (queue_.empty() && !stopping_) queued_.wait(l);
        if (queue_.empty()) return;  // stopping, and everything sent
        auto until = std::chrono::steady_clock::now() + kGather;
        while (!stopping_ && queue_.size() < kBatchItems && queuedBytes_ < kBatchBytes && queued_.waitUntil(l, until)) {
        }
        size_t bytes = 0;
        while (!queue_.empty() && batch.size() < kBatchItems && bytes < kBatchBytes) {
          bytes += queue_.front().payload.size();
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        queuedBytes_ -= bytes;
      }
      sendBatch(batch);
    }
  }

  // Connects the sender again after its connection broke; false when it
  // cannot (the batch is then dropped, and logged).
  bool reconnectSender() {
    if (!send_->broken()) return true;
    auto c = PgConn::connect(uri_, PgCommit::Fast);
    if (!c) {
      logf("mesh bus: %s", c.error().message().c_str());
      return false;
    }
    send_ = std::move(c.value());
    return true;
  }

  Status trySend(const std::vector<BusNote>& batch) {
    std::vector<BusNote> notes = packNotes(batch, kInlinePayload);
    std::vector<PgParam> params;  // channel and payload of each notification
    params.reserve(2 * notes.size());
    for (BusNote& o : notes) {
      params.emplace_back(std::move(o.channel));
      if (o.payload.size() <= kInlinePayload) {
        params.emplace_back(std::move(o.payload));
        continue;
      }
      auto id = send_->exec("INSERT INTO bus_payloads(body) VALUES($1) RETURNING id", {o.payload});
      if (!id) return id.error();
      params.emplace_back("@" + id.value().text(0, 0));
    }
    // A batch is usually a notification or two: they go as plain values to
    // a statement the server has prepared, since parsing the statement and
    // array literals would cost it more than the notifications themselves.
    size_t n = params.size() / 2;
    Result<PgResult> r = PgResult();
    if (n <= kPreparedNotes) {
      r = send_->execPrepared("qlm_notify_" + std::to_string(n), notifySql(n), params);
    } else {
      std::vector<std::string> channels, payloads;
      channels.reserve(n);
      payloads.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        channels.push_back(std::move(*params[2 * i]));
        payloads.push_back(std::move(*params[2 * i + 1]));
      }
      r = send_->execPrepared("qlm_notify_many",
                              "SELECT pg_notify(c, p) FROM unnest($1::text[], $2::text[]) AS t(c, p)",
                              {pgTextArray(channels), pgTextArray(payloads)});
    }
    if (!r) return r.error();
    return {};
  }

  // "SELECT pg_notify($1, $2), pg_notify($3, $4), ...": `n` notifications,
  // sent in the order given.
  static std::string notifySql(size_t n) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < n; ++i) {
      if (i) sql += ", ";
      sql += strf("pg_notify($%zu, $%zu)", 2 * i + 1, 2 * i + 2);
    }
    return sql;
  }

  void sendBatch(const std::vector<BusNote>& batch) {
    if (!reconnectSender()) return;
    Status s = trySend(batch);
    if (s) return;
    if (send_->broken()) {
      if (reconnectSender() && trySend(batch)) return;
      logf("mesh bus: %zu messages lost: %s", batch.size(), s.error().message().c_str());
      return;
    }
    // One message the server refused (say, text it cannot hold): send the
    // rest one by one.
    for (const BusNote& o : batch) {
      Status one = trySend({o});
      if (!one) logf("mesh bus: message dropped: %s", one.error().message().c_str());
    }
  }

  void sendNow(const std::string& channel, const std::string& payload) {
    if (payload.size() > kInlinePayload) return;
    auto r = beat_->exec("SELECT pg_notify($1, $2)", {channel, payload});
    if (!r) logf("mesh bus: %s", r.error().message().c_str());
  }

  void listenLoop() {
    auto nextBeat = std::chrono::steady_clock::now() + kInstanceHeartbeat;
    while (!stopping_) {
      if (beat_->broken()) {
        if (!reconnectListener()) {
          MutexLock l(mu_);
          if (!stopping_) cv_.waitUntil(l, std::chrono::steady_clock::now() + std::chrono::seconds(1));
          continue;
        }
      }
      pollfd p{PQsocket(beat_->raw()), POLLIN, 0};
      int n = ::poll(&p, 1, 250);
      if (n > 0) {
        if (!PQconsumeInput(beat_->raw())) continue;  // broken: reconnected above
        while (PGnotify* note = PQnotifies(beat_->raw())) {
          std::string payload = note->extra ? note->extra : "";
          PQfreemem(note);
          deliver(payload);
        }
      }
      if (std::chrono::steady_clock::now() >= nextBeat) {
        nextBeat = std::chrono::steady_clock::now() + kInstanceHeartbeat;
        heartbeat();
      }
    }
  }

  // Notifications were missed while the connection was down: this
  // process's sessions end, and their devices come back to a known state.
  bool reconnectListener() {
    auto c = PgConn::connect(uri_, PgCommit::Fast);
    if (!c) return false;
    beat_ = std::move(c.value());
    if (!register_() || !listen()) return false;
    logf("mesh bus: connection to the database restored; sessions restart");
    sink_->busLost();
    return true;
  }

  void deliver(const std::string& payload) {
    if (!payload.empty() && payload[0] == '@') {
      auto r = beat_->exec("SELECT body FROM bus_payloads WHERE id = $1::bigint", {payload.substr(1)});
      if (!r || !r.value().rows()) return;
      deliverOne(r.value().text(0, 0));
      return;
    }
    for (const std::string& m : unpackNote(payload)) deliverOne(m);
  }

  void deliverOne(std::string_view payload) {
    std::string_view f[7];
    if (!splitMessage(payload, f) || f[0].size() != 1 || f[1] == id_) return;
    const std::string account(f[3]);
    const std::string device(f[4]);
    switch (f[0][0]) {
      case 's':
        sink_->busSignal(account, device, std::string(f[6]));
        break;
      case 'c':
        sink_->busChanged(account);
        break;
      case 'r':
        sink_->busRemoved(account, device);
        break;
      case 'd':
        sink_->busDeleted(account);
        break;
      case 'x':
        sink_->busReplaced(account, device, std::string(f[5]));
        break;
      default:
        break;
    }
  }

  void heartbeat() {
    auto r = beat_->exec("UPDATE instances SET expires = now() + make_interval(secs => $2) WHERE id = $1",
                         {id_, pgInt(std::chrono::seconds(kInstanceLifetime).count())});
    if (!r) {
      logf("mesh bus: heartbeat: %s", r.error().message().c_str());
      return;
    }
    if (r.value().changed() == 0) {
      logf("mesh bus: this process was taken for dead; sessions restart");
      (void)register_();
      sink_->busLost();
    }
    // Processes that stopped renewing: their devices are offline.
    auto gone = beat_->exec(
        "WITH dead AS (DELETE FROM instances WHERE expires < now() RETURNING id), "
        "gone AS (DELETE FROM presence WHERE instance IN (SELECT id FROM dead) RETURNING account, device) "
        "UPDATE devices d SET last_seen = $1 FROM gone WHERE d.account = gone.account AND d.id = gone.device "
        "RETURNING d.account",
        {pgInt(clock_.nowMs())});
    if (!gone) {
      logf("mesh bus: %s", gone.error().message().c_str());
      return;
    }
    std::set<std::string> accounts;
    for (int i = 0; i < gone.value().rows(); ++i) accounts.insert(gone.value().text(i, 0));
    for (const std::string& a : accounts) {
      sink_->busChanged(a);
      changed(a);
    }
    (void)beat_->exec(strf("DELETE FROM bus_payloads WHERE created < now() - interval '%s'", kPayloadLifetime));
  }

  const std::string uri_;
  const WallClock& clock_;
  const std::string id_;
  const std::string own_;
  PgPool pool_;
  BusSink* sink_ = nullptr;
  // The listener's connection (also the heartbeat's); the sender's own.
  std::unique_ptr<PgConn> beat_;
  std::unique_ptr<PgConn> send_;
  std::atomic<uint64_t> serial_{0};
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  Mutex mu_;
  CondVar cv_;      // the listener's pause before it connects again
  CondVar queued_;  // the sender's: the queue is no longer empty
  std::deque<BusNote> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool overflowing_ GUARDED_BY(mu_) = false;

  std::thread sender_;
  std::thread listener_;
};

}  // namespace

Result<std::unique_ptr<MeshBus>> openPgBus(const std::string& uri, const WallClock& clock) {
  std::string id = hexEncode(randomBytes(8));
  return std::unique_ptr<MeshBus>(new PgBus(uri, clock, std::move(id)));
}

}  // namespace qlm::svc
