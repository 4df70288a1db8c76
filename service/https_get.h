// A blocking HTTPS GET for the service's outbound fetches (provider key sets):
// https URLs only, the certificate checked against the system's trusted
// authorities and the URL's host name (SNI sent), one deadline for the whole
// exchange and a cap on the body. Error texts begin with `errPrefix`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base/result.h"

namespace qlm::svc {

struct HttpsGetLimits {
  std::chrono::milliseconds total{15000};
  size_t maxBody = 1 << 20;
  std::string extraCaFile;  // PEM authorities trusted besides the system's ("" for none; tests)
};

// The body of a 200 answer to GET `url`; any other status is an error.
Result<std::string> httpsGet(const std::string& url, const HttpsGetLimits& limits, const std::string& errPrefix);

}  // namespace qlm::svc
