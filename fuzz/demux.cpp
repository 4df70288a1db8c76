// The sorting of every datagram that arrives on the shared UDP socket.
#include "core/wan/demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  // The length is compared first, so cid[0] is read only from an ID of the full issued length.
  auto known = [](std::span<const uint8_t> cid) { return cid.size() == qlm::kIssuedCIDLength && cid[0] == 0x51; };
  // QUIC datagrams stop here, because the routes below take only the non-QUIC ones.
  if (qlm::isQuicDatagram(d, known)) return 0;
  size_t seen = 0;
  qlm::PacketRoutes routes;
  routes.stun = [&](std::span<const uint8_t> b, const qlm::Endpoint&) { seen += b.size(); };
  routes.probe = [&](std::span<const uint8_t> b, const qlm::Endpoint&) { seen += b.size(); };
  qlm::Endpoint from;
  from.ip = *qlm::parseIP("192.0.2.1");
  from.port = 4242;
  qlm::handlePacket(d, from, routes);
  return 0;
}
