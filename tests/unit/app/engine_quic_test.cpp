// Two engines on loopback with no TCP listener at all: a QUIC dial links
// them (one link ID on both ends), a folder syncs over that link alone, the
// snapshot shows the UDP port, and once the link is gone the connection
// manager re-dials the address of the last QUIC link.
#include <gtest/gtest.h>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "core/wan/udp_net.h"
#include "tests/support/sync_computer.h"

namespace qlm {
namespace {

struct Computer : testing::QuicComputer {
  using QuicComputer::QuicComputer;
  Endpoint udpAddr() { return Endpoint{*parseIP("127.0.0.1"), eng->udp()->port()}; }
};

TEST(EngineQuic, LinksSyncsAndRedialsOverQuicAlone) {
  Computer a(21, "Anna"), b(22, "Bea");
  ASSERT_TRUE(a.eng->start().ok());
  ASSERT_TRUE(b.eng->start().ok());
  ASSERT_TRUE(a.eng->udp() && b.eng->udp());
  EXPECT_EQ(a.eng->lanPort(), 0);
  const NetworkInfo net = a.eng->networkInfo();
  EXPECT_EQ(net.UDPPort, a.eng->udp()->port());
  EXPECT_EQ(net.NAT, NatClass::none) << "no STUN server: no classification";

  testing::listEachOther(a, b);
  ASSERT_TRUE(b.eng->udp()->dialQUIC(a.udpAddr(), a.id->id(), Clock::now() + std::chrono::seconds(8)).ok());
  ASSERT_TRUE(a.waitFor([&] { return a.eng->link(b.id->id()) != nullptr; }));
  auto la = a.eng->link(b.id->id());
  auto lb = b.eng->link(a.id->id());
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->id(), lb->id());
  EXPECT_EQ(la->initiator(), b.id->id());
  EXPECT_EQ(lb->initiator(), b.id->id());
  EXPECT_EQ(lb->path().net, Path::Net::quic);
  EXPECT_EQ(lb->path().addr, a.udpAddr().text());

  // A folder over the QUIC link alone.
  ASSERT_TRUE(writeFileAtomic(joinPath(a.folder, "hello.txt"), "over quic", 0644).ok());
  ASSERT_TRUE(a.eng->addFolder(Folder{"f1", "Shared", a.folder, ""}).ok());
  ASSERT_TRUE(b.eng->addFolder(Folder{"f1", "Shared", b.folder, ""}).ok());
  EXPECT_TRUE(b.waitFor([&] { return b.read("hello.txt") == "over quic"; }));

  // The link ends; Bea's connection manager dials Anna's last QUIC address.
  la->close();
  ASSERT_TRUE(b.waitFor([&] {
    auto l = b.eng->link(a.id->id());
    return l && l->id() != lb->id();
  }));
  EXPECT_EQ(b.eng->link(a.id->id())->path().addr, a.udpAddr().text());

  a.eng->stop();
  b.eng->stop();
}

}  // namespace
}  // namespace qlm
