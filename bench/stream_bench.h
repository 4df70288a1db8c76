// What the stream benchmarks share: a TLS configuration that trusts one
// peer, and moving bytes through a Stream in 256 KiB chunks with a one-byte
// acknowledgement at the end. Any failure ends the benchmark with its text.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/base/stream.h"
#include "core/link/tls_session.h"

namespace qlm::bench {

inline constexpr size_t kChunk = 256 * 1024;

inline TLSConfig config(IdentityRef self, IdentityRef peer) {
  auto trust = [peer](const std::string& id, const Ed25519Pub& pub) { return id == peer->id() && pub == peer->pub(); };
  return TLSConfig{TlsCredentials::make(self).value(), "", trust};
}

[[noreturn]] inline void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, e.message().c_str());
  std::exit(1);
}

// Reads until the end of the stream; the byte count.
inline uint64_t drain(Stream& s) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t n = 0;
  for (;;) {
    auto r = s.read(buf);
    if (!r) {
      if (!r.error().is(kErrEOF)) die("read", r.error());
      return n;
    }
    n += r.value();
  }
}

inline void send(Stream& s, uint64_t bytes) {
  static const std::vector<uint8_t> data = randomBytes(kChunk);
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, data.size()));
    if (Status st = s.write(std::span<const uint8_t>(data.data(), n)); !st) die("write", st.error());
    bytes -= n;
  }
}

inline void ack(Stream& s) {
  const uint8_t one = 1;
  if (Status st = s.write(std::span<const uint8_t>(&one, 1)); !st) die("ack", st.error());
}

inline void awaitAck(Stream& s) {
  uint8_t one;
  if (Status st = readFull(s, std::span<uint8_t>(&one, 1)); !st) die("ack", st.error());
}

}  // namespace qlm::bench
