/*
 * Turns a configured service address into the addresses that are called, refusing one whose scheme
 * or host does not fit. checkServiceURL judges the parsed form but builds its result from the
 * original text, changing only the scheme. meshConnectURL and meshJoinURL both pass through it,
 * while meshBase and accountBase only choose a base, unchecked. Nothing is kept between calls: the
 * environment is read anew each time.
 */
#include "core/account/service_url.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "core/base/text.h"

namespace qlm {
namespace {

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

Result<UriPtr> parseURL(std::string_view url) {
  GError* err = nullptr;
  std::string text(url);
  GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (!u) {
    Error e(err ? err->message : "invalid address");
    if (err) g_error_free(err);
    return e;
  }
  return UriPtr(u);
}

}  // namespace

bool plainServiceAllowed() {
  const char* v = std::getenv("QLM_PLAIN_SERVICE");
  return v && std::string_view(v) == "1";
}

bool loopbackHost(std::string_view host) {
  std::string h = asciiLower(host);
  if (h == "localhost" || h == "localhost.") return true;
  GInetAddress* a = g_inet_address_new_from_string(h.c_str());
  if (!a) return false;
  bool loop = g_inet_address_get_is_loopback(a);
  g_object_unref(a);
  return loop;
}

Result<std::string> checkServiceURL(std::string_view url, UrlUse use, bool allowPlain) {
  auto u = parseURL(url);
  if (!u) return u.error();
  std::string scheme = asciiLower(g_uri_get_scheme(u.value().get()));
  const char* host = g_uri_get_host(u.value().get());
  if (!host || !*host) return Error(strf("The service address %s names no host.", goQuote(url).c_str()));
  bool secure;
  if (scheme == "https" || scheme == "wss") {
    secure = true;
  } else if (scheme == "http" || scheme == "ws") {
    secure = false;
  } else {
    return Error(strf("The service address %s does not start with https://.", goQuote(url).c_str()));
  }
  if (!secure && !allowPlain && !loopbackHost(host)) {
    return Error(
        strf("The service address %s is not secure: use https:// (plain http:// is only for "
             "a service on this computer).",
             goQuote(url).c_str()));
  }
  // The input only decides secure or plain and `use` picks the protocol, so a wss address used for
  // Http comes out as https.
  const char* mapped = use == UrlUse::Http ? (secure ? "https" : "http") : (secure ? "wss" : "ws");
  // Everything after the scheme stays byte for byte as given.
  return std::string(mapped) + std::string(url.substr(url.find(':')));
}

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string meshBase(std::string_view configured) {
  std::string b = trimTrailingSlashes(configured);
  // A base of nothing but slashes trims to empty and gives the default too.
  return b.empty() ? std::string(kDefaultMeshURL) : b;
}

// Keeps only the scheme, host and port of the base; its path and query are dropped, whereas
// meshJoinURL appends to the path. Without a port g_uri_get_port gives -1, and g_uri_join then
// writes none.
Result<std::string> meshConnectURL(std::string_view base, std::string_view account, std::string_view device,
                                   bool allowPlain) {
  auto checked = checkServiceURL(base, UrlUse::WebSocket, allowPlain);
  if (!checked) return checked.error();
  auto u = parseURL(checked.value());
  if (!u) return u.error();
  auto esc = [](std::string_view v) {
    std::string s(v);
    // An & in an account becomes %26 and cannot start a new parameter. G_URI_FLAGS_ENCODED below
    // keeps that from being escaped again to %2526.
    char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
    std::string out(e);
    g_free(e);
    return out;
  };
  std::string query = "account=" + esc(account) + "&device=" + esc(device);
  GUri* b = u.value().get();
  char* joined = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(b), nullptr, g_uri_get_host(b), g_uri_get_port(b),
                            "/v1/connect", query.c_str(), nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

Result<std::string> meshJoinURL(std::string_view base, bool allowPlain) {
  // An empty base leaves a bare path, which has no scheme and is refused.
  return checkServiceURL(trimTrailingSlashes(base) + "/v1/join", UrlUse::Http, allowPlain);
}

std::string accountBase(std::string_view meshURL) {
  if (const char* v = std::getenv("QLM_ACCOUNT"); v && *v) return trimTrailingSlashes(v);
  if (meshURL.find("staging") != std::string_view::npos) return kStagingAccountURL;
  return kAccountURL;
}

}  // namespace qlm
