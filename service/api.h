// The HTTP interface of the account and mesh service, without the
// transport: one request in, one reply out. Routes:
//
//   POST   /v1/app/email/code       e-mail a one-time code
//   POST   /v1/app/email/signin     sign in with a code or password
//   POST   /v1/app/signin           sign in with a provider's ID token
//   POST   /v1/app/token/challenge  a challenge for token renewal
//   POST   /v1/app/token            a token for a signed challenge
//   DELETE /v1/app/device           sign this device out (bearer token)
//   DELETE /v1/app/me               delete the account (bearer token)
//   POST   /v1/app/apple/return     Apple's form post, sent on to the program
//   POST   /v1/join                 add a device to the token's account
//   GET    /v1/connect              the mesh WebSocket (checked here, upgraded by the front)
//   GET    /healthz                 "ok"
//
// POST bodies of the JSON routes are read only with a JSON content type
// ("application/json", parameters allowed); any other, or none, is refused
// with 415 before anything is done.
// Replies are JSON; a refusal carries {"error": sentence}. handle() may
// block on the store, mail or password hashing: call it on a worker.
// Safe from any thread.
#pragma once

#include <string>

#include "core/base/result.h"
#include "service/accounts.h"
#include "service/mesh.h"
#include "service/oidc.h"

namespace qlm::svc {

struct HttpRequestIn {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string contentType;
  std::string authorization;
  std::string body;
  std::string clientIp;
};

struct HttpReplyOut {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string location;  // for redirects
};

class Api {
 public:
  // `providers` may be null: then provider sign-in is refused as not set up.
  Api(Accounts& accounts, Mesh& mesh, IdTokenVerifier* providers);

  HttpReplyOut handle(const HttpRequestIn& req);

  // For GET /v1/connect?account=A&device=D: the device record, or false with
  // `refusal` set to the reply to send instead of upgrading (403 for a
  // device that is not on the account).
  bool connectTarget(const HttpRequestIn& req, DeviceRecord& device, HttpReplyOut& refusal);

 private:
  HttpReplyOut route(const HttpRequestIn& req, const std::string& path);
  HttpReplyOut appleReturn(const HttpRequestIn& req, const std::string& query);

  Accounts& accounts_;
  Mesh& mesh_;
  IdTokenVerifier* providers_;
};

}  // namespace qlm::svc
