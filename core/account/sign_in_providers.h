// The browser sign-in providers: the table of OpenID Connect providers the
// program can sign in with, in the JSON form of the built-in table.
//
// The built-in table names the three providers with their published
// endpoints but no client IDs: a build has no registration of its own. A
// packager puts the program's registrations in the system-wide file
// (kSystemProvidersFile); a self-hoster or a test names a file of their own
// in QLM_PROVIDERS. Either replaces the built-in entries. Only entries with
// a client ID are offered (configuredProviders), so a build without any
// shows no provider buttons and signs in by e-mail alone.
//
// Provider endpoints must be https, except for a provider on this computer
// (a loopback host), as for the service. Pure apart from reading the
// environment and the file; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qlm {

struct Provider {
  std::string ID;                   // "id": "google", "apple", "microsoft"
  std::string Name;                 // "name": "Google", "Apple", "Microsoft"
  std::string AuthURL;              // "auth_url": the authorization endpoint
  std::string TokenURL;             // "token_url": the token endpoint; "" for a relayed provider
  std::string ClientID;             // "client_id": the program's registration
  std::string ClientSecret;         // "client_secret", left out when empty
  std::vector<std::string> Scopes;  // "scopes"
  std::string Loopback;             // "loopback": "127.0.0.1" or "localhost"
  bool Relay = false;               // "relay", left out when false: form post through the account service
};

inline constexpr const char* kSystemProvidersFile = "/etc/quillmoor/providers.json";
// Provider tables are small; a larger file is refused unread.
inline constexpr size_t kMaxProvidersFile = 64 * 1024;

// The built-in table (client IDs empty).
std::vector<Provider> builtInProviders();
// Decodes and checks a table in the built-in JSON form: an array of
// objects with "id", "name", "auth_url", "scopes" and "loopback", and
// "token_url" unless "relay" is true. An error names the entry.
Result<std::vector<Provider>> decodeProviders(std::string_view json);
// The table as JSON, in the built-in form (keys in table order, empty
// "client_secret" and false "relay" left out).
std::string encodeProviders(const std::vector<Provider>& table);
// The table in use: QLM_PROVIDERS when set and not empty, else the
// system-wide file when it exists, else the built-in one. A file that
// cannot be read or checked is logged and the built-in table used.
std::vector<Provider> providerTable();
// The entries with a client ID, in table order.
std::vector<Provider> configuredProviders(const std::vector<Provider>& table);

}  // namespace qlm
