// Link: an authenticated, multiplexed connection to one peer, whatever
// made it (TCP with TLS, QUIC, a relay). Every link offers the same
// operations; the engine's link table keeps at most one per peer.
// All operations are safe from any thread; close() may be called repeatedly.
#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/link/path.h"

namespace qlm {

class Link {
 public:
  virtual ~Link() = default;
  // The next stream the peer opens; fails once the link has ended.
  virtual Result<std::unique_ptr<Stream>> accept() = 0;
  // Ends the link and all its streams.
  virtual void close() = 0;
  // Fires once the link has ended for any reason.
  virtual StopSignal& done() = 0;
  // The link ID: the same text on both ends of one link.
  virtual const std::string& id() const = 0;
  // The device ID of the side that opened the underlying connection.
  virtual const std::string& initiator() const = 0;
  // A new stream to the peer; waits at most `wait` for room to open one.
  virtual Result<std::unique_ptr<Stream>> open(Duration wait) = 0;
  virtual const qlm::Path& path() const = 0;
  // The device ID at the other end, proven by its certificate.
  virtual const std::string& peer() const = 0;
};

// Whether link a should be kept rather than b: the higher rank wins; at the
// same rank the smaller link ID in byte order, so both ends agree.
bool better(const Link& a, const Link& b);

}  // namespace qlm
