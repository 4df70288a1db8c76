/*
 * Checks how a device's Ed25519 key is created, stored, reloaded and turned into an ID, public-key
 * text, signatures and a certificate. Most tests call loadIdentity on a fresh temporary directory,
 * either empty, so that a key gets created, or holding a device.key that writeKey put there first.
 * They then compare the returned identity, or the error text, with fixed values, with the file on
 * disk or with what the openssl command prints.
 */
#include "core/link/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "core/base/codec.h"
#include "core/base/fs.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// The helper returns void because ASSERT_TRUE needs that; a failed write ends the helper, not the
// calling test.
void writeKey(const std::string& dir, const std::string& content, mode_t mode = 0600) {
  ASSERT_TRUE(writeFileAtomic(dir + "/device.key", content, mode).ok());
}

TEST(Identity, ZeroKeyVectors) {
  Ed25519Pub zero{};
  EXPECT_EQ(deviceIDFromPub(zero), "mzuhvlpymk6xo3ep");
  // 32 zero bytes are 256 bits, so unpadded base64 takes 43 characters of 6 bits, and a zero group
  // is written as 'A'.
  EXPECT_EQ(pubText(zero), std::string(43, 'A'));
  EXPECT_EQ(parsePub(std::string(43, 'A')).value(), zero);
  EXPECT_EQ(deviceNonce(zero).size(), 43u);
}

TEST(Identity, FreshKeyIsCreatedPrivatelyAndStable) {
  testing::TempDir d;
  std::string dir = d.sub("data/nested");
  auto first = loadIdentity(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir + "/device.key").c_str(), &st), 0);
  // 7 characters of "plain1:" plus 44 of padded base64 for 32 bytes make 51, so no line break is
  // written.
  EXPECT_EQ(st.st_size, 51);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string text = readFile(dir + "/device.key").value();
  EXPECT_EQ(text.substr(0, 7), "plain1:");
  auto second = loadIdentity(dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value()->id(), second.value()->id());
  EXPECT_EQ(first.value()->id().size(), 16u);
  // The certificate is made afresh from the current time at every start.
  time_t now = ::time(nullptr);
  gnutls_x509_crt_t crt = second.value()->cert().crt();
  // Valid from one day before the load until 7300 days after it; the 5 seconds allow for the clock
  // being read after the certificate was made.
  EXPECT_NEAR(gnutls_x509_crt_get_activation_time(crt), now - 86400, 5);
  EXPECT_NEAR(gnutls_x509_crt_get_expiration_time(crt), now + 7300LL * 86400, 5);
}

TEST(Identity, KeyFileWithLineBreakLoads) {
  testing::TempDir d;
  Ed25519Seed seed{};
  seed[0] = 7;
  writeKey(d.path(), "plain1:" + base64Encode(seed) + "\n");
  auto id = loadIdentity(d.path());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id.value()->pub(), [&] {
    Ed25519Priv p = ed25519FromSeed(seed);
    Ed25519Pub pub;
    // The expanded private key holds the seed in its first 32 bytes and the public key in the
    // rest.
    std::copy(p.begin() + 32, p.end(), pub.begin());
    return pub;
  }());
}

TEST(Identity, BadKeyFilesFailAndAreLeftAlone) {
  // One byte short and one byte long: both still encode to 44 characters, as 32 bytes do, so the
  // decoded size has to be checked, not the text length.
  Bytes b31(31, 1), b33(33, 1);
  struct Case {
    std::string content;
    std::string wantPrefix;
  } cases[] = {
      {"plain1:" + base64Encode(b31), "the device key could not be read: "},
      {"plain1:" + base64Encode(b33), "the device key could not be read: "},
      {"plain1:" + base64Encode(Bytes(32, 2)).insert(4, " "), "the device key could not be read: illegal base64"},
      {std::string(32, '\x05'), "the device key could not be read: unknown key format"},
      {"other1:" + base64Encode(Bytes(32, 2)), "the device key could not be read: unknown key format"},
      {"", "the device key could not be read: unknown key format"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    writeKey(d.path(), c.content);
    auto id = loadIdentity(d.path());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix) << id.error().message();
    // A failed load must not put a new key in place of the old file, as that would change the
    // device's ID. This holds for an empty file too.
    EXPECT_EQ(readFile(d.sub("device.key")).value(), c.content);
  }
}

TEST(Identity, KeyReadableByOthersIsRefused) {
  testing::TempDir d;
  // The content is a well-formed key, so the refusal can come only from the file mode.
  writeKey(d.path(), "plain1:" + base64Encode(Bytes(32, 3)), 0644);
  auto id = loadIdentity(d.path());
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("chmod 600"), std::string::npos) << id.error().message();
}

TEST(Identity, ParsePubRefusesEverythingButUnpaddedUrlBase64Of32Bytes) {
  std::string ok43(43, 'A');
  // The first three have a padding sign or a character of the standard alphabet, where the URL
  // alphabet uses '-' and '_'; the others decode to 31, 33 and 0 bytes.
  const std::string bad[] = {
      std::string(43, 'A') + "=",    std::string(42, 'A') + "+",    std::string(42, 'A') + "/",
      base64UrlEncode(Bytes(31, 0)), base64UrlEncode(Bytes(33, 0)), "",
  };
  for (const auto& b : bad) {
    auto r = parsePub(b);
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_EQ(r.error().message(), "bad public key");
  }
  EXPECT_TRUE(parsePub(ok43).ok());
}

TEST(Identity, SignaturesVerifyWithThePublicKey) {
  testing::TempDir d;
  auto id = loadIdentity(d.path()).value();
  Ed25519Sig sig = id->sign(asBytes("challenge"));
  EXPECT_TRUE(ed25519Verify(id->pub(), asBytes("challenge"), sig));
  EXPECT_FALSE(ed25519Verify(id->pub(), asBytes("challengf"), sig));
}

// The certificate as an outside tool reads it.
TEST(Identity, CertificateReadsAsSpecifiedInOpenSSL) {
  testing::TempDir d;
  auto id = loadIdentity(d.path()).value();
  std::string pemPath = d.sub("cert.pem");
  ASSERT_TRUE(writeFileAtomic(pemPath, id->cert().pem().value()).ok());
  // Error output is merged in, so that a failing openssl explains itself in the assertion message.
  std::string cmd = "openssl x509 -noout -text -in " + pemPath + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  for (const std::string& want :
       std::vector<std::string>{"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Signature Algorithm: ED25519",
                                "Subject: CN = " + id->id(), "Issuer: CN = " + id->id(), "Digital Signature",
                                "TLS Web Client Authentication, TLS Web Server Authentication"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("Basic Constraints"), std::string::npos);
  EXPECT_EQ(out.find("Key Identifier"), std::string::npos);
  EXPECT_EQ(out.find("Alternative Name"), std::string::npos);
}

}  // namespace
}  // namespace qlm
