// Running core operations off the main loop. runAsync starts `work` on a
// worker thread of its own and later hands its result to `done` on the GTK
// main loop, in the order the workers finish. Every worker is owned by one
// process-wide registry; joinWorkers (called by the shell's shutdown) waits
// for those still running and drops their results.
#pragma once

#include <functional>

#include "app/linux/gobj.h"
#include "core/base/result.h"

namespace qlm::ui {

// Starts `work` on a new worker thread. When it returns, `done` (if given)
// is called on the main loop with its result. Safe from any thread.
void runAsync(std::function<Status()> work, std::function<void(Status)> done = nullptr);

// Waits for every running worker; results not yet delivered are dropped.
// Main thread only.
void joinWorkers();

}  // namespace qlm::ui
