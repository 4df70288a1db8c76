// Hub: the narrow handle through which the engine reaches the mesh service
// while a session is authenticated. The engine holds at most one, in its
// hub slot; the mesh service session is the only implementation. Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

class Hub {
 public:
  virtual ~Hub() = default;
  // Ends the session for good; does not wait for it.
  virtual void close() = 0;
  // Passes `data` (one JSON value) to device `to` through the service.
  virtual Status send(const std::string& to, std::string_view data) = 0;
};

}  // namespace qlm
