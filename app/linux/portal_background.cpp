#include "app/linux/portal_background.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "core/base/text.h"

// The installed program's file name, from the build (the target's output).
#ifndef QLM_PROGRAM_NAME
#error "QLM_PROGRAM_NAME must name the installed desktop program"
#endif

namespace qlm::ui {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kBackgroundInterface = "org.freedesktop.portal.Background";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kReason = "Keeps your folders in sync while the window is closed.";

// Cancelled once, at shutdown; never freed, as workers may still hold it.
GCancellable* processCancel() {
  static GCancellable* c = g_cancellable_new();
  return c;
}

Error gerror(GError* err) {
  g_dbus_error_strip_remote_error(err);
  Error e(err->message);
  g_error_free(err);
  return e;
}

// The thread's own main context for as long as this lives: signal
// callbacks subscribed meanwhile are dispatched only when it is iterated.
class OwnContext {
 public:
  OwnContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~OwnContext() {
    // Whatever is still queued (emissions for a subscription already gone)
    // is released before the context is.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

// What the signal callback sees and fills in. It runs on the worker's own
// context, only after the call has returned, so `sender` and `replyPath`
// are set by then.
struct Waiting {
  bool autostart = false;
  std::string sender;  // the unique name that answered the call
  std::string requestPath;
  std::string replyPath;
  bool answered = false;
  Status result;
};

void onResponse(GDBusConnection*, const char* sender, const char* path, const char*, const char*, GVariant* params,
                gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  if (w->answered || w->sender.empty()) return;
  // The portal's own answer only: another client of the bus may send a
  // signal of the same name to this connection.
  if (g_strcmp0(sender, w->sender.c_str()) != 0) return;
  if (w->requestPath != path && w->replyPath != path) return;
  w->result = decodeBackgroundAnswer(params, w->autostart);
  w->answered = true;
}

GVariant* requestOptions(const std::string& token, bool autostart) {
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "reason", g_variant_new_string(kReason));
  g_variant_builder_add(&opts, "{sv}", "autostart", g_variant_new_boolean(autostart));
  GVariantBuilder cmd;
  g_variant_builder_init(&cmd, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& a : backgroundCommandLine()) g_variant_builder_add(&cmd, "s", a.c_str());
  g_variant_builder_add(&opts, "{sv}", "commandline", g_variant_builder_end(&cmd));
  return g_variant_new("(sa{sv})", "", &opts);
}

int msecs(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT_MAX)); }

}  // namespace

std::string handleToken(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return strf("qlm%lld", static_cast<long long>(ns));
}

std::string backgroundRequestPath(std::string_view uniqueName, std::string_view token) {
  std::string sender(uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0));
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

std::vector<std::string> backgroundCommandLine() { return {QLM_PROGRAM_NAME, "--background"}; }

Status decodeBackgroundAnswer(GVariant* params, bool autostart) {
  const Error refused(kNotAllowedText);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return refused;
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  Status st;
  if (code != 0) {
    st = refused;
  } else if (GVariant* granted = g_variant_lookup_value(results, "autostart", nullptr)) {
    // A login state of another type cannot be read, so it grants nothing.
    if (!g_variant_is_of_type(granted, G_VARIANT_TYPE_BOOLEAN) ||
        static_cast<bool>(g_variant_get_boolean(granted)) != autostart) {
      st = refused;
    }
    g_variant_unref(granted);
  }
  g_variant_unref(results);
  return st;
}

Status portalBackground(bool autostart, bool wait, std::chrono::milliseconds limit) {
  GCancellable* cancel = processCancel();
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (!conn) return gerror(err);

  Waiting w;
  w.autostart = autostart;
  const std::string token = handleToken(std::chrono::system_clock::now());
  w.requestPath = backgroundRequestPath(g_dbus_connection_get_unique_name(conn), token);

  // Subscribed before the call, so that an answer given at once is not
  // missed; the bus passes on only the portal's signals.
  std::optional<OwnContext> ctx;
  guint sub = 0;
  if (wait) {
    ctx.emplace();
    sub = g_dbus_connection_signal_subscribe(conn, kPortalBus, kRequestInterface, "Response", nullptr, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &w, nullptr);
  }

  GDBusMessage* call =
      g_dbus_message_new_method_call(kPortalBus, kPortalPath, kBackgroundInterface, "RequestBackground");
  g_dbus_message_set_body(call, requestOptions(token, autostart));
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(conn, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                       msecs(limit), nullptr, cancel, &err);
  g_object_unref(call);

  Status st;
  if (!reply) {
    st = gerror(err);
  } else if (g_dbus_message_to_gerror(reply, &err)) {
    st = gerror(err);
  } else if (GVariant* body = g_dbus_message_get_body(reply);
             !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
    st = Error("The desktop portal did not take the request.");
  } else if (wait) {
    const char* path = nullptr;
    g_variant_get(body, "(&o)", &path);
    w.replyPath = path;
    const char* sender = g_dbus_message_get_sender(reply);
    w.sender = sender ? sender : "";

    bool timedOut = false, cancelled = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(msecs(limit)));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timer, ctx->get());
    GSource* stop = g_cancellable_source_new(cancel);
    g_source_set_callback(stop, G_SOURCE_FUNC(+[](GCancellable*, gpointer flag) -> gboolean {
                            *static_cast<bool*>(flag) = true;
                            return G_SOURCE_REMOVE;
                          }),
                          &cancelled, nullptr);
    g_source_attach(stop, ctx->get());
    while (!w.answered && !timedOut && !cancelled) g_main_context_iteration(ctx->get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_source_destroy(stop);
    g_source_unref(stop);

    if (w.answered) {
      st = w.result;
    } else if (cancelled) {
      st = Error("The request was cancelled.");
    } else {
      st = Error(kNoAnswerText);
    }
  }
  if (reply) g_object_unref(reply);
  if (sub) g_dbus_connection_signal_unsubscribe(conn, sub);
  ctx.reset();
  g_object_unref(conn);
  return st;
}

void cancelPortalRequests() { g_cancellable_cancel(processCancel()); }

}  // namespace qlm::ui
