/*
 * Checks announced states and converts them to and from JSON. Decoding tests only the shape and
 * types of the fields; lengths, counts and folder IDs are left to acceptPeerState, which must run
 * on a decoded state before it is used. Encoding applies no limits.
 */
#include "core/link/peer_state.h"

#include "core/base/text.h"
#include "core/link/peer_state_json.h"

namespace qlm {

bool safeFolderID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Explicit ranges keep the test independent of the locale. With "." and "/" excluded, neither
    // ".." nor "a/b" can pass as a file name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Control characters would let a peer forge log lines; they never belong in
// a name or a label.
void replaceControls(std::string& s) {
  for (char& c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20, turning
    // every non-ASCII letter into question marks. As unsigned, a tab (0x09) is replaced and the
    // UTF-8 bytes 0xC3 0xA9 stay.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
}

}  // namespace

bool acceptPeerState(PeerState& st) {
  // Tested before anything is modified, so a refused state is left as it came. Exactly 500 folders
  // still pass; 501 refuse the whole announcement.
  if (st.Name.size() > kMaxPeerName || st.Folders.size() > kMaxPeerFolders || st.Reach.size() > kMaxPeerReach) {
    return false;
  }
  std::vector<FolderInfo> kept;
  kept.reserve(st.Folders.size());
  for (FolderInfo& f : st.Folders) {
    // A bad folder costs only itself: the others are kept in their order.
    if (!safeFolderID(f.ID)) continue;
    if (f.Label.empty() || f.Label.size() > kMaxFolderLabel) continue;
    if (f.Rel.size() > kMaxFolderRel) continue;
    replaceControls(f.Label);
    kept.push_back(std::move(f));
  }
  st.Folders = std::move(kept);
  replaceControls(st.Name);
  return true;
}

OrderedJson peerStateToJson(const PeerState& st) {
  OrderedJson j;
  j["name"] = st.Name;
  OrderedJson folders = OrderedJson::array();
  for (const FolderInfo& f : st.Folders) {
    OrderedJson fj;
    fj["id"] = f.ID;
    fj["label"] = f.Label;
    if (!f.Rel.empty()) fj["rel"] = f.Rel;
    // Written even when 0, unlike the optional fields around it.
    fj["gen"] = f.Gen;
    folders.push_back(std::move(fj));
  }
  j["folders"] = std::move(folders);
  if (!st.Reach.empty()) j["reach"] = st.Reach;
  if (st.Relay) j["relay"] = true;
  return j;
}

std::string encodePeerState(const PeerState& st) { return dumpJson(peerStateToJson(st)); }

namespace {

Status readStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = findKey(obj, key);
  // A missing or null list is no error and leaves `out` as it is. A wrong element fails the whole
  // read, possibly after earlier ones were appended, so `out` is usable only on success.
  if (!v || v->is_null()) return {};
  if (!v->is_array())
    return Error(strf("json: cannot unmarshal %s into field \"%s\"", v->type_name(), std::string(key).c_str()));
  for (const Json& e : *v) {
    if (!e.is_string()) return Error("json: cannot unmarshal " + std::string(e.type_name()) + " into a list of texts");
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

Result<PeerState> peerStateFromJson(const Json& j) {
  if (!j.is_object()) return Error("json: a state must be an object");
  PeerState st;
  QLM_TRY(readString(j, "name", st.Name));
  const Json* folders = findKey(j, "folders");
  // No folders and null both mean an empty list, but a single malformed folder fails the entire
  // state.
  if (folders && !folders->is_null()) {
    if (!folders->is_array()) return Error("json: \"folders\" must be a list");
    st.Folders.reserve(folders->size());
    for (const Json& fj : *folders) {
      if (!fj.is_object()) return Error("json: a folder must be an object");
      FolderInfo f;
      QLM_TRY(readString(fj, "id", f.ID));
      QLM_TRY(readString(fj, "label", f.Label));
      QLM_TRY(readString(fj, "rel", f.Rel));
      QLM_TRY(readInt64(fj, "gen", f.Gen));
      st.Folders.push_back(std::move(f));
    }
  }
  QLM_TRY(readStringList(j, "reach", st.Reach));
  QLM_TRY(readBool(j, "relay", st.Relay));
  return st;
}

}  // namespace qlm
