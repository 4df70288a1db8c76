// The stream multiplexer's frames from the peer and the protocol state they
// drive. The input is a script: each step's first byte picks a frame from
// the peer (a 12-byte header as the peer wrote it, then its payload when
// the state keeps one) or a local operation (open, accept, read, write
// window, close, release, ping, time passing). Both roles are played.
#include <cstring>

#include "core/link/mux_frame.h"
#include "core/link/mux_state.h"
#include "fuzz/fuzz_input.h"

namespace {

using qlm::Clock;

void run(qlm::fuzz::Input& in, qlm::MuxRole role) {
  qlm::MuxConfig cfg;
  cfg.initialWindow = 4096;
  cfg.maxWindow = 16384;
  cfg.acceptBacklog = 8;
  cfg.maxPeerStreams = 16;
  Clock::time_point now{};
  now += std::chrono::hours(1);
  qlm::MuxState st(role, cfg, now);
  std::vector<uint32_t> ids;  // streams seen here, either side's
  auto pickID = [&](uint8_t b) -> uint32_t { return ids.empty() ? b : ids[b % ids.size()]; };
  uint8_t buf[8192];
  for (int step = 0; step < 512 && !in.empty() && !st.ended(); step++) {
    uint8_t op = in.u8();
    switch (op & 15) {
      default: {  // a frame from the peer
        auto raw = in.bytes(qlm::kMuxHeaderSize);
        uint8_t hdr[qlm::kMuxHeaderSize] = {};
        std::memcpy(hdr, raw.data(), raw.size());
        qlm::MuxHeader h = qlm::decodeMuxHeader(std::span<const uint8_t, qlm::kMuxHeaderSize>(hdr));
        if (qlm::encodeMuxHeader(h) != std::to_array(hdr)) std::abort();
        auto r = st.onHeader(h, now);
        (void)st.takeRefusalNotice();
        if (!r) break;
        qlm::MuxState::Payload p = std::move(r.value());
        auto body = in.bytes(p.length);
        if (p.keep) {
          if (p.chunk.size != p.length) std::abort();
          std::memset(p.chunk.data.get(), 0, p.chunk.size);
          std::memcpy(p.chunk.data.get(), body.data(), body.size());
          st.onPayload(p.streamID, std::move(p.chunk));
        }
        if (h.streamID != 0) ids.push_back(h.streamID);
        break;
      }
      case 1:
        if (st.canOpen()) {
          if (auto id = st.open(now)) ids.push_back(id.value());
        }
        break;
      case 2:
        if (auto id = st.accept()) ids.push_back(*id);
        break;
      case 3:
        (void)st.read(pickID(in.u8()), std::span<uint8_t>(buf, 1 + in.u16() % sizeof buf));
        break;
      case 4: {
        uint32_t id = pickID(in.u8());
        auto n = st.reserveSend(id, in.u16());
        if (n && n.value() > 0 && (in.u8() & 1)) st.unreserveSend(id, n.value());
        (void)st.writable(id);
        break;
      }
      case 5:
        st.closeWrite(pickID(in.u8()), now);
        break;
      case 6:
        st.close(pickID(in.u8()), now);
        break;
      case 7:
        st.release(pickID(in.u8()));
        break;
      case 8:
        (void)st.pingAnswered(st.ping(now));
        break;
      case 9:
        now += std::chrono::milliseconds(in.u16()) * 64;
        st.onTimer(now);
        (void)st.nextDeadline();
        break;
      case 10:
        (void)st.takeOutput();
        break;
    }
    (void)st.takeWoken();
    (void)st.takeSessionWoken();
    if (st.pendingOutput() > qlm::kMaxControlBacklog + 4096) std::abort();
  }
  (void)st.takeOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::Input in(data, size);
  run(in, in.u8() & 1 ? qlm::MuxRole::Server : qlm::MuxRole::Client);
  return 0;
}
