// The framed JSON messages of every stream of a link: read off a stream in
// pieces of the size the first byte picks, under the limits of an opening
// message or of the control stream, and decoded from a bare text.
#include "core/link/msg.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::Input in(data, size);
  uint8_t pick = in.u8();
  auto rest = in.rest();
  const qlm::MsgLimits& lim = pick & 1 ? qlm::kOpenMsgLimits : qlm::kCtlMsgLimits;
  {
    qlm::fuzz::BytesStream s(rest, 1 + (pick >> 1));
    for (int i = 0; i < 64; i++) {
      auto m = qlm::readMsg(s, lim);
      if (!m) break;
      (void)qlm::encodeMsg(m.value());
    }
  }
  {
    qlm::fuzz::BytesStream s(rest, 1 + (pick >> 1));
    std::string body;
    while (qlm::readFrameInto(s, body, 1u << 16).ok()) {
    }
  }
  if (auto m = qlm::decodeMsg({reinterpret_cast<const char*>(rest.data()), rest.size()}, lim)) {
    (void)qlm::encodeMsg(m.value());
  }
  return 0;
}
