/*
 * Serves RequestBackground on a private bus connection and sends back the Response signal the test
 * selected. Calls are handled on a dedicated thread running its own main loop, while the test
 * thread changes the answer, reads recorded requests and releases held ones; mu_ guards what both
 * touch. Each call is parsed, recorded, answered with a request path and then, unless the answer
 * is none or held, followed by its Response. Startup trouble is left in failure_ instead of being
 * thrown, so check failure() first.
 */
#include "tests/gui/fake_portal.h"

namespace qlm::ui::testing {

namespace {

// GDBus checks incoming arguments against this XML before calling the handler, so its two "in"
// types must agree with the format string onCall unpacks.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Background">
    <method name="RequestBackground">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// Opens a new connection on each call, unlike g_bus_get_sync, which shares one per process. That
// gives conn_ and other_ different unique names, so a forged signal really has another sender. On
// null, `failure` holds the reason.
GDBusConnection* connectToBus(std::string& failure) {
  GError* err = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* c = nullptr;
  if (address) {
    c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  if (!c) {
    failure = err->message;
    g_error_free(err);
  }
  return c;
}

// Turns a unique bus name into the path element used for request objects: ":1.42" loses its colon
// and becomes "1_42". The name must not be empty, or substr(1) throws.
std::string sender(const std::string& unique) {
  std::string s = unique.substr(1);
  for (char& ch : s) {
    if (ch == '.') ch = '_';
  }
  return s;
}

}  // namespace

FakePortal::FakePortal(Answer answer) : answer_(answer) {
  conn_ = connectToBus(failure_);
  if (conn_) other_ = connectToBus(failure_);
  // Covers both failures, because other_ stays null when the first connection failed. No thread or
  // context exists then, which the destructor allows for.
  if (!other_) return;

  // Calls are dispatched on the context that is the thread default while
  // the object is registered: the fake's own.
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  g_main_context_push_thread_default(ctx_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
         GDBusMethodInvocation* inv, gpointer self) { static_cast<FakePortal*>(self)->onCall(inv, params); },
      nullptr,
      nullptr,
      {}};
  object_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(ctx_);
  thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });

  GError* err = nullptr;
  // The name is requested last, once the object is registered and the loop thread started, so a
  // client that sees the name finds the object behind it.
  GVariant* r =
      g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    failure_ = err->message;
    g_error_free(err);
    return;
  }
  guint32 got = 0;
  g_variant_get(r, "(u)", &got);
  g_variant_unref(r);
  // Code 1 means this connection became the name's primary owner; with any other code, calls to
  // the name would not reach this object.
  if (got != 1) failure_ = "the portal's name is taken";
}

FakePortal::~FakePortal() {
  if (object_) g_dbus_connection_unregister_object(conn_, object_);
  if (loop_) {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  for (GDBusConnection* c : {conn_, other_}) {
    if (!c) continue;
    g_dbus_connection_close_sync(c, nullptr, nullptr);  // gives the name back
    g_object_unref(c);
  }
  if (ctx_) {
    // The loop thread has been joined, so this thread may run the context. FALSE keeps it from
    // blocking: it dispatches what is ready and stops.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_unref(ctx_);
  }
}

void FakePortal::setAnswer(Answer answer) {
  MutexLock lock(mu_);
  answer_ = answer;
}

std::vector<FakePortal::Request> FakePortal::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

// Takes over the floating `params`. A null destination broadcasts the signal, otherwise only that
// bus name gets it. The flush sends it out before returning.
void FakePortal::respond(GDBusConnection* from, const char* destination, const std::string& path, GVariant* params) {
  g_dbus_connection_emit_signal(from, destination, path.c_str(), "org.freedesktop.portal.Request", "Response", params,
                                nullptr);
  g_dbus_connection_flush_sync(from, nullptr, nullptr);
}

void FakePortal::answerHeld(uint32_t code, std::optional<bool> autostart) {
  std::vector<std::string> held;
  {
    MutexLock lock(mu_);
    // Swapping empties held_ under the lock, so a path is answered once even if this is called
    // again, and the lock is free during the bus traffic.
    held.swap(held_);
  }
  for (const std::string& path : held) {
    // g_variant_new consumes the builder, so each path needs a fresh one.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (autostart) g_variant_builder_add(&results, "{sv}", "autostart", g_variant_new_boolean(*autostart));
    respond(conn_, nullptr, path, g_variant_new("(ua{sv})", code, &results));
  }
}

void FakePortal::onCall(GDBusMethodInvocation* inv, GVariant* params) {
  Request r;
  r.caller = g_dbus_method_invocation_get_sender(inv);
  const char* parent = nullptr;
  GVariant* opts = nullptr;
  // `parent` borrows from params, while `opts` is a new reference that is released below, after
  // the strings borrowed from it have been copied into r.
  g_variant_get(params, "(&s@a{sv})", &parent, &opts);
  r.parent = parent;
  const char* s = nullptr;
  if (g_variant_lookup(opts, "handle_token", "&s", &s)) r.token = s;
  if (g_variant_lookup(opts, "reason", "&s", &s)) r.reason = s;
  gboolean b = FALSE;
  if (g_variant_lookup(opts, "autostart", "b", &b)) r.autostart = b;
  const char** cmd = nullptr;
  if (g_variant_lookup(opts, "commandline", "^a&s", &cmd)) {
    for (const char** a = cmd; *a; ++a) r.commandLine.emplace_back(*a);
    // "^a&s" allocates just the array; its strings belong to opts, so a plain g_free is right and
    // g_strfreev would be wrong.
    g_free(cmd);
  }
  g_variant_unref(opts);
  r.path = "/org/freedesktop/portal/desktop/request/" + sender(r.caller) + "/" + r.token;
  const bool asked = r.autostart.value_or(false);

  Answer answer;
  {
    MutexLock lock(mu_);
    // One copy serves the whole call, so a setAnswer in the meantime affects later calls only. The
    // held path is stored before the caller gets its reply, so answerHeld can already find it
    // then.
    answer = answer_;
    requests_.push_back(r);
    if (answer == Answer::held) held_.push_back(r.path);
  }

  if (answer == Answer::forgedThenRefused) {
    // The forged grant goes straight to the caller. The round trip after
    // it means the bus has passed it on before the portal's own reply.
    respond(other_, r.caller.c_str(), r.path, g_variant_new_parsed("(uint32 0, {'autostart': <%b>})", asked));
    GVariant* id =
        g_dbus_connection_call_sync(other_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
  }
  // The handle goes out before the portal's own Response, on the same connection, so the caller
  // receives them in that order.
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", r.path.c_str()));

  GVariant* response = nullptr;
  switch (answer) {
    case Answer::granted:
      response = g_variant_new_parsed("(uint32 0, {'autostart': <%b>})", asked);
      break;
    case Answer::refused:
    case Answer::forgedThenRefused:
      // An empty dictionary has no type to infer, hence the @a{sv} annotation.
      response = g_variant_new_parsed("(uint32 1, @a{sv} {})");
      break;
    case Answer::otherState:
      response = g_variant_new_parsed("(uint32 0, {'autostart': <%b>})", !asked);
      break;
    case Answer::shortAnswer:
      // The trailing comma makes this a one-element tuple instead of a bracketed number.
      response = g_variant_new_parsed("(uint32 0,)");
      break;
    case Answer::malformed:
      response = g_variant_new_parsed("('granted', @a{sv} {})");
      break;
    case Answer::none:
    case Answer::held:
      break;
  }
  if (response) respond(conn_, nullptr, r.path, response);
}

}  // namespace qlm::ui::testing
