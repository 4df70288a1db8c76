// A punching signal relayed by the mesh service from the other computer:
// decoded, its key and session ID read, its candidates turned into targets.
#include "core/wan/punch_signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qlm::decodeSigMsg({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  (void)qlm::parseSID(m->sid);
  (void)qlm::offerKey(m.value());
  auto synth64 = [](const qlm::IpAddr& ip) -> std::optional<qlm::IpAddr> {
    if (!ip.v4) return std::nullopt;
    return qlm::parseIP("64:ff9b::" + ip.text());
  };
  for (const auto& ep : qlm::udpTargets(m->c, synth64)) (void)ep.text();
  (void)qlm::tcpTargets(m->c);
  (void)qlm::encodeSigMsg(m.value());
  return 0;
}
