// Watcher: file-system change notification for the directories of one
// folder (inotify). Each directory is watched on its own; the folder's scan
// adds every directory it walks. Events about the engine's own temporary
// files are ignored, and so is a move out of one into place (a received
// file, which the folder records itself). `onQuiet` runs once a burst of
// events has been followed by the quiet period with no further event.
//
// Owns one thread, which runs `onQuiet`; close() (or the destructor) stops
// and joins it, and no call of `onQuiet` comes after close() returns.
// add() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> create(std::function<void()> onQuiet, Duration quiet = 400ms);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory `dir`. Fails with the system's error; ENOSPC
  // means the user's watch limit is reached.
  Status add(const std::string& dir);
  void close();

 private:
  Watcher(int inotifyFd, int wakeFd, std::function<void()> onQuiet, Duration quiet);
  void loop();

  const int fd_;
  const int wake_;
  const std::function<void()> onQuiet_;
  const Duration quiet_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace qlm
