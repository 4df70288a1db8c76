/*
 * Loads this computer's key, or makes and stores one, and builds the identity from it. The key
 * file holds a prefix and the base64 of a 32-byte seed; loadIdentity expands the seed to a 64-byte
 * private key, and newIdentity takes from it the public key, the device ID and a self-signed
 * certificate, in that order. Only an absent file leads to a new key, as a new key means a new
 * device ID.
 */
#include "core/link/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr std::string_view kKeyPrefix = "plain1:";
constexpr const char* kKeyFile = "device.key";
constexpr size_t kMaxKeyFile = 4096;  // far larger than any key file

Error gnutlsError(const char* what, int rc) { return Error(strf("%s: %s", what, gnutls_strerror(rc))); }

Error keyUnreadable(const Error& cause) { return Error::wrap("the device key could not be read", cause); }

// Makes sure the data directory exists and only its owner can enter it.
Status prepareDataDir(const std::string& dir) {
  QLM_TRY(mkdirAll(dir, 0700));
  struct stat st;
  // Takes the group and other bits away (0755 becomes 0700), but only from a directory this user
  // owns and that has no sticky bit, as a shared one like /tmp has.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX)) {
    // The trash and the index hold copies of user files: keep them private.
    ::chmod(dir.c_str(), st.st_mode & 07700);
  }
  return {};
}

// Reads the key file without following a link; refuses a file that others
// may read, as the key is this computer's secret.
Result<std::string> readKeyFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Passed on unwrapped: loadIdentity makes a new key when this error is kErrNotExist.
  if (raw < 0) return Error::sys("open", path, errno);
  UniqueFd fd(raw);
  struct stat st;
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read.
  if (::fstat(fd.get(), &st) < 0) return Error::sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return keyUnreadable(Error(path + " is not a regular file"));
  if ((st.st_mode & 077) != 0) {
    return keyUnreadable(Error(strf("%s may be read by other users (mode %04o); make it private with chmod 600",
                                    path.c_str(), static_cast<unsigned>(st.st_mode & 07777))));
  }
  return readAll(fd.get(), kMaxKeyFile, path);
}

}  // namespace

DeviceCert::~DeviceCert() {
  // Either handle is still null when makeDeviceCert failed before its init.
  if (crt_) gnutls_x509_crt_deinit(crt_);
  if (key_) gnutls_x509_privkey_deinit(key_);
}

Result<Bytes> DeviceCert::der() const {
  gnutls_datum_t out{};
  int rc = gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_DER, &out);
  if (rc < 0) return gnutlsError("export certificate", rc);
  Bytes b(out.data, out.data + out.size);
  // GnuTLS allocated the buffer, so it is freed with gnutls_free once copied.
  gnutls_free(out.data);
  return b;
}

Result<std::string> DeviceCert::pem() const {
  gnutls_datum_t out{};
  int rc = gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_PEM, &out);
  if (rc < 0) return gnutlsError("export certificate", rc);
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

Result<std::unique_ptr<DeviceCert>> makeDeviceCert(const Ed25519Priv& priv, const std::string& id) {
  std::unique_ptr<DeviceCert> c(new DeviceCert);
  int rc = gnutls_x509_privkey_init(&c->key_);
  if (rc < 0) return gnutlsError("certificate key", rc);
  // The private key is the seed in bytes 0 to 31 and the public key in 32 to 63. The casts only
  // fit gnutls_datum_t, which has no const data.
  gnutls_datum_t pub{const_cast<uint8_t*>(priv.data() + 32), 32};
  gnutls_datum_t seed{const_cast<uint8_t*>(priv.data()), 32};
  rc = gnutls_x509_privkey_import_ecc_raw(c->key_, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  if (rc < 0) return gnutlsError("certificate key", rc);
  rc = gnutls_x509_crt_init(&c->crt_);
  if (rc < 0) return gnutlsError("certificate", rc);
  const time_t now = ::time(nullptr);
  const unsigned char serial = 1;
  // The chain stops at the first failing call, with its code in rc. Signing comes last, as the
  // signature covers the fields set before it; the certificate is its own issuer.
  if ((rc = gnutls_x509_crt_set_version(c->crt_, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(c->crt_, &serial, 1)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(c->crt_, GNUTLS_OID_X520_COMMON_NAME, 0, id.data(),
                                          static_cast<unsigned>(id.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(c->crt_, now - 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(c->crt_, now + time_t(7300) * 86400)) < 0 ||
      (rc = gnutls_x509_crt_set_key(c->crt_, c->key_)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(c->crt_, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(c->crt_, GNUTLS_KP_TLS_WWW_CLIENT, 0)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(c->crt_, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rc = gnutls_x509_crt_sign2(c->crt_, c->crt_, c->key_, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return gnutlsError("create certificate", rc);
  }
  return c;
}

Ed25519Sig Identity::sign(std::span<const uint8_t> message) const { return ed25519Sign(priv_, message); }

Result<IdentityRef> newIdentity(const Ed25519Priv& priv) {
  std::shared_ptr<Identity> id(new Identity);
  id->priv_ = priv;
  // Copied, not recomputed: priv must hold the public key that belongs to its seed.
  std::copy(priv.begin() + 32, priv.end(), id->pub_.begin());
  id->id_ = deviceIDFromPub(id->pub_);
  auto cert = makeDeviceCert(priv, id->id_);
  if (!cert) return cert.error();
  id->cert_ = std::move(cert.value());
  return IdentityRef(std::move(id));
}

Result<IdentityRef> loadIdentity(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, kKeyFile);
  Ed25519Seed seed{};
  auto content = readKeyFile(path);
  if (!content) {
    if (!content.error().is(kErrNotExist)) return content.error();
    // No key yet: this computer gets its identity now.
    randomBytes(seed);
    std::string text = std::string(kKeyPrefix) + base64Encode(seed);
    QLM_TRY(prepareDataDir(dataDir));
    Status written = writeFileAtomic(path, text, 0600);
    wipeString(text);
    // An identity that was not saved is not used: the next start would make another one with
    // another ID.
    if (!written) {
      wipe(seed);
      return written.error();
    }
  } else {
    QLM_TRY(prepareDataDir(dataDir));
    std::string& c = content.value();
    if (!hasPrefix(c, kKeyPrefix)) {
      wipeString(c);
      return keyUnreadable(Error(kErrUnknownKeyFormat));
    }
    auto raw = base64Decode(std::string_view(c).substr(kKeyPrefix.size()));
    wipeString(c);
    if (!raw) return keyUnreadable(raw.error());
    // Checked before the copy below, which would otherwise run past the 32 bytes of seed or leave
    // part of it zero.
    if (raw->size() != 32) {
      size_t n = raw->size();
      wipe(raw.value());
      return keyUnreadable(Error(strf("the key holds %zu bytes instead of 32", n)));
    }
    std::copy(raw->begin(), raw->end(), seed.begin());
    wipe(raw.value());
  }
  Ed25519Priv priv = ed25519FromSeed(seed);
  wipe(seed);
  auto id = newIdentity(priv);
  // The identity keeps its own copy of the key, so the local ones are cleared.
  wipe(priv);
  return id;
}

}  // namespace qlm
