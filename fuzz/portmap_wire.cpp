// Replies of a router's port mapping protocols (PCP, NAT-PMP), which come
// from whatever answers on the gateway's port. The first byte picks the
// parser and, for NAT-PMP mappings, the protocol.
#include "fuzz/fuzz_input.h"
#include "core/wan/portmap_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::Input in(data, size);
  uint8_t pick = in.u8();
  auto reply = in.rest();
  switch (pick % 3) {
    case 0: {
      qlm::PcpNonce nonce{};
      for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(i + 1);
      if (auto m = qlm::parsePcpMap(reply, nonce)) (void)m->extIP.text();
      break;
    }
    case 1:
      (void)qlm::parseNatpmpAddr(reply);
      break;
    default:
      (void)qlm::parseNatpmpMap(reply, pick & 0x80 ? qlm::MapProto::tcp : qlm::MapProto::udp);
      break;
  }
  return 0;
}
