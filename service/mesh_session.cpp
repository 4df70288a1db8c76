/*
 * Drives one device's connection from challenge to close as a small state machine. Incoming text
 * is dispatched by state: before authentication one signature message is accepted and given to a
 * worker, afterwards signals go straight to the mesh and requests go through the worker pool.
 * State changes happen under the session's lock, while sends and mesh calls are made after it is
 * released. Worker jobs hold a shared pointer to the session, so it must be owned by one before
 * text arrives.
 */
#include "service/mesh_session.h"

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/json_raw.h"
#include "service/mesh.h"

namespace qlm::svc {
namespace {

std::string deniedMessage(const std::string& why) { return dumpJson(Json{{"t", "denied"}, {"err", why}}); }

bool isRequest(const std::string& t) { return t == "remove" || t == "rename" || t == "delete_account" || t == "token"; }

}  // namespace

MeshSession::MeshSession(Mesh& mesh, DeviceRecord device, std::string clientIp, std::weak_ptr<PeerLink> link)
    : mesh_(mesh),
      device_(std::move(device)),
      clientIp_(std::move(clientIp)),
      nonce_(base64UrlEncode(randomBytes(32))),
      link_(std::move(link)) {}

void MeshSession::start() { send(dumpJson(Json{{"t", "challenge"}, {"nonce", nonce_}})); }

bool MeshSession::send(std::string text) {
  if (state() == State::Closed) return false;
  std::shared_ptr<PeerLink> l = link_.lock();
  return l && l->sendText(std::move(text));
}

void MeshSession::endWith(const std::string& lastMessage) {
  {
    // The first caller to reach Closed wins, so the last message and the close are issued once
    // even when several threads end the session together.
    MutexLock l(mu_);
    if (state_ == State::Closed) return;
    state_ = State::Closed;
  }
  std::shared_ptr<PeerLink> l = link_.lock();
  if (!l) return;
  // This goes to the link directly because send() refuses everything once the state is Closed.
  if (!lastMessage.empty()) l->sendText(lastMessage);
  l->closeAfterFlush();
}

bool MeshSession::markReady() {
  MutexLock l(mu_);
  // The connection may have ended while a worker checked the signature; a closed session must not
  // become Ready again.
  if (state_ != State::Verifying) return false;
  state_ = State::Ready;
  return true;
}

bool MeshSession::authenticated() const { return state() == State::Ready; }

MeshSession::State MeshSession::state() const {
  MutexLock l(mu_);
  return state_;
}

void MeshSession::onText(std::string text) {
  State st = state();
  if (st == State::Ready) {
    handleReady(text);
    return;
  }
  if (st != State::Challenged) {
    // Nothing may arrive between "auth" and "ready".
    if (st == State::Verifying) endWith(deniedMessage("unexpected message before ready"));
    return;
  }
  auto msg = parseJson(text);
  std::string t, sig;
  if (msg && msg.value().is_object()) {
    (void)readString(msg.value(), "t", t);
    (void)readString(msg.value(), "sig", sig);
  }
  if (t != "auth" || sig.empty()) {
    endWith(deniedMessage("expected auth"));
    return;
  }
  {
    // The state read at the top was only a copy; another thread may have ended the session since,
    // so it is tested again together with the change.
    MutexLock l(mu_);
    if (state_ != State::Challenged) return;
    state_ = State::Verifying;
  }
  auto self = shared_from_this();
  if (!mesh_.workers().post([self, sig] { self->mesh_.verifyAuth(self, sig); })) {
    endWith(deniedMessage("service stopping"));
  }
}

void MeshSession::handleReady(const std::string& text) {
  if (text == "ping") {
    send("pong");
    return;
  }
  if (text == "pong") return;
  auto msg = parseJson(text);
  if (!msg || !msg.value().is_object()) {
    debugf("service: unreadable message (%zu bytes) from %s", text.size(), device_.id.c_str());
    return;
  }
  std::string t;
  if (!readString(msg.value(), "t", t)) return;
  debugf("service <- %s from %s (%zu bytes)", t.c_str(), device_.id.c_str(), text.size());
  if (t == "signal") {
    std::string to;
    if (!readString(msg.value(), "to", to) || to.empty()) return;
    // The member is cut out of the original text because parsing and dumping it again could change
    // its bytes.
    std::optional<std::string_view> data = rawMember(text, "data");
    if (!data || data->empty() || *data == "null") return;
    mesh_.forwardSignal(*this, to, *data);
    return;
  }
  if (!isRequest(t)) return;
  std::string rid;
  if (!readString(msg.value(), "rid", rid) || rid.empty() || rid.size() > 64) return;
  // fetch_add returns the count before this request: with a limit of 8, the eighth sees 7 and
  // passes, the ninth sees 8, is counted back out and refused.
  if (pendingRequests.fetch_add(1) >= mesh_.options().maxPendingRequests) {
    pendingRequests.fetch_sub(1);
    send(dumpJson(Json{{"t", "reply"}, {"rid", rid}, {"ok", false}, {"err", "too many requests"}}));
    return;
  }
  auto self = shared_from_this();
  if (!mesh_.workers().post([self, text] {
        self->mesh_.handleRequest(self, text);
        self->pendingRequests.fetch_sub(1);
      })) {
    pendingRequests.fetch_sub(1);
  }
}

void MeshSession::onClosed() {
  {
    MutexLock l(mu_);
    // Closing comes before detaching, so a thread that still holds the session can no longer send
    // through it.
    state_ = State::Closed;
  }
  mesh_.detach(shared_from_this());
}

}  // namespace qlm::svc
