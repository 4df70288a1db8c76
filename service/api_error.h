// Refusals of the account and mesh service. An operation refuses a request
// with an Error of one of these kinds; the message is the sentence the
// program shows to the user, and the kind chooses the HTTP status. Any other
// error is an internal fault: it is logged, and the caller gets
// kInternalText with status 500.
#pragma once

#include <string>

#include "core/base/error.h"

namespace qlm::svc {

inline const ErrorKind kErrBadRequest{"bad request"};                  // 400
inline const ErrorKind kErrUnauthorized{"unauthorized"};               // 401
inline const ErrorKind kErrForbidden{"forbidden"};                     // 403
inline const ErrorKind kErrNotFound{"not found"};                      // 404
inline const ErrorKind kErrUnsupportedType{"unsupported media type"};  // 415
inline const ErrorKind kErrTooMany{"too many requests"};               // 429
inline const ErrorKind kErrUnavailable{"unavailable"};                 // 503

// A refusal of kind `k` whose message is shown to the user.
inline Error refuse(const ErrorKind& k, std::string sentence) { return Error(k, std::move(sentence)); }

// The HTTP status of an error of one of the kinds above, else 500.
int httpStatusOf(const Error& e);
// True for the kinds above: the message may be shown to the caller.
bool isRefusal(const Error& e);

inline constexpr const char* kInternalText = "Something went wrong on the Quillmoor service. Try again later.";

}  // namespace qlm::svc
