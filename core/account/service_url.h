// The addresses of the account and mesh services: their defaults, which
// schemes may be used, and the addresses derived from them (the mesh
// session's WebSocket address, the join call, the account service's base).
//
// Plain http and ws carry account tokens and the device list in the clear,
// so they are accepted only for a service on this computer (loopback), or
// anywhere when the development setting QLM_PLAIN_SERVICE=1 is present;
// https becomes wss and an explicit wss stays wss. Every other scheme is
// refused. Pure apart from reading the environment; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

inline constexpr const char* kDefaultMeshURL = "https://mesh.quillmoor.app";
inline constexpr const char* kAccountURL = "https://account.quillmoor.app";
inline constexpr const char* kStagingAccountURL = "https://account.staging.quillmoor.app";

// The kind of connection an address is used for.
enum class UrlUse { Http, WebSocket };

// `url` with its scheme checked for `use` and mapped to it: https and wss
// give https or wss; http and ws give http or ws, but only for a loopback
// host or when `allowPlain`. Scheme comparison ignores case.
Result<std::string> checkServiceURL(std::string_view url, UrlUse use, bool allowPlain);

// Whether the development setting QLM_PLAIN_SERVICE=1 allows plain http
// and ws to a service that is not on this computer.
bool plainServiceAllowed();

// `url` without trailing "/" characters.
std::string trimTrailingSlashes(std::string_view url);

// The mesh service base: `configured` without trailing "/", or the default.
std::string meshBase(std::string_view configured);

// The session's address: the base's scheme mapped to wss (ws for allowed
// plain bases), path "/v1/connect", query account and device.
Result<std::string> meshConnectURL(std::string_view base, std::string_view account, std::string_view device,
                                   bool allowPlain);

// The join call's address: the base followed by "/v1/join", over https
// (or allowed plain http).
Result<std::string> meshJoinURL(std::string_view base, bool allowPlain);

// The account service's base: QLM_ACCOUNT without trailing "/" when set
// and not empty; else the staging base when `meshURL` contains "staging";
// else the production base. Not checked here: every call checks it.
std::string accountBase(std::string_view meshURL);

// Whether `host` (a name, or an address without brackets) is this computer.
bool loopbackHost(std::string_view host);

}  // namespace qlm
