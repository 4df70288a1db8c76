// The kind of computer this is, sent as "platform" wherever it is
// registered with the account: "linux-laptop" when a battery shows under
// /sys/class/power_supply (even inside a container), else "linux-server"
// inside a container (/.dockerenv), else "linux-desktop". Reads only the
// file system; safe from any thread.
#pragma once

#include <string>

namespace qlm {

// `root` is the directory the paths are looked up under ("/" normally).
std::string platformName(const std::string& root = "/");

}  // namespace qlm
