/*
 * Keeps one authenticated session with the mesh service alive, on a thread that dials, proves the
 * device's identity, reads messages and retries after a growing wait. run() repeats session(),
 * which dials and hands the connection to converse() for the handshake and read loop; dispatch()
 * then routes each decoded message to the host or to a waiting request(). Calls from other threads
 * share the connection, its state and the table of waiting requests under mu_, and copy what they
 * need before writing or waiting.
 */
#include "core/account/mesh_service.h"

#include "core/account/http_client.h"
#include "core/account/service_url.h"
#include "core/base/codec.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/proto/labels.h"

namespace qlm {
namespace {

constexpr Duration kDialTimeout = std::chrono::seconds(20);
constexpr Duration kHandshakeTimeout = std::chrono::seconds(20);
constexpr Duration kKeepAlive = std::chrono::seconds(25);
constexpr Duration kSendTimeout = std::chrono::seconds(10);
constexpr Duration kFreshDelayAfter = std::chrono::seconds(60);
constexpr Duration kMaxDoubling = std::chrono::seconds(120);
constexpr int kNormalClosure = 1000;

}  // namespace

// The reset comes before the delay is read: after a wait of 64 s, a session of 90 s gives 1 s now
// and 2 s next. The limit is tested before doubling, so 64 becomes 128 and stays there.
Duration Backoff::next(Duration lasted) {
  if (lasted > kFreshDelayAfter) delay_ = std::chrono::seconds(1);
  Duration wait = delay_;
  if (delay_ < kMaxDoubling) delay_ *= 2;
  return wait;
}

std::shared_ptr<Service> startService(MeshHost& host, ServiceThreads& threads, const std::string& base) {
  // Shared ownership from the start is required, since converse() calls shared_from_this(). If no
  // thread starts, done_ is fired here so that waitDone() doesn't sit out its timeout.
  std::shared_ptr<Service> s(new Service(host, meshBase(base), host.accountId()));
  // The thread keeps the Service alive while it runs. Without one (the
  // group is closing, or no thread is to be had) the Service never runs.
  if (!threads.run(s, [s] { s->run(); })) s->done_.fire();
  return s;
}

Service::Service(MeshHost& host, std::string base, std::string account)
    : host_(host), base_(std::move(base)), account_(std::move(account)) {}

Service::~Service() = default;

void Service::close() { loop_.cancel(); }

std::pair<bool, std::string> Service::connected() {
  MutexLock lock(mu_);
  return {connected_, lastErr_};
}

int64_t Service::generation() {
  MutexLock lock(mu_);
  return gen_;
}

Status Service::send(const std::string& to, std::string_view data) {
  std::shared_ptr<WsConn> ws;
  {
    MutexLock lock(mu_);
    if (!connected_ || !ws_) return Error(kErrNotConnected);
    // The copy keeps the connection object alive after mu_ is released, even if the session ends
    // during the write.
    ws = ws_;
  }
  SvcMsg m;
  m.T = "signal";
  m.To = to;
  m.Data = std::string(data);
  auto text = encodeSvcMsg(m);
  if (!text) return text.error();
  return ws->write(std::move(text.value()), kSendTimeout);
}

Result<SvcMsg> Service::request(Clock::time_point deadline, SvcMsg m) {
  auto slot = std::make_shared<OneSlot<SvcMsg>>();
  std::shared_ptr<WsConn> ws;
  {
    MutexLock lock(mu_);
    if (!connected_ || !ws_) return Error(kErrNotConnected);
    m.Rid = std::to_string(++rid_);
    // The slot is registered before the message is written, because the session thread may read
    // the reply before write() returns here.
    waiters_[m.Rid] = slot;
    ws = ws_;
  }
  const std::string rid = m.Rid;
  auto forget = [&] {
    MutexLock lock(mu_);
    waiters_.erase(rid);
  };
  auto text = encodeSvcMsg(m);
  if (!text) {
    forget();
    return text.error();
  }
  // Writing and waiting share one deadline: with 10 s left and a write of 3 s, about 7 s remain
  // for the reply.
  if (Status w = ws->write(std::move(text.value()), deadline - Clock::now()); !w) {
    forget();
    return w.error();
  }
  auto reply = slot->wait(deadline - Clock::now());
  // Needed after a timeout, or the entry would stay in the table; after a reply dispatch() has
  // already erased it and this does nothing.
  forget();
  if (!reply) return Error(kErrTimeout, "context deadline exceeded");
  if (!reply->Ok) return Error(reply->Err.empty() ? "the service refused the request" : reply->Err);
  return std::move(*reply);
}

void Service::run() {
  Status entered = loop_.enter();
  Backoff backoff;
  while (entered && !loop_.cancelled()) {
    Clock::time_point start = Clock::now();
    Status st = session();
    std::map<std::string, std::shared_ptr<OneSlot<SvcMsg>>> orphans;
    {
      MutexLock lock(mu_);
      connected_ = false;
      if (!st) lastErr_ = st.error().message();
      // Taking the whole table under the lock lets the slots be filled outside it, and leaves an
      // empty table for the next session.
      orphans.swap(waiters_);
    }
    // The service answers a request on the session that carried it: with
    // the session gone, requests still waiting fail now, not at their
    // deadlines.
    SvcMsg gone;
    gone.T = "reply";
    gone.Err = kErrNotConnected.text;
    for (auto& [rid, slot] : orphans) slot->offer(gone);
    host_.hubEnded(this);
    if ((!st && st.error().is(kErrRemoved)) || loop_.cancelled()) break;
    logf("service: %s", st ? "session ended" : st.error().message().c_str());
    // The time measured includes dialing and the handshake. Those two at their limits take 20 + 20
    // = 40 s, below the 60 s threshold, so such a failed attempt doesn't reset the delay.
    if (!loop_.sleep(backoff.next(Clock::now() - start))) break;
  }
  if (!entered) {
    logf("service: %s", entered.error().message().c_str());
    MutexLock lock(mu_);
    lastErr_ = entered.error().message();
  }
  loop_.leave();
  done_.fire();
}

Status Service::session() {
  auto url = meshConnectURL(base_, account_, host_.deviceId(), plainServiceAllowed());
  if (!url) return url.error();
  int status = 0;
  auto dialed = loop_.dial(url.value(), kDialTimeout, &status);
  if (!dialed) {
    // A 403 to the dial counts as removal, just like a "removed" message: the host is told, and
    // kErrRemoved makes run() stop instead of retrying.
    if (status == 403) {
      host_.markRemoved();
      return Error(kErrRemoved);
    }
    return dialed.error();
  }
  std::shared_ptr<WsConn> ws = dialed.value();
  Status st = converse(*ws, ws);
  // Whatever ended the session also drops the connection.
  ws->close(kNormalClosure);
  return st;
}

Result<SvcMsg> Service::readMsg(WsConn& ws, Clock::time_point deadline) {
  auto text = ws.read(deadline);
  if (!text) return text.error();
  return decodeSvcMsg(text.value());
}

Status Service::converse(WsConn& ws, const std::shared_ptr<WsConn>& shared) {
  // The handshake: challenge, auth, then ready (or removed), within 20 s.
  Clock::time_point deadline = deadlineIn(kHandshakeTimeout);
  auto first = readMsg(ws, deadline);
  if (!first) return first.error();
  if (first->T == "removed") {
    host_.markRemoved();
    return Error(kErrRemoved);
  }
  if (first->T != "challenge" || first->Nonce.empty()) {
    return Error(strf("unexpected %s", goQuote(first->T).c_str()));
  }
  // The signature covers label, nonce, account and device ID, the last three separated by
  // newlines. For nonce "n", account "a" and device "d" the text is the label followed by
  // "n\na\nd".
  std::string signedText = std::string(kServiceAuthLabel) + first->Nonce + "\n" + account_ + "\n" + host_.deviceId();
  SvcMsg auth;
  auth.T = "auth";
  auth.Sig = base64UrlEncode(host_.sign(asBytes(signedText)));
  QLM_TRY(ws.sendNow(encodeSvcMsg(auth).value()));
  auto ready = readMsg(ws, deadline);
  if (!ready) return ready.error();
  if (ready->T == "removed") {
    host_.markRemoved();
    return Error(kErrRemoved);
  }
  if (ready->T != "ready") return Error(strf("sign-in to the service failed: %s", ready->Err.c_str()));

  {
    MutexLock lock(mu_);
    // The state is set before setHub() publishes this object, so a caller that finds it in the hub
    // slot can send at once.
    ws_ = shared;
    connected_ = true;
    lastErr_.clear();
    ++gen_;
  }
  // A "ready" without a device list counts as an empty list, unlike a later "devices" message,
  // which is ignored when it has none.
  const std::vector<Device> listed = ready->Devices.value_or(std::vector<Device>{});
  host_.setDevices(listed);
  host_.setHub(shared_from_this());
  // A rename made while no session was up reaches the service now. The
  // reply, read by this loop, is dropped: nobody waits for it.
  const std::string name = host_.deviceName();
  for (const Device& d : listed) {
    if (d.ID != host_.deviceId() || d.Name == name || name.empty()) continue;
    SvcMsg rename;
    rename.T = "rename";
    rename.Name = name;
    // rid_ is atomic because this increment runs without mu_. Drawing from the same counter as
    // request() keeps this reply from matching another caller's slot.
    rename.Rid = std::to_string(++rid_);
    if (auto text = encodeSvcMsg(rename)) (void)ws.sendNow(text.value());
  }
  auto keepAlive = loop_.every(kKeepAlive, [&ws] { (void)ws.sendNow("ping"); });

  for (;;) {
    if (loop_.cancelled()) return Error(kErrCancelled);
    auto text = ws.read(Clock::time_point::max());
    if (!text) return text.error();
    // The answer to the keep-alive is plain text and would fail to decode as a message.
    if (text.value() == "pong") continue;
    auto m = decodeSvcMsg(text.value());
    if (!m) {
      debugf("service: unreadable message (%zu bytes): %s", text.value().size(), m.error().message().c_str());
      continue;
    }
    debugf("service <- %s from %s (%zu bytes)", m->T.c_str(), m->From.c_str(), text.value().size());
    if (m->T == "removed") {
      host_.markRemoved();
      return Error(kErrRemoved);
    }
    dispatch(m.value());
  }
}

void Service::dispatch(const SvcMsg& m) {
  if (m.T == "reply") {
    std::shared_ptr<OneSlot<SvcMsg>> slot;
    {
      MutexLock lock(mu_);
      auto it = waiters_.find(m.Rid);
      if (it == waiters_.end()) return;  // unknown or expired: dropped
      slot = it->second;
      // Erasing the entry along with the lookup means a second reply with the same Rid finds no
      // slot and is dropped.
      waiters_.erase(it);
    }
    slot->offer(m);
  } else if (m.T == "signal") {
    if (!m.From.empty() && !m.Data.empty()) host_.onSignal(m.From, m.Data);
  } else if (m.T == "devices") {
    if (m.Devices) host_.setDevices(*m.Devices);
  } else if (m.T == "error") {
    // The service refused something that has no reply, such as a signal
    // over this device's limit; the punching session waiting on it runs
    // into its own time-out.
    logf("service: %s", goQuote(cutUtf8(m.Err, 200)).c_str());
  }
}

}  // namespace qlm
