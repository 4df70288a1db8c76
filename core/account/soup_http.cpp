// HttpClient over libsoup 3. One SoupSession serves every thread: libsoup
// allows the blocking send from any thread once the session is configured,
// which happens here, before the first call.
#include <libsoup/soup.h>

#include <cstdlib>
#include <thread>

#include "core/account/http_client.h"
#include "core/account/soup_tls.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"

namespace qlm {

// Without glib-networking GLib falls back to a dummy backend that reports no TLS support; asking
// here gives a message that names the package.
Status tlsAvailable() {
  if (g_tls_backend_supports_tls(g_tls_backend_get_default())) return {};
  return Error(kErrTlsSetup,
               "Secure connections are not available: the GLib TLS backend (package glib-networking) is not "
               "installed.");
}

namespace {

// Null has two meanings: with `err` untouched no file was named, with `err` set the file could not
// be loaded. A database comes with a reference that SoupTlsSetup releases.
GTlsDatabase* loadCAFile(std::optional<Error>& err) {
  const char* file = std::getenv("QLM_CA_FILE");
  if (!file || !*file) return nullptr;
  char* abs = g_canonicalize_filename(file, nullptr);  // the database wants an absolute path
  GError* gerr = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(abs, &gerr);
  g_free(abs);
  if (!db) {
    err = Error(kErrTlsSetup, strf("The certificate authorities in QLM_CA_FILE could not be read: %s",
                                   gerr ? gerr->message : "unknown error"));
    if (gerr) g_error_free(gerr);
  }
  return db;
}

}  // namespace

SoupTlsSetup soupTlsSetup() {
  SoupTlsSetup s;
  s.database = loadCAFile(s.error);
  return s;
}

// Without a database the call is skipped, so the session keeps its own default.
void SoupTlsSetup::apply(SoupSession* session) const {
  if (database) soup_session_set_tls_database(session, database);
}

SoupTlsSetup::~SoupTlsSetup() {
  if (database) g_object_unref(database);
}

struct HttpClient::Impl {
  SoupSession* session = nullptr;
  SoupTlsSetup tls;
  ~Impl() {
    if (session) g_object_unref(session);
  }
};

// Defined here, like the destructor, because unique_ptr needs the complete Impl to delete it.
HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

// An unreadable QLM_CA_FILE does not fail here: the error is kept in tls, and send() returns it
// for each call instead of falling back to the default authorities.
std::unique_ptr<HttpClient> HttpClient::create() {
  auto impl = std::make_unique<Impl>();
  impl->session = soup_session_new();
  impl->tls = soupTlsSetup();
  impl->tls.apply(impl->session);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Blocks until the answer, the deadline or the stop signal. Any HTTP status counts as an answer,
// 404 included; errors are for calls that could not be made or completed.
Result<HttpAnswer> HttpClient::send(const HttpRequest& req, const CallContext& ctx, size_t maxBody) {
  if (impl_->tls.error) return *impl_->tls.error;
  if (hasPrefix(asciiLower(req.url), "https:")) QLM_TRY(tlsAvailable());
  SoupMessage* msg = soup_message_new(req.method.c_str(), req.url.c_str());
  if (!msg) return Error(strf("invalid address %s", goQuote(req.url).c_str()));
  // Nothing follows a redirect: a bearer token goes only where it was sent.
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* h = soup_message_get_request_headers(msg);
  if (!req.bearer.empty()) {
    std::string auth = "Bearer " + req.bearer;
    soup_message_headers_replace(h, "Authorization", auth.c_str());
  }
  if (!req.accept.empty()) soup_message_headers_replace(h, "Accept", req.accept.c_str());
  if (req.body) {
    // g_bytes_new copies the body, and the message holds its own reference after the unref. A body
    // that is present but empty still takes this branch.
    GBytes* b = g_bytes_new(req.body->data(), req.body->size());
    soup_message_set_request_body_from_bytes(msg, req.contentType.c_str(), b);
    g_bytes_unref(b);
  } else {
    soup_message_headers_replace(h, "Content-Type", req.contentType.c_str());
  }

  // A watcher cancels the call at the deadline or when the core stops.
  GCancellable* cancel = g_cancellable_new();
  StopSignal finished;
  // Written by the watcher and read only after join(), so it needs no lock.
  int why = 0;  // 0: finished first; -1: deadline; 1: stop
  std::thread watcher;
  if (!startThread(watcher, [&] {
        Duration wait = ctx.deadline == Clock::time_point::max() ? kForever : ctx.deadline - Clock::now();
        why = ctx.stop ? waitFirst({&finished, ctx.stop}, wait) : waitFirst({&finished}, wait);
        if (why != 0) g_cancellable_cancel(cancel);
      })) {
    // A call without its watcher could outlive its deadline: not sent.
    g_object_unref(cancel);
    g_object_unref(msg);
    return Error("cannot start a thread for the call");
  }

  Result<HttpAnswer> out = Error("no answer");
  GError* err = nullptr;
  GInputStream* in = soup_session_send(impl_->session, msg, cancel, &err);
  if (in) {
    HttpAnswer a;
    a.status = static_cast<int>(soup_message_get_status(msg));
    const char* reason = soup_message_get_reason_phrase(msg);
    // HTTP/2 carries no reason phrase, so the standard one fills in: 404 gives "404 Not Found".
    if (!reason || !*reason) reason = soup_status_get_phrase(a.status);
    a.statusLine = std::to_string(a.status) + (reason && *reason ? std::string(" ") + reason : "");
    // The buffer is allocated at the full limit and cut to what arrived. Bytes beyond maxBody are
    // not read and raise no error: with a limit of 10, a 12-byte body yields its first 10.
    a.body.resize(maxBody);
    gsize got = 0;
    if (g_input_stream_read_all(in, a.body.data(), maxBody, &got, cancel, &err)) {
      a.body.resize(got);
      out = std::move(a);
    }
    g_input_stream_close(in, nullptr, nullptr);
    g_object_unref(in);
  }
  // Wakes the watcher; without it join() would last until the deadline or the stop signal.
  finished.fire();
  watcher.join();
  // `why` matters only when the call failed: an answer fully read just as the deadline passed is
  // kept. It replaces GLib's own cancellation text, which could not tell a deadline from a stop.
  if (err) {
    if (why < 0) {
      out = Error(kErrTimeout, "context deadline exceeded");
    } else if (why > 0) {
      out = Error(kErrCancelled);
    } else {
      out = Error(err->message);
    }
    g_error_free(err);
  }
  // Released only after join(), since the watcher may still call g_cancellable_cancel on it until
  // then.
  g_object_unref(cancel);
  g_object_unref(msg);
  return out;
}

}  // namespace qlm
