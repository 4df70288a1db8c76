// The calls of the account client: one call to the account service
// (accountCall) and the mesh service's join call, which registers this
// computer with an account. Each blocks its caller within its context;
// neither takes a lock. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/http_client.h"
#include "core/base/result.h"
#include "core/proto/device.h"

namespace qlm {

// The answer of every account service call (each field may be empty).
struct AccountAnswer {
  std::string Token;
  std::string AccountID;
  std::string DeviceID;
  std::string Challenge;
  std::string ErrorText;
};

// The answer of the join call.
struct RegisterResult {
  std::string AccountID;             // the account ID
  std::string DeviceID;              // the device ID this computer was registered under
  std::vector<qlm::Device> Devices;  // the account's device list
};

// A refusal by a service: the error's text is the service's sentence (or
// the HTTP status line when it gave none).
inline const ErrorKind kErrService{"refused by the service"};

inline constexpr const char* kNoConnectionText = "No connection. Try again when you're online.";
inline constexpr const char* kNoServiceText = "Could not reach the Quillmoor service. Check the internet connection.";
// Answers are read up to this many bytes; the rest is dropped.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Decodes an answer body; a body that does not decode leaves fields empty.
AccountAnswer decodeAccountAnswer(std::string_view body);

// One call to the account service at `base` + `path`, with `body` as JSON
// when given and `bearer` as the bearer token when not empty. Status 200
// gives the answer; any other status a kErrService error; no answer at
// all "No connection. Try again when you're online." (wrapping the cause).
Result<AccountAnswer> accountCall(HttpClient& http, const CallContext& ctx, const std::string& base,
                                  const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body, const std::string& bearer = "");

// POSTs `body` (JSON) to the join address of the mesh service `meshBase`.
Result<RegisterResult> joinCall(HttpClient& http, const CallContext& ctx, const std::string& meshBase,
                                const std::string& body);

}  // namespace qlm
