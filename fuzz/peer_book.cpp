// peers.json, the device cache, as found in the data directory: loaded by
// a new PeerBook and read back; what it kept, written again, loads again
// to the same devices and announcements.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/link/peer_book.h"

namespace {

// A data directory of this process, made once.
const std::string& dataDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qlm-fuzz-peers-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = qlm::joinPath(dataDir(), "peers.json");
  if (!qlm::writeFileAtomic(file, std::string(reinterpret_cast<const char*>(data), size), 0600).ok()) std::abort();
  size_t devices = 0, announced = 0;
  {
    qlm::PeerBook book(dataDir());
    devices = book.devices().size();
    announced = book.announced().size();
    for (const auto& d : book.devices()) (void)book.deviceName(d.ID);
    book.saveNow();
  }
  {
    qlm::PeerBook again(dataDir());
    if (again.devices().size() != devices || again.announced().size() != announced) std::abort();
  }
  ::unlink(file.c_str());
  return 0;
}
