// A network of the test's own for engine tests that punch holes: a user
// and network namespace whose loopback interface also carries a
// documentation address (198.51.100.1), which the engines gather as a
// candidate like any other; and a fake mesh service hub that hands a
// punching signal straight to the other engine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/account/hub.h"
#include "core/app/engine.h"

namespace qlm::testing {

inline constexpr const char* kNoNamespace = "cannot enter a network namespace of our own";

// Enters the namespace (once; later calls give the first outcome): loopback
// up, with 198.51.100.1 added. Must run while the process has one thread.
inline bool enterTestNetwork() {
  static const bool entered = [] {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
    return std::system("ip link set lo up && ip addr add 198.51.100.1/32 dev lo") == 0;
  }();
  return entered;
}

// The mesh service between two engines: a signal sent by one is handed to
// the other as coming from the sender, while `passes`.
class FakeHub : public Hub {
 public:
  FakeHub(std::string from, Engine* to) : from_(std::move(from)), to_(to) {}
  void close() override {}
  Status send(const std::string& to, std::string_view data) override {
    if (to != to_->id()) return Error("unknown device");
    if (passes) to_->onSignal(from_, std::string(data));
    return okStatus();
  }
  std::atomic<bool> passes{true};

 private:
  const std::string from_;
  Engine* const to_;
};

}  // namespace qlm::testing
