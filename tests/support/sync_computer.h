// One computer for the engine tests that sync a folder: an engine on its
// own data directory with the offline options (adjusted by the test), a
// folder "Shared" beside it, and a wake-up on every engine change.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_identity.h"

namespace qlm::testing {

struct SyncComputer {
  SyncComputer(uint8_t n, std::string name, const std::function<void(EngineOptions&)>& adjust = {})
      : name(std::move(name)) {
    id = seededIdentity(n);
    data = dir.sub("data");
    folder = dir.sub("Shared");
    EXPECT_TRUE(mkdirAll(data, 0700).ok());
    EXPECT_TRUE(mkdirAll(folder, 0755).ok());
    EngineOptions o = offlineEngineOptions();
    if (adjust) adjust(o);
    o.DataDir = data;
    o.DeviceIdentity = id;
    o.OnUpdate = [this] { changed.send(); };
    Config cfg;
    cfg.DeviceID = id->id();
    cfg.Name = this->name;
    cfg.path = joinPath(data, "config.json");
    eng = Engine::newEngine(std::move(o), std::move(cfg));
  }
  Device device() const { return deviceFor(*id, name); }
  // Listed online, as the mesh service would list a computer that runs.
  Device online() const {
    Device d = device();
    d.Online = true;
    return d;
  }
  // The LAN listener's address on loopback.
  std::string addr() const { return "127.0.0.1:" + std::to_string(eng->lanPort()); }
  // What this engine says of device `id` ("" ID when it has no entry).
  PeerStatus statusOf(const std::string& peerID) {
    for (PeerStatus& s : eng->peerStatuses()) {
      if (s.ID == peerID) return s;
    }
    return {};
  }
  // A file in the folder, dated a little back so the scan takes it at once.
  void put(const std::string& rel, const std::string& content) {
    std::string p = joinPath(folder, rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(p, content, 0644).ok());
    struct timespec ts[2] = {{::time(nullptr) - 5, 0}, {::time(nullptr) - 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    if (auto f = eng->folderState("f1")) f->requestScan();
  }
  // Waits up to 60 s for `pred`, re-checking after each engine change.
  bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      changed.wait(std::chrono::milliseconds(200));
    }
    return true;
  }
  std::string read(const std::string& rel) {
    auto r = readFile(joinPath(folder, rel));
    return r ? r.value() : "<absent>";
  }

  TempDir dir;
  std::string name, data, folder;
  IdentityRef id;
  Wakeup changed;
  std::unique_ptr<Engine> eng;
};

// A computer QUIC is the only way into: no TCP listener, a UDP socket on a
// port the system picks; listed online, as the mesh service would list it.
struct QuicComputer : SyncComputer {
  QuicComputer(uint8_t n, std::string name)
      : SyncComputer(n, std::move(name), [](EngineOptions& o) {
          o.LANPort = -1;
          o.UDPPort = kDefaultUDPPort;
          o.AnyPorts = true;
        }) {}
  Device device() const { return online(); }
};

// Lists each computer on the other's device list, as the mesh service lists
// the computers of one account (each as its own type describes itself).
template <class C>
void listEachOther(C& a, C& b) {
  const std::vector<Device> list = {a.device(), b.device()};
  a.eng->setDevices(list);
  b.eng->setDevices(list);
}

}  // namespace qlm::testing
