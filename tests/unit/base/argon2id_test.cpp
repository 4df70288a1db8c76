#include "core/base/argon2id.h"

#include <gtest/gtest.h>

#include <array>

#include "core/base/codec.h"

namespace qlm {
namespace {

TEST(Argon2id, KnownVectorAndLibraryErrors) {
  std::array<uint8_t, 16> salt;
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> out{};
  // Computed apart from this code with libargon2 (2 passes, 8 MiB, 1 lane).
  ASSERT_TRUE(argon2id("verifier-text", salt, Argon2idCost{2, 8192, 1}, out).ok());
  EXPECT_EQ(base64UrlEncode(out), "UdUj0PHZPHW0LxASwu1yD4ZuemGepLZZreRTnX5-5BU");
  // Another cost gives another hash.
  std::array<uint8_t, 32> other{};
  ASSERT_TRUE(argon2id("verifier-text", salt, Argon2idCost{3, 8192, 1}, other).ok());
  EXPECT_NE(out, other);

  // Costs the library refuses come back as its error text.
  struct Case {
    Argon2idCost cost;
    size_t saltLen;
    const char* error;
  };
  for (const Case& c :
       {Case{{2, 1, 1}, 16, "Memory cost is too small"}, Case{{0, 8192, 1}, 16, "Time cost is too small"},
        Case{{2, 8192, 0}, 16, "Too few lanes"}, Case{{2, 8192, 1}, 4, "Salt is too short"}}) {
    Status st = argon2id("x", std::span<const uint8_t>(salt.data(), c.saltLen), c.cost, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qlm
