// Paths: the text logs and the snapshot show, and the rank that decides
// between two links to one peer.
#include "core/link/path.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(Path, TextsAndRanks) {
  const struct {
    Path path;
    const char* text;
    int rank;
  } cases[] = {
      {pathFor(Path::Net::tcp, "192.168.1.20:47781"), "lan tcp 192.168.1.20:47781", 3},
      {pathFor(Path::Net::quic, "203.0.113.7:47782"), "direct quic 203.0.113.7:47782", 3},
      {Path{Path::Kind::relay, "cccccccccccccccc", "", Path::Net::relay}, "relay via cccccccccccccccc", 2},
      {Path{}, "  ", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path.text(), c.text);
    EXPECT_EQ(rank(c.path), c.rank) << c.text;
  }
  EXPECT_EQ(text(Path::Kind::direct), "direct");
  EXPECT_EQ(text(Path::Net::quic), "quic");
}

}  // namespace
}  // namespace qlm
