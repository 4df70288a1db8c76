// The certificate authorities every libsoup session of the core trusts:
// the system's trust store, or, when the development setting QLM_CA_FILE
// names a PEM file, the authorities in that file instead. Used by the
// HTTP client and the mesh session's WebSocket; libsoup stays inside
// soup_http.cpp and soup_ws.cpp.
#pragma once

#include <libsoup/soup.h>

#include <optional>

#include "core/base/error.h"

namespace qlm {

struct SoupTlsSetup {
  GTlsDatabase* database = nullptr;  // null: the system's trust store
  std::optional<Error> error;        // QLM_CA_FILE could not be read
  SoupTlsSetup() = default;
  SoupTlsSetup(SoupTlsSetup&& o) noexcept : database(o.database), error(std::move(o.error)) { o.database = nullptr; }
  SoupTlsSetup& operator=(SoupTlsSetup&& o) noexcept {
    std::swap(database, o.database);
    std::swap(error, o.error);
    return *this;
  }
  ~SoupTlsSetup();
  // Makes `session` check certificates against these authorities.
  void apply(SoupSession* session) const;
};

SoupTlsSetup soupTlsSetup();

}  // namespace qlm
