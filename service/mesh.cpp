/*
 * Keeps track of which computers of an account are connected, and passes device lists and signals
 * between them. online_ holds the sessions of this process by account and device; elsewhere_ holds
 * what the optional bus last reported about devices connected to other processes. A session goes
 * through verifyAuth(), attach() and placeLocked() before it counts as online, and detach() takes
 * it out again. Changes go to the store first, then publish() sends new lists to the sessions here
 * and the bus tells the other processes, whose notices arrive in the bus methods. mu_ guards the
 * maps, and where publishMu_ is needed too it is taken first.
 */
#include "service/mesh.h"

#include <map>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/proto/contract.h"
#include "core/proto/device_id.h"
#include "service/api_error.h"
#include "service/tokens.h"

namespace qlm::svc {
namespace {

constexpr const char* kBadRequest = "The request could not be read.";
constexpr const char* kOtherComputer = "This sign-in belongs to another computer.";
constexpr const char* kTooManyDevices = "This account has too many computers. Remove one from the account first.";
constexpr const char* kNotOnAccount = "That computer is not on this account.";
constexpr const char* kTokenOtherComputer = "The account token belongs to another computer.";
constexpr size_t kMaxPlatform = 32;

// The last message to a session whose device is no longer on the account, also used when the whole
// account is deleted.
const std::string kRemoved = R"({"t":"removed"})";

// A computer name as stored: trimmed, valid UTF-8 without control
// characters, at most 64 bytes cut at a character boundary.
std::string cleanName(std::string_view raw) {
  // Control characters become spaces instead of vanishing, so "a\tb" is stored as "a b" and the
  // words stay apart.
  std::string fixed = fixUtf8(trimSpace(raw));
  std::string out;
  for (char c : fixed) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  // Trimmed a second time because a replaced control character or the cut can leave a space at the
  // end.
  return trimSpace(cutUtf8(out, kMaxDeviceName));
}

// Platform names are short words such as "linux-laptop"; anything else is dropped.
std::string cleanPlatform(const std::string& p) {
  // A name that is too long is dropped whole, not cut. Capitals are not accepted either, so
  // "Linux" gives "".
  if (p.size() > kMaxPlatform) return "";
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "";
  }
  return p;
}

}  // namespace

// signalsPerDevice_ is built from opt_, so opt_ has to be declared before it in the class: members
// are initialized in declaration order. A null bus means that no other process is consulted or
// told.
Mesh::Mesh(Store& store, WorkerPool& workers, const WallClock& clock, MeshOptions opt, MeshBus* bus)
    : store_(store),
      workers_(workers),
      clock_(clock),
      opt_(std::move(opt)),
      bus_(bus),
      signalsPerDevice_(opt_.signalsPerWindow, opt_.signalWindow, clock) {}

Mesh::~Mesh() { clear(); }

std::shared_ptr<MeshSession> Mesh::newSession(DeviceRecord device, std::string clientIp, std::weak_ptr<PeerLink> link) {
  return std::make_shared<MeshSession>(*this, std::move(device), std::move(clientIp), std::move(link));
}

// Builds the list as one receiver sees it; same_network depends on the receiver's address, so two
// receivers can get different texts. A session in room wins over an entry in away, and a null map
// counts as nobody online there. Callers hold mu_.
std::string Mesh::devicesJsonLocked(const std::vector<DeviceRecord>& rows, const Room* room, const Elsewhere* away,
                                    const std::string& receiverIp) {
  Json list = Json::array();
  for (const DeviceRecord& d : rows) {
    const std::string* ip = nullptr;  // the device's address while it is online
    if (room) {
      auto it = room->find(d.id);
      if (it != room->end()) ip = &it->second->clientIp();
    }
    if (!ip && away) {
      auto it = away->find(d.id);
      if (it != away->end()) ip = &it->second.clientIp;
    }
    Json j = {{"id", d.id}, {"name", d.name}, {"pub", d.pub}, {"created", d.created}};
    if (!d.platform.empty()) j["platform"] = d.platform;
    if (d.lastSeen > 0) j["last_seen"] = d.lastSeen;
    j["online"] = ip != nullptr;
    // The check for an empty receiverIp matters: without it, two devices whose addresses are both
    // unknown would count as being on the same network.
    j["same_network"] = ip != nullptr && !receiverIp.empty() && *ip == receiverIp;
    list.push_back(std::move(j));
  }
  return dumpJson(list);
}

// Builds each list once per receiver address, so five sessions behind one address share one text.
// The cache is good only for the rows and room it was filled from, so callers make a new one each
// time. The returned reference stays valid when more entries are added, as std::map does not move
// its elements.
const std::string& Mesh::listForLocked(std::map<std::string, std::string>& cache, const std::vector<DeviceRecord>& rows,
                                       const Room& room, const std::string& receiverIp) {
  auto f = cache.find(receiverIp);
  if (f != cache.end()) return f->second;
  const Elsewhere* away = nullptr;
  // The account is taken from the first row, so all rows must belong to one account.
  if (!rows.empty()) {
    auto e = elsewhere_.find(rows.front().accountId);
    if (e != elsewhere_.end()) away = &e->second;
  }
  return cache[receiverIp] = devicesJsonLocked(rows, &room, away, receiverIp);
}

// A failed bus read is logged and gives an empty map: devices connected to other processes then
// show as offline, but the list is still sent.
Mesh::Elsewhere Mesh::readElsewhere(const std::string& accountId) {
  Elsewhere out;
  if (!bus_) return out;
  auto r = bus_->remote(accountId);
  if (!r) {
    logf("mesh: %s", r.error().message().c_str());
    return out;
  }
  // std::move is only a cast here, so the key is read from d before the assignment empties it. If
  // an ID comes twice, the last entry stays.
  for (RemoteDevice& d : r.value()) out[d.deviceId] = std::move(d);
  return out;
}

// Registers a computer through its account token and answers with the account, the device ID and
// the current list. No session is needed: the device shows as online only if a session already
// exists for it.
Result<std::string> Mesh::join(const JoinRequest& req, const std::string& clientIp) {
  auto token = checkToken(store_, clock_, req.token);
  if (!token) return token.error();
  auto pub = parsePub(req.pub);
  if (!pub) return refuse(kErrBadRequest, kBadRequest);
  std::string keyText = pubText(pub.value());
  // The token carries the public key it belongs to, so it cannot be used to add a computer with
  // another key.
  if (keyText != token.value().pub) return refuse(kErrForbidden, kOtherComputer);
  const std::string& account = token.value().accountId;
  DeviceRecord d;
  d.accountId = account;
  d.id = deviceIDFromPub(pub.value());
  d.pub = keyText;
  d.dev = deviceNonce(pub.value()).substr(0, 22);
  d.name = cleanName(req.name);
  d.platform = cleanPlatform(req.platform);
  d.created = d.joined = clock_.nowMs();

  auto before = store_.devices(account);
  if (!before) return before.error();
  bool present = false;
  for (const DeviceRecord& r : before.value()) present = present || r.id == d.id;
  // A computer that is already listed may join again even when the account is full: with a limit
  // of 10 and 10 rows, only an eleventh ID is refused.
  if (!present && before.value().size() >= opt_.maxDevicesPerAccount) {
    return refuse(kErrForbidden, kTooManyDevices);
  }
  QLM_TRY(store_.putDevice(d));
  logf("account %s: device %s joined", account.c_str(), d.id.c_str());

  // Read again after the write, so that the answer contains the computer that just joined.
  auto rows = store_.devices(account);
  if (!rows) return rows.error();
  Elsewhere away = readElsewhere(account);
  std::string list;
  {
    MutexLock l(mu_);
    auto it = online_.find(account);
    list = devicesJsonLocked(rows.value(), it == online_.end() ? nullptr : &it->second, &away, clientIp);
  }
  // Called after mu_ is released, because publish() takes publishMu_ and then mu_ itself.
  publish(account);
  if (bus_) bus_->changed(account);
  return "{\"account\":" + dumpJson(Json(account)) + ",\"device\":" + dumpJson(Json(d.id)) + ",\"devices\":" + list +
         "}";
}

// Checks only that the device is on the account. Proof that the caller holds its key comes in
// verifyAuth().
Result<DeviceRecord> Mesh::checkConnect(const std::string& accountId, const std::string& deviceId) {
  if (accountId.empty() || deviceId.empty() || accountId.size() > 64 || deviceId.size() > 64) {
    return refuse(kErrBadRequest, kBadRequest);
  }
  auto d = store_.device(accountId, deviceId);
  if (!d) return d.error();
  // The program treats this refusal as its removal from the account.
  if (!d.value()) return refuse(kErrForbidden, "removed");
  return *d.value();
}

// Checks the signature that proves the session holds the device's private key, then attaches it.
// The row is read from the store here, so a removal since the session was created is noticed.
void Mesh::verifyAuth(const std::shared_ptr<MeshSession>& s, const std::string& sig) {
  auto d = store_.device(s->accountId(), s->deviceId());
  if (!d) {
    logf("mesh: %s", d.error().message().c_str());
    s->endWith(dumpJson(Json{{"t", "denied"}, {"err", "service error"}}));
    return;
  }
  if (!d.value()) {
    s->endWith(kRemoved);
    return;
  }
  auto pub = parsePub(d.value()->pub);
  auto sigBytes = base64UrlDecode(sig);
  // The signed bytes are the label followed by nonce, account and device on separate lines: for
  // "n1", "a1" and "d1" the label is followed by "n1\na1\nd1". The nonce binds the signature to
  // this session.
  std::string signedText = opt_.authLabel + s->nonce() + "\n" + s->accountId() + "\n" + s->deviceId();
  // The order counts: the values are read only once both decodings have succeeded, and the length
  // is checked before the verification.
  if (!pub || !sigBytes || sigBytes.value().size() != 64 ||
      !ed25519Verify(pub.value(), asBytes(signedText), sigBytes.value())) {
    logf("mesh: device %s of account %s failed authentication", s->deviceId().c_str(), s->accountId().c_str());
    s->endWith(dumpJson(Json{{"t", "denied"}, {"err", "bad signature"}}));
    return;
  }
  // The time of last contact is only informative, so a failed write is logged and the session
  // still goes online.
  auto touched = store_.touchDevice(s->accountId(), s->deviceId(), clock_.nowMs());
  if (!touched) logf("mesh: %s", touched.error().message().c_str());
  attach(s);
}

// Puts an authenticated session online. It is announced on the bus first, and every later path
// that does not attach it withdraws that announcement with offline().
void Mesh::attach(const std::shared_ptr<MeshSession>& s) {
  const std::string denied = dumpJson(Json{{"t", "denied"}, {"err", "service error"}});
  if (bus_) {
    Status on = bus_->online(s->accountId(), s->deviceId(), s->nonce(), s->clientIp());
    if (!on) {
      logf("mesh: %s", on.error().message().c_str());
      s->endWith(denied);
      return;
    }
  }
  std::shared_ptr<MeshSession> replaced;
  bool attached = false;
  {
    // Held from reading the rows until the session is placed. Otherwise a publish() running at the
    // same time could send a list from older rows after the newer one.
    MutexLock p(publishMu_);
    auto rows = store_.devices(s->accountId());
    if (!rows) {
      logf("mesh: %s", rows.error().message().c_str());
      s->endWith(denied);
    } else {
      bool listed = false;
      // The device may have been removed since verifyAuth() read its row, so membership is checked
      // once more.
      for (const DeviceRecord& r : rows.value()) listed = listed || r.id == s->deviceId();
      if (!listed) s->endWith(kRemoved);
      Elsewhere away = listed ? readElsewhere(s->accountId()) : Elsewhere();
      // the connection may have ended meanwhile
      MutexLock l(mu_);
      if (listed && s->markReady()) {
        attached = true;
        // A device connected here is kept out of elsewhere_, as in publish(), so that no remote
        // entry for it is left behind when its session here ends.
        away.erase(s->deviceId());
        elsewhere_[s->accountId()] = std::move(away);
        replaced = placeLocked(s, rows.value());
      }
    }
  }
  if (!attached) {
    if (bus_) bus_->offline(s->accountId(), s->deviceId(), s->nonce());
    return;
  }
  if (bus_) bus_->changed(s->accountId());
  // A newer session of the same device replaces the old one.
  if (replaced && replaced != s) replaced->endWith("");
  debugf("mesh: device %s of account %s online", s->deviceId().c_str(), s->accountId().c_str());
}

// Callers hold mu_ and get back the session that was displaced, so that they can end it after the
// lock is released.
std::shared_ptr<MeshSession> Mesh::placeLocked(const std::shared_ptr<MeshSession>& s,
                                               const std::vector<DeviceRecord>& rows) {
  std::shared_ptr<MeshSession> replaced;
  {
    Room& room = online_[s->accountId()];
    auto it = room.find(s->deviceId());
    if (it != room.end()) {
      replaced = it->second;
    } else {
      // Counts devices with a session, so replacing a session leaves the number as it was.
      ++onlineCount_;
    }
    // Stored before the lists are built, so that the new device appears as online in its own list
    // and in those of the others.
    room[s->deviceId()] = s;
    std::map<std::string, std::string> byIp;
    s->send("{\"t\":\"ready\",\"devices\":" + listForLocked(byIp, rows, room, s->clientIp()) + "}");
    for (auto& [id, other] : room) {
      if (other == s) continue;
      other->send("{\"t\":\"devices\",\"devices\":" + listForLocked(byIp, rows, room, other->clientIp()) + "}");
    }
  }
  return replaced;
}

void Mesh::detach(const std::shared_ptr<MeshSession>& s) {
  {
    MutexLock l(mu_);
    auto room = online_.find(s->accountId());
    if (room == online_.end()) return;
    auto it = room->second.find(s->deviceId());
    // A replaced session finds the newer one in its place and returns here; without the
    // comparison, its late end would take the new session offline.
    if (it == room->second.end() || it->second != s) return;
    room->second.erase(it);
    --onlineCount_;
    // Empty rooms are not kept: an account found in online_ has at least one session here, which
    // publish() and busChanged() rely on to skip the others.
    if (room->second.empty()) {
      online_.erase(room);
      elsewhere_.erase(s->accountId());
    }
  }
  // Copied because the job runs later on a worker, perhaps after the session is gone. The job also
  // captures this, so the Mesh has to outlive it.
  std::string account = s->accountId(), device = s->deviceId(), session = s->nonce();
  workers_.post([this, account, device, session] {
    auto touched = store_.touchDevice(account, device, clock_.nowMs());
    if (!touched) logf("mesh: %s", touched.error().message().c_str());
    if (bus_) bus_->offline(account, device, session);
    publish(account);
    if (bus_) bus_->changed(account);
  });
}

// Sends the current list to every session of the account here. publishMu_ covers both the read and
// the sending: if one call reads two devices and a later one three, the list with two cannot
// arrive last.
void Mesh::publish(const std::string& accountId) {
  MutexLock p(publishMu_);
  auto rows = store_.devices(accountId);
  if (!rows) {
    logf("mesh: %s", rows.error().message().c_str());
    return;
  }
  // The store and the bus are read before mu_ is taken, so that slow reads do not hold up signals
  // and sessions ending.
  Elsewhere away = readElsewhere(accountId);
  MutexLock l(mu_);
  auto room = online_.find(accountId);
  if (room == online_.end()) return;
  for (const auto& [id, s] : room->second) away.erase(id);
  elsewhere_[accountId] = std::move(away);
  std::map<std::string, std::string> byIp;
  for (auto& [id, s] : room->second) {
    s->send("{\"t\":\"devices\",\"devices\":" + listForLocked(byIp, rows.value(), room->second, s->clientIp()) + "}");
  }
}

// Passes a signal to another device of the sender's own account; the lookup uses from.accountId(),
// so a signal cannot reach another account. Only going over the limit is answered with an error,
// while an absent receiver or an oversized message is dropped with a debug line.
void Mesh::forwardSignal(MeshSession& from, const std::string& to, std::string_view rawData) {
  // Counted before the receiver is looked up, so signals that are dropped later use up the
  // allowance too.
  if (!signalsPerDevice_.allow(from.deviceId())) {
    debugf("mesh: signal from %s refused: over its limit", from.deviceId().c_str());
    from.send(dumpJson(Json{{"t", "error"}, {"err", kSignalLimitText}}));
    return;
  }
  std::shared_ptr<MeshSession> target;
  std::string instance;  // of the process holding the receiver, when not this one
  {
    MutexLock l(mu_);
    auto room = online_.find(from.accountId());
    if (room != online_.end()) {
      auto it = room->second.find(to);
      if (it != room->second.end()) target = it->second;
    }
    auto away = elsewhere_.find(from.accountId());
    if (!target && away != elsewhere_.end()) {
      auto it = away->second.find(to);
      if (it != away->second.end()) instance = it->second.instance;
    }
  }
  if (!target && instance.empty()) {
    debugf("mesh: signal from %s dropped: receiver not online on the account", from.deviceId().c_str());
    return;
  }
  std::string out;
  // The wrapper takes 32 bytes plus the device ID, so IDs of up to 32 characters fit without
  // growing the string.
  out.reserve(rawData.size() + 64);
  out += "{\"t\":\"signal\",\"from\":\"";
  out += from.deviceId();  // a device ID: base32 letters and digits only
  out += "\",\"data\":";
  // Inserted without parsing, so the caller has to pass exactly one complete JSON value.
  out += rawData;
  out += "}";
  // Measured with the wrapper included, so the data itself must be somewhat smaller than
  // kMaxMessage.
  if (out.size() >= kMaxMessage) {
    debugf("mesh: signal from %s dropped: %zu bytes", from.deviceId().c_str(), out.size());
    return;
  }
  if (target) {
    target->send(std::move(out));
  } else {
    // bus_ is not null here: instance comes from elsewhere_, and readElsewhere() fills that only
    // when there is a bus.
    bus_->signal(instance, from.accountId(), to, std::move(out));
  }
}

// Answers the request with the same rid. The text of a refusal is meant for the user and is sent
// as it is; other errors go to the log, and the client gets only a general text.
void Mesh::reply(MeshSession& s, const std::string& rid, const Status& outcome) {
  Json r = {{"t", "reply"}, {"rid", rid}, {"ok", outcome.ok()}};
  if (!outcome) {
    if (isRefusal(outcome.error())) {
      r["err"] = outcome.error().message();
    } else {
      logf("mesh: %s", outcome.error().message().c_str());
      r["err"] = kInternalText;
    }
  }
  s.send(dumpJson(r));
}

// Handles the requests of a session about its own account. Text that is not a JSON object and
// unknown types of request are ignored without a reply.
void Mesh::handleRequest(const std::shared_ptr<MeshSession>& s, const std::string& text) {
  auto msg = parseJson(text);
  if (!msg || !msg.value().is_object()) return;
  const Json& m = msg.value();
  std::string t, rid, id, name, token;
  (void)readString(m, "t", t);
  (void)readString(m, "rid", rid);
  const std::string& account = s->accountId();

  if (t == "remove") {
    (void)readString(m, "id", id);
    if (id.empty() || id.size() > 64) return reply(*s, rid, refuse(kErrNotFound, kNotOnAccount));
    auto removed = store_.removeDevice(account, id);
    if (!removed) return reply(*s, rid, removed.error());
    if (!removed.value()) return reply(*s, rid, refuse(kErrNotFound, kNotOnAccount));
    logf("account %s: device %s removed by device %s", account.c_str(), id.c_str(), s->deviceId().c_str());
    // Replies before the removal takes effect: a device may remove itself, and deviceRemoved()
    // ends its session.
    reply(*s, rid, okStatus());
    deviceRemoved(account, id);
    return;
  }
  if (t == "rename") {
    (void)readString(m, "name", name);
    name = trimSpace(name);
    if (!validDeviceName(name)) {
      return reply(*s, rid, refuse(kErrBadRequest, kBadDeviceName));
    }
    auto renamed = store_.renameDevice(account, s->deviceId(), name);
    if (!renamed) return reply(*s, rid, renamed.error());
    if (!renamed.value()) return reply(*s, rid, refuse(kErrNotFound, kNotOnAccount));
    reply(*s, rid, okStatus());
    publish(account);
    if (bus_) bus_->changed(account);
    return;
  }
  if (t == "delete_account") {
    auto gone = store_.deleteAccount(account);
    if (!gone) return reply(*s, rid, gone.error());
    logf("account %s deleted by device %s", account.c_str(), s->deviceId().c_str());
    // The reply has to come first here as well, since accountDeleted() ends this session along
    // with the others.
    reply(*s, rid, okStatus());
    accountDeleted(account);
    return;
  }
  if (t == "token") {
    (void)readString(m, "token", token);
    auto rec = checkToken(store_, clock_, token);
    if (!rec) return reply(*s, rid, rec.error());
    // A valid token is not enough: it must name this very account and device. Nothing is stored;
    // the reply only tells whether the token fits.
    if (rec.value().accountId != account || rec.value().deviceId != s->deviceId()) {
      return reply(*s, rid, refuse(kErrForbidden, kTokenOtherComputer));
    }
    reply(*s, rid, okStatus());
    return;
  }
}

// Acts here, then tells the other processes. They enter through busRemoved(), which calls
// removeHere() and not this method, so the notice does not go round in circles.
void Mesh::deviceRemoved(const std::string& accountId, const std::string& deviceId) {
  removeHere(accountId, deviceId);
  if (bus_) bus_->removed(accountId, deviceId);
}

void Mesh::accountDeleted(const std::string& accountId) {
  deleteHere(accountId);
  if (bus_) bus_->deleted(accountId);
}

void Mesh::removeHere(const std::string& accountId, const std::string& deviceId) {
  std::shared_ptr<MeshSession> s;
  {
    MutexLock l(mu_);
    auto room = online_.find(accountId);
    if (room != online_.end()) {
      auto it = room->second.find(deviceId);
      if (it != room->second.end()) {
        s = it->second;
        // Taken out before the session is ended, so a later detach() finds nothing and returns
        // early. That is why offline() is called here.
        room->second.erase(it);
        --onlineCount_;
        if (room->second.empty()) {
          online_.erase(room);
          elsewhere_.erase(accountId);
        }
      }
    }
  }
  if (s) {
    s->endWith(kRemoved);
    if (bus_) bus_->offline(accountId, deviceId, s->nonce());
  }
  // Runs even when the device had no session here, because the other computers still have to see
  // it leave the list.
  publish(accountId);
}

// Ends all sessions of a deleted account. The room is moved out under mu_ and its sessions are
// ended after the lock is released; no list is published, as nobody is left to receive one.
void Mesh::deleteHere(const std::string& accountId) {
  Room room;
  {
    MutexLock l(mu_);
    elsewhere_.erase(accountId);
    auto it = online_.find(accountId);
    if (it == online_.end()) return;
    room = std::move(it->second);
    onlineCount_ -= room.size();
    online_.erase(it);
  }
  for (auto& [id, s] : room) {
    s->endWith(kRemoved);
    if (bus_) bus_->offline(accountId, id, s->nonce());
  }
}

// Delivers a signal that forwardSignal() in another process has already wrapped, so it is sent on
// unchanged. If the receiver has gone offline meanwhile, it is dropped.
void Mesh::busSignal(const std::string& accountId, const std::string& deviceId, std::string message) {
  std::shared_ptr<MeshSession> target;
  {
    MutexLock l(mu_);
    auto room = online_.find(accountId);
    if (room == online_.end()) return;
    auto it = room->second.find(deviceId);
    if (it == room->second.end()) return;
    target = it->second;
  }
  target->send(std::move(message));
}

// Accounts without a session here are skipped before any work is queued. The rest goes to a
// worker, because publish() reads the store.
void Mesh::busChanged(const std::string& accountId) {
  {
    MutexLock l(mu_);
    if (online_.find(accountId) == online_.end()) return;
  }
  workers_.post([this, accountId] { publish(accountId); });
}

void Mesh::busRemoved(const std::string& accountId, const std::string& deviceId) {
  workers_.post([this, accountId, deviceId] { removeHere(accountId, deviceId); });
}

void Mesh::busDeleted(const std::string& accountId) {
  workers_.post([this, accountId] { deleteHere(accountId); });
}

// The session is named by its nonce. Its entry stays in the room for detach() to remove.
void Mesh::busReplaced(const std::string& accountId, const std::string& deviceId, const std::string& session) {
  std::shared_ptr<MeshSession> old;
  {
    MutexLock l(mu_);
    auto room = online_.find(accountId);
    if (room == online_.end()) return;
    auto it = room->second.find(deviceId);
    // Only that session: a later one here must stay.
    if (it == room->second.end() || it->second->nonce() != session) return;
    old = it->second;
  }
  old->endWith("");
}

// Ends every session in this process. The shared pointers are collected first so that endWith()
// runs without mu_, which detach() needs.
void Mesh::busLost() {
  std::vector<std::shared_ptr<MeshSession>> all;
  {
    MutexLock l(mu_);
    for (auto& [account, room] : online_) {
      for (auto& [id, s] : room) all.push_back(s);
    }
  }
  for (auto& s : all) s->endWith("");
}

size_t Mesh::onlineSessions() const {
  MutexLock l(mu_);
  return onlineCount_;
}

// Forgets the sessions without sending them anything or telling the bus. A detach() that comes
// afterwards finds no room and returns.
void Mesh::clear() {
  MutexLock l(mu_);
  online_.clear();
  elsewhere_.clear();
  onlineCount_ = 0;
}

}  // namespace qlm::svc
