#include "core/link/msg.h"

#include <algorithm>

#include "core/base/codec.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/link/peer_state_json.h"

namespace qlm {

std::string encodeMsg(const Msg& m) {
  OrderedJson j;
  j["t"] = m.T;
  if (!m.F.empty()) j["f"] = m.F;
  if (!m.P.empty()) j["p"] = m.P;
  if (m.Size != 0) j["size"] = m.Size;
  if (m.MTime != 0) j["mtime"] = m.MTime;
  if (!m.Origin.empty()) j["origin"] = m.Origin;
  const bool hasFiles = m.Files && m.Files->is_object() && !m.Files->empty();
  // The index is the one large part of any message: it is encoded on its
  // own and spliced in for the placeholder, instead of being copied into
  // the ordered document key by key.
  if (hasFiles) j["files"] = nullptr;
  if (!m.Err.empty()) j["err"] = m.Err;
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (!m.To.empty()) j["to"] = m.To;
  if (!m.From.empty()) j["from"] = m.From;
  if (m.Announced) j["state"] = peerStateToJson(*m.Announced);
  std::string text = dumpJson(j);
  if (hasFiles) {
    // Inside encoded strings every quote is escaped, and a closing quote is
    // never followed by ':'; so the first match is the key itself.
    const std::string_view marker = "\"files\":null";
    size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at + marker.size() - 4, 4, dumpJson(*m.Files));
  }
  return text;
}

namespace {

// The keys of a message, lower case.
bool msgKey(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"t",     "f",   "p",    "size", "mtime", "origin",
                                               "files", "err", "kind", "to",   "from",  "state"};
  for (std::string_view want : kKeys) {
    if (k.size() == want.size() && asciiLower(k) == want) return true;
  }
  return false;
}

// The parser callback of decodeMsg: keeps the members of the top-level
// object that are message keys, and below them only the contents of
// "state" (and "files" when wanted). A scalar field holding a container
// keeps the container, empty, so the type error still names it.
class MsgFilter {
 public:
  explicit MsgFilter(bool withFiles) : withFiles_(withFiles) {}
  bool operator()(int depth, Json::parse_event_t ev, Json& parsed) {
    using E = Json::parse_event_t;
    if (ev == E::object_end || ev == E::array_end) return true;
    if (depth == 0) {
      topObject_ = ev == E::object_start;
      return true;
    }
    if (!topObject_) return false;  // not a message: only its type counts
    if (depth == 1) {
      if (ev != E::key) return true;
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!msgKey(k)) return false;
      current_ = asciiLower(k);
      return withFiles_ || current_ != "files";
    }
    // The index reply (without "files") needs nothing below its members.
    if (!withFiles_) return false;
    return current_ == "state" || current_ == "files";
  }

 private:
  const bool withFiles_;
  bool topObject_ = false;
  std::string current_;
};

}  // namespace

Result<Msg> decodeMsg(std::string_view text, const MsgLimits& lim) {
  QLM_TRY(checkJsonLimits(text, JsonLimits{lim.maxDepth, lim.maxValues}));
  // The callback is copied into the parser; its state lives here.
  auto filter = std::make_shared<MsgFilter>(lim.withFiles);
  auto parsed =
      parseJson(text, [filter](int depth, Json::parse_event_t ev, Json& v) { return (*filter)(depth, ev, v); });
  if (!parsed) return parsed.error();
  Json& j = parsed.value();
  if (!j.is_object()) return Error("json: a message must be an object");
  Msg m;
  QLM_TRY(readString(j, "t", m.T));
  QLM_TRY(readString(j, "f", m.F));
  QLM_TRY(readString(j, "p", m.P));
  QLM_TRY(readInt64(j, "size", m.Size));
  QLM_TRY(readInt64(j, "mtime", m.MTime));
  QLM_TRY(readString(j, "origin", m.Origin));
  QLM_TRY(readString(j, "err", m.Err));
  QLM_TRY(readString(j, "kind", m.Kind));
  QLM_TRY(readString(j, "to", m.To));
  QLM_TRY(readString(j, "from", m.From));
  if (const Json* st = findKey(j, "state"); st && !st->is_null()) {
    auto ps = peerStateFromJson(*st);
    if (!ps) return ps.error();
    m.Announced = std::move(ps.value());
  }
  // `j` is this function's own document, so the index can be moved out.
  if (Json* files = const_cast<Json*>(findKey(j, "files")); files && !files->is_null()) {
    if (!files->is_object()) return Error("json: \"files\" must be an object");
    m.Files = std::make_shared<const Json>(std::move(*files));
  }
  return m;
}

Status readFrameInto(Stream& s, std::string& body, uint32_t maxBytes) {
  // Bytes are taken as they arrive: a length alone buys nothing.
  constexpr size_t kReadChunk = 64 << 10;
  body.clear();
  uint8_t hdr[4];
  QLM_TRY(readFull(s, hdr));
  uint32_t n = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | uint32_t{hdr[3]};
  if (n > maxBytes) return Error(kErrMsgTooLarge);
  while (body.size() < n) {
    const size_t have = body.size();
    const size_t want = std::min<size_t>(n - have, kReadChunk);
    body.resize(have + want);
    auto got = s.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + have, want));
    if (!got) {
      body.resize(have);
      // A message cut short is an unexpected end, not a clean one.
      if (got.error().is(kErrEOF)) return Error(kErrUnexpectedEOF);
      return got.error();
    }
    body.resize(have + got.value());
  }
  return {};
}

Result<std::string> readFrame(Stream& s, uint32_t maxBytes) {
  std::string body;
  QLM_TRY(readFrameInto(s, body, maxBytes));
  return body;
}

Result<std::string> encodeFrame(std::string_view text) {
  if (text.size() > kMaxMsgSize) return Error(kErrMsgTooLarge);
  std::string frame;
  frame.reserve(4 + text.size());
  uint32_t n = static_cast<uint32_t>(text.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += text;
  return frame;
}

Status writeFrame(Stream& s, std::string_view text) {
  auto frame = encodeFrame(text);
  if (!frame) return frame.error();
  return s.write(asBytes(frame.value()));
}

Result<Msg> readMsg(Stream& s, const MsgLimits& lim) {
  auto body = readFrame(s, lim.maxBytes);
  if (!body) return body.error();
  return decodeMsg(body.value(), lim);
}

Status writeMsg(Stream& s, const Msg& m) { return writeFrame(s, encodeMsg(m)); }

Msg openMsg(std::string kind) {
  Msg m;
  m.T = "open";
  m.Kind = std::move(kind);
  return m;
}

}  // namespace qlm
