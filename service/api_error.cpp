/*
 * Maps error kinds to HTTP statuses; isRefusal() relies on 500 meaning that no kind matched, so no
 * refusal kind may map to 500.
 */
#include "service/api_error.h"

namespace qlm::svc {

int httpStatusOf(const Error& e) {
  if (e.is(kErrBadRequest)) return 400;
  if (e.is(kErrUnauthorized)) return 401;
  if (e.is(kErrForbidden)) return 403;
  if (e.is(kErrNotFound)) return 404;
  if (e.is(kErrUnsupportedType)) return 415;
  if (e.is(kErrTooMany)) return 429;
  if (e.is(kErrUnavailable)) return 503;
  return 500;
}

bool isRefusal(const Error& e) { return httpStatusOf(e) != 500; }

}  // namespace qlm::svc
