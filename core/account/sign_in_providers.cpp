/*
 * Chooses, decodes and checks the table of sign-in providers. providerTable picks one source, and
 * file and built-in text alike go through decodeProviders, so both obey the same rules. One bad
 * entry rejects its whole table; for a file that means a log line and the built-in table instead.
 * An entry without a client ID is valid and stays in the table until configuredProviders filters
 * it out. No table is cached: each providerTable call reads its source again.
 */
#include "core/account/sign_in_providers.h"

#include <fcntl.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>

#include "core/account/service_url.h"
#include "core/base/fd.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace qlm {
namespace {

// The providers' published endpoints. The client IDs are the program's
// registrations, which a build does not have: they come from the
// system-wide file or QLM_PROVIDERS.
constexpr const char* kBuiltInTable = R"([
{"id":"google","name":"Google","auth_url":"https://accounts.google.com/o/oauth2/v2/auth",
 "token_url":"https://oauth2.googleapis.com/token","client_id":"","scopes":["openid","email"],"loopback":"127.0.0.1"},
{"id":"apple","name":"Apple","auth_url":"https://appleid.apple.com/auth/authorize","client_id":"",
 "scopes":["email"],"loopback":"127.0.0.1","relay":true},
{"id":"microsoft","name":"Microsoft","auth_url":"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
 "token_url":"https://login.microsoftonline.com/common/oauth2/v2.0/token","client_id":"",
 "scopes":["openid","profile","email"],"loopback":"localhost"}
])";

// https anywhere; plain http only to a provider on this computer.
Status checkEndpoint(const std::string& url, const char* key) {
  GError* err = nullptr;
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
  if (!u) {
    if (err) g_error_free(err);
    return Error(strf("%s %s is not an address", key, goQuote(url).c_str()));
  }
  // Scheme and host belong to the GUri, so both are copied before the unref; a null host becomes
  // "" and is refused below.
  std::string scheme = asciiLower(g_uri_get_scheme(u));
  const char* h = g_uri_get_host(u);
  std::string host = h ? h : "";
  g_uri_unref(u);
  if (host.empty()) return Error(strf("%s %s names no host", key, goQuote(url).c_str()));
  if (scheme == "https" || (scheme == "http" && loopbackHost(host))) return {};
  return Error(strf("%s %s must start with https://", key, goQuote(url).c_str()));
}

// Reads the fields first and judges them after: a value of the wrong type fails at once, while the
// emptiness checks decide which keys are required. The id is checked before the rest because the
// later messages are prefixed with it.
Result<Provider> decodeProvider(const Json& j) {
  if (!j.is_object()) return Error("an object is expected");
  Provider p;
  QLM_TRY(readString(j, "id", p.ID));
  QLM_TRY(readString(j, "name", p.Name));
  QLM_TRY(readString(j, "auth_url", p.AuthURL));
  QLM_TRY(readString(j, "token_url", p.TokenURL));
  QLM_TRY(readString(j, "client_id", p.ClientID));
  QLM_TRY(readString(j, "client_secret", p.ClientSecret));
  QLM_TRY(readString(j, "loopback", p.Loopback));
  QLM_TRY(readBool(j, "relay", p.Relay));
  // A null list is treated as absent; like an empty one, it then fails the "needs scopes" check.
  if (const Json* s = findKey(j, "scopes"); s && !s->is_null()) {
    if (!s->is_array()) return Error("scopes: a list is expected");
    for (const Json& v : *s) {
      if (!v.is_string() || v.get<std::string>().empty()) return Error("scopes: texts are expected");
      p.Scopes.push_back(v.get<std::string>());
    }
  }
  if (p.ID.empty() || p.Name.empty()) return Error("needs an id and a name");
  if (p.Scopes.empty()) return Error(strf("%s: needs scopes", p.ID.c_str()));
  // SignInFlow::start puts this text into the redirect address and compares it with "localhost" to
  // choose the listeners, so no other spelling can pass.
  if (p.Loopback != "127.0.0.1" && p.Loopback != "localhost") {
    return Error(strf("%s: loopback must be \"127.0.0.1\" or \"localhost\"", p.ID.c_str()));
  }
  if (auto s = checkEndpoint(p.AuthURL, "auth_url"); !s) return Error(p.ID + ": " + s.error().message());
  // The relayed form brings the ID token itself, so a token endpoint would never be called; for
  // other providers the code exchange depends on it.
  if (p.Relay) {
    if (!p.TokenURL.empty()) return Error(strf("%s: a relayed provider has no token_url", p.ID.c_str()));
  } else if (auto s = checkEndpoint(p.TokenURL, "token_url"); !s) {
    return Error(p.ID + ": " + s.error().message());
  }
  return p;
}

Result<std::vector<Provider>> readProviderFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::sys("open", path, errno);
  auto text = readAll(fd.get(), kMaxProvidersFile, path);
  if (!text) return text.error();
  // The limit is inclusive: 64 * 1024 = 65536 bytes pass this test, 65537 do not.
  if (text.value().size() > kMaxProvidersFile) return Error("the file is too large");
  return decodeProviders(text.value());
}

}  // namespace

// A mistake in kBuiltInTable gives an empty list with no log line, so an edit there has to satisfy
// decodeProvider for each entry.
std::vector<Provider> builtInProviders() {
  auto t = decodeProviders(kBuiltInTable);
  return t ? t.value() : std::vector<Provider>{};
}

Result<std::vector<Provider>> decodeProviders(std::string_view json) {
  // Runs on the raw text, before parseJson builds anything from it.
  QLM_TRY(checkJsonLimits(json, JsonLimits{4, 4096}));
  auto j = parseJson(json);
  if (!j) return j.error();
  if (!j.value().is_array()) return Error("a list of providers is expected");
  std::vector<Provider> out;
  for (const Json& e : j.value()) {
    auto p = decodeProvider(e);
    // Earlier entries were all pushed, so the size plus one is this entry's position: with two
    // accepted, the message says "provider 3".
    if (!p) return Error(strf("provider %zu: %s", out.size() + 1, p.error().message().c_str()));
    for (const Provider& seen : out) {
      if (seen.ID == p.value().ID) return Error(strf("provider %s is listed twice", goQuote(seen.ID).c_str()));
    }
    out.push_back(std::move(p.value()));
  }
  return out;
}

// Keys appear in the order they are assigned, so moving a line changes the output. An empty
// client_id is still written, unlike an empty token_url or client_secret.
std::string encodeProviders(const std::vector<Provider>& table) {
  OrderedJson a = OrderedJson::array();
  for (const Provider& p : table) {
    OrderedJson e = {{"id", p.ID}, {"name", p.Name}, {"auth_url", p.AuthURL}};
    if (!p.TokenURL.empty()) e["token_url"] = p.TokenURL;
    e["client_id"] = p.ClientID;
    if (!p.ClientSecret.empty()) e["client_secret"] = p.ClientSecret;
    e["scopes"] = p.Scopes;
    e["loopback"] = p.Loopback;
    if (p.Relay) e["relay"] = true;
    a.push_back(std::move(e));
  }
  return dumpJson(a);
}

// The sources are alternatives and never merged. When the file of QLM_PROVIDERS fails, the
// built-in table follows, not the system-wide file. A file holding an empty list is valid and
// gives an empty table.
std::vector<Provider> providerTable() {
  std::string path;
  if (const char* env = std::getenv("QLM_PROVIDERS"); env && *env) {
    path = env;
  } else if (g_file_test(kSystemProvidersFile, G_FILE_TEST_EXISTS)) {
    path = kSystemProvidersFile;
  } else {
    return builtInProviders();
  }
  auto t = readProviderFile(path);
  if (!t) {
    logf("sign-in providers of %s not used: %s", path.c_str(), t.error().message().c_str());
    return builtInProviders();
  }
  return t.value();
}

// The built-in table gives an empty result, since its client IDs are all empty.
std::vector<Provider> configuredProviders(const std::vector<Provider>& table) {
  std::vector<Provider> out;
  for (const Provider& p : table) {
    if (!p.ClientID.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace qlm
