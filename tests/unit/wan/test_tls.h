// TLS configurations for QUIC tests in one process: a device's credentials
// with a trust function that knows exactly the given devices.
#pragma once

#include <string>
#include <vector>

#include "core/link/identity.h"
#include "core/link/tls_session.h"

namespace qlm::testing {

inline TrustFunc trustOnly(std::vector<IdentityRef> ids) {
  return [ids](const std::string& id, const Ed25519Pub& pub) {
    for (const auto& i : ids) {
      if (i->id() == id && i->pub() == pub) return true;
    }
    return false;
  };
}

// `self`'s credentials, expecting `expected` ("" = any trusted device).
inline TLSConfig tlsFor(IdentityRef self, TrustFunc trust, std::string expected = "") {
  return TLSConfig{TlsCredentials::make(self).value(), std::move(expected), std::move(trust)};
}

}  // namespace qlm::testing
