// ID token checks with OpenSSL (RS256, ES256) and provider keys from JWKS.
#include "service/oidc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <map>
#include <mutex>

#include "core/base/codec.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "service/api_error.h"
#include "service/https_get.h"

namespace qlm::svc {
namespace {

constexpr const char* kBadToken = "The sign-in could not be checked. Try again.";
// Clock difference tolerated between this host and a provider, applied to both the expiry and the
// issue time.
constexpr int64_t kSkewMs = 5 * 60 * 1000;
// After an hour a key set is due for reloading, but it stays in use if the reload fails.
// kRefetchGapMs spaces the attempts, so tokens naming made-up key IDs cannot cause a fetch each.
constexpr int64_t kKeysFreshMs = 60 * 60 * 1000;
constexpr int64_t kRefetchGapMs = 5 * 60 * 1000;
constexpr size_t kMaxJwks = 1 << 20;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Held through shared_ptr, so a signature check in progress keeps its key even if a reload
// replaces the whole map meanwhile.
struct Key {
  std::string kty;  // "RSA" or "EC"
  Pkey pkey;
};

// The caller gets the same text for every refusal made here; the precise reason goes to the debug
// log only.
Error bad(const std::string& why) {
  debugf("sign-in: ID token refused: %s", why.c_str());
  return refuse(kErrUnauthorized, kBadToken);
}

// Builds a public key from OpenSSL parameters of key type `type`.
Pkey fromParams(const char* type, OSSL_PARAM* params) {
  // Stays null when any step fails, which makes the returned Pkey empty; callers test for that.
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) != 1) k = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return Pkey(k);
}

// The builder keeps references to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
// they are freed only at the end. All the free functions accept null, which lets success and
// failure share one cleanup path.
Pkey rsaKey(const Bytes& n, const Bytes& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  Pkey k;
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    k = fromParams("RSA", params);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // Keys below 2048 bits are not trusted.
  if (k && EVP_PKEY_get_bits(k.get()) < 2048) k.reset();
  return k;
}

Pkey p256Key(const Bytes& x, const Bytes& y) {
  // Both coordinates must have full width: they are joined without separators, so a short x would
  // shift y into the wrong place.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // 0x04 marks an uncompressed point; with two 32-byte coordinates the encoding is 65 bytes long.
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  Pkey k;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    k = fromParams("EC", params);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return k;
}

// The keys of a JWKS document, by key ID.
Result<std::map<std::string, std::shared_ptr<Key>>> parseJwks(const std::string& text) {
  auto j = parseJson(text);
  if (!j || !j.value().is_object()) return Error("jwks: not a JSON object");
  const Json* keys = findKey(j.value(), "keys");
  if (!keys || !keys->is_array()) return Error("jwks: no key list");
  std::map<std::string, std::shared_ptr<Key>> out;
  for (const Json& k : *keys) {
    // Entries that cannot be used are skipped instead of failing the document, so one unfamiliar
    // key does not disable the others.
    if (!k.is_object()) continue;
    std::string kid, kty, use, n, e, crv, x, y;
    (void)readString(k, "kid", kid);
    (void)readString(k, "kty", kty);
    (void)readString(k, "use", use);
    if (!use.empty() && use != "sig") continue;
    auto key = std::make_shared<Key>();
    key->kty = kty;
    if (kty == "RSA") {
      (void)readString(k, "n", n);
      (void)readString(k, "e", e);
      auto bn = base64UrlDecode(n);
      auto be = base64UrlDecode(e);
      if (bn && be) key->pkey = rsaKey(bn.value(), be.value());
    } else if (kty == "EC") {
      (void)readString(k, "crv", crv);
      (void)readString(k, "x", x);
      (void)readString(k, "y", y);
      auto bx = base64UrlDecode(x);
      auto by = base64UrlDecode(y);
      if (crv == "P-256" && bx && by) key->pkey = p256Key(bx.value(), by.value());
    }
    // Unsupported types, other curves and undecodable values leave pkey empty and are dropped
    // here. When two usable entries share a key ID, the later one replaces the earlier.
    if (key->pkey) out[kid] = std::move(key);
  }
  return out;
}

Result<std::string> fetchHttps(const std::string& url) {
  return httpsGet(url, HttpsGetLimits{std::chrono::seconds(15), kMaxJwks, ""}, "jwks");
}

// Caches one provider's keys. The lock guards the map and both times but is not held during a
// load, so sign-ins with a known key go on while another thread refreshes.
class Provider {
 public:
  Provider(ProviderSettings s, const WallClock& clock) : s_(std::move(s)), clock_(clock) {}
  const ProviderSettings& settings() const { return s_; }

  // The key `kid`, loading the key set when it is missing or stale.
  std::shared_ptr<Key> key(const std::string& kid) EXCLUDES(mu_) {
    MutexLock l(mu_);
    int64_t now = clock_.nowMs();
    auto it = keys_.find(kid);
    bool stale = now - loadedAt_ > kKeysFreshMs;
    // An unknown key ID triggers a load as well as age, which picks up keys the provider has just
    // introduced. If the last attempt was at minute 0, an unknown ID at minute 3 gets null without
    // a fetch, while one at minute 6 loads again. A zero tried_ means no attempt yet.
    if ((it == keys_.end() || stale) && (tried_ == 0 || now - tried_ > kRefetchGapMs)) {
      // Recorded before the lock is released, so that threads arriving during the load see a
      // recent attempt and answer from the present keys instead of starting their own.
      tried_ = now;
      l.unlock();  // no lock while reading a file or fetching over the network
      auto text = s_.jwksFile.empty() ? fetchHttps(s_.jwksUrl) : readFile(s_.jwksFile);
      auto parsed = text ? parseJwks(text.value()) : Result<std::map<std::string, std::shared_ptr<Key>>>(text.error());
      MutexLock again(mu_);
      if (parsed) {
        keys_ = std::move(parsed.value());
        loadedAt_ = now;
      } else {
        logf("sign-in: keys of %s: %s", s_.id.c_str(), parsed.error().message().c_str());
      }
      // The earlier iterator cannot be used here: the map may have been replaced while the lock
      // was released. After a failed load this searches the old keys.
      auto f = keys_.find(kid);
      return f == keys_.end() ? nullptr : f->second;
    }
    return it == keys_.end() ? nullptr : it->second;
  }

  // Loads the keys once at start, so a bad file shows at once.
  Status preload() {
    // A provider without a key file is not contacted at start; its first key() call fetches the
    // set.
    if (s_.jwksFile.empty()) return {};
    auto text = readFile(s_.jwksFile);
    if (!text) return text.error();
    auto parsed = parseJwks(text.value());
    if (!parsed) return Error::wrap(s_.jwksFile, parsed.error());
    MutexLock l(mu_);
    keys_ = std::move(parsed.value());
    loadedAt_ = tried_ = clock_.nowMs();
    return {};
  }

 private:
  const ProviderSettings s_;
  const WallClock& clock_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Key>> keys_ GUARDED_BY(mu_);
  int64_t loadedAt_ GUARDED_BY(mu_) = 0;
  int64_t tried_ GUARDED_BY(mu_) = 0;
};

// The token's algorithm must agree with the type of the stored key, so the header alone cannot
// choose how a key is used. ES256 signatures arrive as 32 bytes of r followed by 32 of s, and are
// converted to the DER form that OpenSSL verifies; RS256 signatures are passed as they are.
bool verifySignature(const Key& key, const std::string& alg, std::string_view signedPart, const Bytes& sig) {
  Bytes der;
  const uint8_t* sp = sig.data();
  size_t sl = sig.size();
  if (alg == "ES256") {
    if (key.kty != "EC" || sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only on success. The failure branch therefore
    // frees all three, while later code frees just es.
    if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(es);
      return false;
    }
    // The first call only measures the encoding. The second writes it and advances the pointer it
    // is given, hence the separate p.
    int len = i2d_ECDSA_SIG(es, nullptr);
    if (len > 0) {
      der.resize(static_cast<size_t>(len));
      uint8_t* p = der.data();
      i2d_ECDSA_SIG(es, &p);
    }
    ECDSA_SIG_free(es);
    if (der.empty()) return false;
    sp = der.data();
    sl = der.size();
  } else if (alg != "RS256" || key.kty != "RSA") {
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL can also report errors as negative values, which would count
  // as true in a plain test.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.pkey.get()) == 1 &&
            EVP_DigestVerify(md, sp, sl, reinterpret_cast<const uint8_t*>(signedPart.data()), signedPart.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

class Verifier final : public IdTokenVerifier {
 public:
  explicit Verifier(const WallClock& clock) : clock_(clock) {}
  std::vector<std::unique_ptr<Provider>> providers;

  // Claims are read before the signature is checked only to find the provider and key. The result
  // is filled in after signature, audience, times, nonce and subject have all passed.
  Result<IdClaims> verify(const std::string& token, const std::string& nonce) override {
    std::vector<std::string> parts = splitString(token, '.');
    if (parts.size() != 3 || token.size() > 16384) return bad("not a signed token");
    auto head = base64UrlDecode(parts[0]);
    auto body = base64UrlDecode(parts[1]);
    auto sig = base64UrlDecode(parts[2]);
    if (!head || !body || !sig) return bad("bad encoding");
    auto h = parseJson(toString(head.value()));
    auto c = parseJson(toString(body.value()));
    if (!h || !c || !h.value().is_object() || !c.value().is_object()) return bad("bad JSON");
    std::string alg, kid, iss, sub, tid, gotNonce, email;
    if (!readString(h.value(), "alg", alg) || !readString(h.value(), "kid", kid) ||
        !readString(c.value(), "iss", iss) || !readString(c.value(), "sub", sub) ||
        !readString(c.value(), "tid", tid) || !readString(c.value(), "nonce", gotNonce) ||
        !readString(c.value(), "email", email)) {
      return bad("bad claim types");
    }
    Provider* p = nullptr;
    for (auto& cand : providers) {
      for (const std::string& pattern : cand->settings().issuers) {
        std::string want = pattern;
        if (size_t at = want.find("{tenantid}"); at != std::string::npos) {
          // A tenant pattern cannot match without a tenant ID, so it is passed over.
          if (tid.empty()) continue;
          // 10 is the length of "{tenantid}". With tid "7", the pattern "a/{tenantid}/b" becomes
          // "a/7/b", which must then equal the issuer exactly.
          want.replace(at, 10, tid);
        }
        if (want == iss) p = cand.get();
      }
    }
    if (!p) return bad("unknown issuer");
    std::shared_ptr<Key> key = p->key(kid);
    if (!key) return bad("unknown key");
    // The signature covers the encoded header, the dot and the encoded body exactly as received.
    // Parts of 20 and 100 characters give the first 121 characters of the token; the view stays
    // valid because token outlives it.
    std::string_view signedPart(token.data(), parts[0].size() + 1 + parts[1].size());
    if (!verifySignature(*key, alg, signedPart, sig.value())) return bad("bad signature");

    const Json& claims = c.value();
    bool audOk = false;
    if (const Json* aud = findKey(claims, "aud")) {
      auto matches = [&](const Json& a) {
        if (!a.is_string()) return false;
        for (const std::string& want : p->settings().audiences) {
          if (a.get<std::string>() == want) return true;
        }
        return false;
      };
      // The audience may be one string or a list; one accepted entry is enough, and an empty list
      // is refused.
      if (aud->is_array()) {
        for (const Json& a : *aud) audOk = audOk || matches(a);
      } else {
        audOk = matches(*aud);
      }
    }
    if (!audOk) return bad("wrong audience");
    int64_t exp = 0, iat = 0;
    if (!readInt64(claims, "exp", exp) || !readInt64(claims, "iat", iat)) return bad("bad times");
    int64_t now = clock_.nowMs();
    // Token times are in seconds and the clock is in milliseconds. With exp 1000 the token is
    // accepted up to and including 1300000 ms; with iat 1000 it is accepted from 700000 ms.
    if (exp * 1000 + kSkewMs < now) return bad("expired");
    if (iat * 1000 - kSkewMs > now) return bad("issued in the future");
    // The empty test matters when the expected nonce is empty too: two empty values would
    // otherwise match.
    if (gotNonce.empty() || gotNonce != nonce) return bad("wrong nonce");
    if (sub.empty()) return bad("no subject");
    IdClaims out;
    out.provider = p->settings().id;
    out.subject = sub;
    out.email = email;
    // The claim is accepted as a boolean or as the string "true"; when present in another form it
    // counts as unverified.
    if (const Json* ev = findKey(claims, "email_verified")) {
      out.emailVerified =
          (ev->is_boolean() && ev->get<bool>()) || (ev->is_string() && ev->get<std::string>() == "true");
    }
    return out;
  }

 private:
  const WallClock& clock_;
};

}  // namespace

Result<std::unique_ptr<IdTokenVerifier>> makeIdTokenVerifier(const std::vector<ProviderSettings>& providers,
                                                             const WallClock& clock) {
  auto v = std::make_unique<Verifier>(clock);
  for (const ProviderSettings& s : providers) {
    auto p = std::make_unique<Provider>(s, clock);
    // One provider whose key file cannot be loaded makes the whole call fail, so no verifier is
    // returned with part of its providers.
    QLM_TRY(p->preload());
    v->providers.push_back(std::move(p));
  }
  return std::unique_ptr<IdTokenVerifier>(std::move(v));
}

}  // namespace qlm::svc
