// The device identity: one long-lived Ed25519 key pair kept in the data
// directory as "device.key", the device ID derived from its public key, and
// a self-signed TLS certificate made afresh at every start. Immutable once
// made; shared read-only by every thread. The device ID and the key texts
// are in core/proto/device_id.h, which the service shares.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/base/crypto.h"
#include "core/base/result.h"
#include "core/proto/device_id.h"

namespace qlm {

inline const ErrorKind kErrUnknownKeyFormat{"unknown key format"};

// The device certificate and its key in GnuTLS form.
class DeviceCert {
 public:
  ~DeviceCert();
  DeviceCert(const DeviceCert&) = delete;
  DeviceCert& operator=(const DeviceCert&) = delete;
  gnutls_x509_crt_t crt() const { return crt_; }
  gnutls_x509_privkey_t key() const { return key_; }
  // The certificate in DER form.
  Result<Bytes> der() const;
  // The certificate in PEM form.
  Result<std::string> pem() const;

 private:
  friend Result<std::unique_ptr<DeviceCert>> makeDeviceCert(const Ed25519Priv&, const std::string&);
  DeviceCert() = default;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_x509_privkey_t key_ = nullptr;
};

// Builds the self-signed certificate for `priv` with common name `id`:
// X.509 v3, serial 1, valid from 24 hours ago for 7300 days, key usage
// digital signature, extended key usage client then server authentication.
Result<std::unique_ptr<DeviceCert>> makeDeviceCert(const Ed25519Priv& priv, const std::string& id);

class Identity {
 public:
  const Ed25519Priv& priv() const { return priv_; }
  const Ed25519Pub& pub() const { return pub_; }
  const std::string& id() const { return id_; }
  const DeviceCert& cert() const { return *cert_; }
  // Pure Ed25519 signature of `message`.
  Ed25519Sig sign(std::span<const uint8_t> message) const;

 private:
  friend Result<std::shared_ptr<const Identity>> newIdentity(const Ed25519Priv& priv);
  Identity() = default;
  Ed25519Priv priv_{};
  Ed25519Pub pub_{};
  std::string id_;
  std::unique_ptr<DeviceCert> cert_;
};

using IdentityRef = std::shared_ptr<const Identity>;

// Loads "device.key" from `dataDir`, creating the directory (mode 0700) and
// a new key when the file is absent. A key file that exists but cannot be
// read or decoded is never replaced: its error is returned.
Result<IdentityRef> loadIdentity(const std::string& dataDir);
// The identity of a 64-byte private key (seed followed by public key).
Result<IdentityRef> newIdentity(const Ed25519Priv& priv);

}  // namespace qlm
