// Test access to the engine behind an App, which front ends never reach:
// tests look at and steer the engine directly.
#pragma once

#include "core/app/app.h"

namespace qlm {

struct AppTestAccess {
  static Engine& engine(App& app) { return app.engine(); }
};

// The engine of `app`.
inline Engine& engineOf(App& app) { return AppTestAccess::engine(app); }

}  // namespace qlm
