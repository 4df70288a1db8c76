// ID tokens of the sign-in providers: tokens signed here with keys made for
// the test, checked by the service's verifier and by the real service's
// provider sign-in.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/codec.h"
#include "core/base/json.h"
#include "core/proto/device_id.h"
#include "service/oidc.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

std::string b64(std::string_view s) { return base64UrlEncode(asBytes(s)); }

std::string bnB64(const EVP_PKEY* k, const char* param, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, param, &bn);
  Bytes out(std::max<size_t>(pad, static_cast<size_t>(BN_num_bytes(bn))));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return base64UrlEncode(out);
}

// A signing key of the test "provider".
struct Signer {
  std::string kid, alg;
  EVP_PKEY* key = nullptr;
  Signer(std::string k, std::string a) : kid(std::move(k)), alg(std::move(a)) {
    key = alg == "RS256" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  }
  ~Signer() { EVP_PKEY_free(key); }
  Json jwk() const {
    if (alg == "RS256") {
      return {{"kty", "RSA"},
              {"kid", kid},
              {"use", "sig"},
              {"alg", alg},
              {"n", bnB64(key, OSSL_PKEY_PARAM_RSA_N)},
              {"e", bnB64(key, OSSL_PKEY_PARAM_RSA_E)}};
    }
    return {{"kty", "EC"},
            {"kid", kid},
            {"crv", "P-256"},
            {"x", bnB64(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)},
            {"y", bnB64(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
  }
  std::string token(const Json& claims, std::string headerAlg = "") const {
    Json h = {{"alg", headerAlg.empty() ? alg : headerAlg}, {"kid", kid}, {"typ", "JWT"}};
    std::string signedPart = b64(h.dump()) + "." + b64(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, nullptr, &len, asBytes(signedPart).data(), signedPart.size());
    Bytes sig(len);
    EVP_DigestSign(md, sig.data(), &len, asBytes(signedPart).data(), signedPart.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    if (alg == "ES256") {  // DER to the JWS form r || s
      const uint8_t* p = sig.data();
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      Bytes rs(64);
      BN_bn2binpad(ECDSA_SIG_get0_r(es), rs.data(), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), rs.data() + 32, 32);
      ECDSA_SIG_free(es);
      sig = rs;
    }
    return signedPart + "." + base64UrlEncode(sig);
  }
};

class IdTokens : public ::testing::Test {
 protected:
  TempDir dir;
  svc::ManualClock clock;
  Signer rsa{"r1", "RS256"}, ec{"e1", "ES256"};
  int64_t now() const { return clock.nowMs() / 1000; }

  std::vector<svc::ProviderSettings> providers() {
    std::ofstream(dir.sub("jwks.json")) << Json{{"keys", {rsa.jwk(), ec.jwk()}}}.dump();
    svc::ProviderSettings g{"google", {"https://accounts.google.com"}, {"client-g"}, dir.sub("jwks.json"), ""};
    svc::ProviderSettings m{
        "microsoft", {"https://login.microsoftonline.com/{tenantid}/v2.0"}, {"client-m"}, dir.sub("jwks.json"), ""};
    return {g, m};
  }
  Json claims(const std::string& nonce) const {
    return {{"iss", "https://accounts.google.com"},
            {"aud", "client-g"},
            {"sub", "u-1"},
            {"email", "Zed@Example.com"},
            {"email_verified", true},
            {"nonce", nonce},
            {"iat", now() - 10},
            {"exp", now() + 3600}};
  }
};

TEST_F(IdTokens, AcceptedOnlyWhenSignatureIssuerAudienceTimeAndNonceHold) {
  auto v = svc::makeIdTokenVerifier(providers(), clock);
  ASSERT_TRUE(v) << v.error().message();
  const std::string nonce = "device-nonce";

  auto good = v.value()->verify(rsa.token(claims(nonce)), nonce);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good.value().provider, "google");
  EXPECT_EQ(good.value().subject, "u-1");
  EXPECT_TRUE(good.value().emailVerified);
  EXPECT_TRUE(v.value()->verify(ec.token(claims(nonce)), nonce));

  Json ms = claims(nonce);
  ms["iss"] = "https://login.microsoftonline.com/tid-9/v2.0";
  ms["tid"] = "tid-9";
  ms["aud"] = Json::array({"other", "client-m"});
  auto msOk = v.value()->verify(rsa.token(ms), nonce);
  ASSERT_TRUE(msOk);
  EXPECT_EQ(msOk.value().provider, "microsoft");

  std::string t = rsa.token(claims(nonce));
  std::string tampered = t;
  tampered[t.find('.') + 5] ^= 1;
  struct Case {
    std::string name, token;
  };
  auto with = [&](const char* key, Json value) {
    Json c = claims(nonce);
    c[key] = value;
    return rsa.token(c);
  };
  const std::vector<Case> refused = {
      {"wrong nonce", rsa.token(claims("another device"))},
      {"wrong audience", with("aud", "client-x")},
      {"expired", with("exp", now() - 3600)},
      {"issued in the future", with("iat", now() + 3600)},
      {"unknown issuer", with("iss", "https://evil.example")},
      {"tenant not named", with("iss", "https://login.microsoftonline.com/{tenantid}/v2.0")},
      {"tampered", tampered},
      {"no signature", t.substr(0, t.rfind('.') + 1)},
      {"alg none", b64(R"({"alg":"none","kid":"r1"})") + "." + b64(claims(nonce).dump()) + "."},
      {"RSA name on an EC key", ec.token(claims(nonce), "RS256")},
      {"unknown key", Signer("r9", "RS256").token(claims(nonce))},
      {"not a token", "abc"},
  };
  for (const Case& c : refused) {
    auto r = v.value()->verify(c.token, nonce);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "The sign-in could not be checked. Try again.") << c.name;
  }
}

TEST_F(IdTokens, ProviderSignInReachesTheAccountOfAVerifiedAddressOnly) {
  auto ps = providers();
  InProcessService svc({}, [&](svc::ServiceSettings& s) { s.providers = ps; });
  ASSERT_TRUE(svc.server);
  ServiceDriver& d = *svc.driver;
  TestDevice dev = TestDevice::make();
  std::string nonce = deviceNonce(dev.pub);
  auto signIn = [&](const std::string& idToken, const TestDevice& who) {
    return d.post("/v1/app/signin", jsonOf({{"app", "quillmoor"},
                                            {"pub", who.pubText},
                                            {"id_token", idToken},
                                            {"name", "desk"},
                                            {"platform", "linux-desktop"},
                                            {"apple_redirect", "browser"}}));
  };
  HttpResult byCode = d.emailSignIn(dev, "zed@example.com", d.mailCode("zed@example.com"));
  ASSERT_EQ(byCode.status, 200);
  HttpResult byGoogle = signIn(rsa.token(claims(nonce)), dev);
  ASSERT_EQ(byGoogle.status, 200) << byGoogle.body;
  EXPECT_EQ(jsonText(byGoogle.body, "account"), jsonText(byCode.body, "account"));
  EXPECT_EQ(d.join(dev, jsonText(byGoogle.body, "token"), "desk").status, 200);

  // An address the provider does not vouch for gets an account of its own.
  Json unverified = claims(nonce);
  unverified["sub"] = "u-2";
  unverified["email_verified"] = false;
  HttpResult other = signIn(rsa.token(unverified), dev);
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(jsonText(other.body, "account"), jsonText(byCode.body, "account"));

  // A token issued for another computer's key is refused.
  TestDevice thief = TestDevice::make();
  HttpResult stolen = signIn(rsa.token(claims(nonce)), thief);
  EXPECT_EQ(stolen.status, 401);
  EXPECT_EQ(jsonText(stolen.body, "error"), "The sign-in could not be checked. Try again.");
}

}  // namespace
}  // namespace qlm::testing
