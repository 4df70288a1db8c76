// The pulling side of a sync stream: the serving computer's answers (an
// index, then files with their headers and bodies), taken the way a pull
// takes them: the index, whole files, and files requested ahead whose
// receiver gives up part-way.
#include "core/sync/sync_stream.h"
#include "fuzz/fuzz_input.h"

namespace {

// Reads the body the way the apply steps do, in pieces, up to `limit`
// bytes; then fails when bytes are left.
qlm::Status drain(qlm::FileBody& body, const qlm::FileHeader& h, int64_t limit) {
  uint8_t buf[4096];
  int64_t got = 0;
  while (got < h.size) {
    if (got >= limit) return qlm::Error("receiver gave up");
    auto n = body.read(std::span<uint8_t>(buf, sizeof buf));
    if (!n) return n.error();
    got += static_cast<int64_t>(n.value());
  }
  return qlm::okStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::Input in(data, size);
  uint8_t pick = in.u8();
  int64_t limit = in.u16();
  qlm::fuzz::BytesStream s(in.rest(), 1 + (pick >> 2));
  qlm::SyncSession session(s, "bbbbbbbbbbbbbbbb");
  if (!session.open().ok()) return 0;
  if (pick & 1) {
    auto idx = session.getIndex("f1");
    if (!idx) return 0;
  }
  for (int i = 0; i < 16; i++) {
    if (pick & 2) {
      if (!session.requestFile("f1", "a.txt").ok()) break;
      auto st = session.receiveFile([&](const qlm::FileHeader& h, qlm::FileBody& b) { return drain(b, h, limit); },
                                    limit / 2);
      if (!st.ok() && st.error().message().rfind("transfer: ", 0) == 0) break;
    } else {
      auto st = session.getFile("f1", "d/b.txt",
                                [&](const qlm::FileHeader& h, qlm::FileBody& b) { return drain(b, h, 1 << 20); });
      if (!st.ok()) break;
    }
  }
  session.close();
  return 0;
}
