// A peer's state announcement: as JSON (the device cache's form) and inside
// a control message of a link, then the checks every announcement passes.
#include "core/base/json.h"
#include "core/link/msg.h"
#include "core/link/peer_state.h"
#include "core/link/peer_state_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = qlm::parseJson(text)) {
    if (auto st = qlm::peerStateFromJson(j.value())) {
      if (qlm::acceptPeerState(st.value())) (void)qlm::peerStateToJson(st.value()).dump();
    }
  }
  if (auto m = qlm::decodeMsg(text); m && m->Announced) {
    qlm::PeerState st = *m->Announced;
    if (qlm::acceptPeerState(st)) (void)qlm::encodeMsg(m.value());
  }
  return 0;
}
