// The time limits of the account operations, one per call they bound.
// Signing out and deleting the account each make two calls in turn: one to
// the account service (getting a token, then the DELETE) and one request to
// the mesh service; each call has its own limit.
#pragma once

#include "core/base/sync.h"

namespace qlm::account_limits {

using std::chrono::minutes;
using std::chrono::seconds;

// Account service calls.
inline constexpr Duration kEmailCode = seconds(30);      // POST /v1/app/email/code
inline constexpr Duration kEmailSignIn = seconds(60);    // e-mail sign-in and joining the mesh
inline constexpr Duration kHandOver = seconds(30);       // a token, then its hand-over request
inline constexpr Duration kSignOut = seconds(10);        // a token, then DELETE /v1/app/device
inline constexpr Duration kDeleteAccount = seconds(30);  // a token, then DELETE /v1/app/me

// Mesh service requests.
inline constexpr Duration kRemoveDevice = seconds(10);          // "remove" of another device
inline constexpr Duration kRename = seconds(10);                // "rename"
inline constexpr Duration kSignOutRemove = seconds(8);          // "remove" of this computer at sign-out
inline constexpr Duration kDeleteAccountRequest = seconds(15);  // "delete_account"
// How long sign-out and deletion wait for the closed session's thread.
inline constexpr Duration kSessionEndWait = seconds(5);

// The token loop.
inline constexpr Duration kTokenReuse = minutes(10);      // a token is reused this long
inline constexpr Duration kTokenLoopEvery = seconds(15);  // the loop looks again this often
inline constexpr Duration kHandOverDue = minutes(10);     // a handed-over token goes again after

}  // namespace qlm::account_limits
