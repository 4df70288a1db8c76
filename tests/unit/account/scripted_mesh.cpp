/*
 * Runs a libsoup server on one background thread and lets a test drive its WebSocket connections
 * by hand. Work on a live connection is queued onto that thread through post, and what arrives
 * there crosses back through queues guarded by a mutex and a condition variable. A new connection
 * becomes a PeerImpl that waits in pending until accept takes it; its messages then wait in inbox
 * for read. Teardown has a fixed order: quit the loop, release connections and server on their own
 * thread, join it, then free the loop and context.
 */
#include "tests/unit/account/scripted_mesh.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qlm::testing {
namespace {

// Runs `fn` on the server's thread.
void post(GMainContext* ctx, std::function<void()> fn) {
  // The function is moved to the heap because it may run after post has returned. GLib calls the
  // last lambda to delete it once the source is gone.
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

struct PeerImpl : ScriptedMesh::Peer, std::enable_shared_from_this<PeerImpl> {
  GMainContext* ctx = nullptr;
  // Holds a reference taken in onSocket; null once release has run.
  SoupWebsocketConnection* conn = nullptr;  // server thread only
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool ended = false;

  void send(const std::string& text) override {
    // The queued lambda owns a share of the peer, so the test may drop its own pointer before the
    // lambda runs.
    auto self = shared_from_this();
    post(ctx, [self, text] {
      // Checked here rather than in the caller, since the connection may close while the call is
      // queued. The text is then dropped without an error.
      if (self->conn && soup_websocket_connection_get_state(self->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        GBytes* b = g_bytes_new(text.data(), text.size());
        soup_websocket_connection_send_message(self->conn, SOUP_WEBSOCKET_DATA_TEXT, b);
        g_bytes_unref(b);
      }
    });
  }
  std::optional<std::string> read(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [&] { return !inbox.empty() || ended; });
    // The queue decides, not ended: messages that came before the close are still handed out, and
    // only then does read give nothing.
    if (inbox.empty()) return std::nullopt;
    std::string m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  void close(int code) override {
    auto self = shared_from_this();
    post(ctx, [self, code] {
      if (self->conn && soup_websocket_connection_get_state(self->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(self->conn, static_cast<gushort>(code), nullptr);
      }
    });
  }
  void release() {
    if (!conn) return;
    // The handlers hold a bare pointer to this peer, so they go before the peer can.
    g_signal_handlers_disconnect_by_data(conn, this);
    g_object_unref(conn);
    conn = nullptr;
  }
  static void onMessage(SoupWebsocketConnection*, gint, GBytes* data, gpointer p) {
    auto* me = static_cast<PeerImpl*>(p);
    gsize n = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &n));
    std::lock_guard<std::mutex> lock(me->mu);
    // GLib may give a null pointer for an empty message. Passing the length keeps any zero bytes
    // inside the text.
    me->inbox.emplace_back(bytes ? bytes : "", n);
    me->cv.notify_all();
  }
  static void onClosed(SoupWebsocketConnection*, gpointer p) {
    auto* me = static_cast<PeerImpl*>(p);
    std::lock_guard<std::mutex> lock(me->mu);
    me->ended = true;
    me->cv.notify_all();
  }
};

}  // namespace

struct ScriptedMesh::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  SoupServer* server = nullptr;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::shared_ptr<PeerImpl>, std::string>> pending;
  // Keeps each peer alive while its signal handlers point at it, even if the test never accepts it
  // or lets it go.
  std::vector<std::shared_ptr<PeerImpl>> all;  // server thread only
  int httpStatus = 200;
  std::string httpBody = "{}";

  static void onSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer p) {
    auto* me = static_cast<Impl*>(p);
    auto peer = std::make_shared<PeerImpl>();
    peer->ctx = me->ctx;
    // The connection outlives this handler only because of this reference; release gives it back.
    peer->conn = static_cast<SoupWebsocketConnection*>(g_object_ref(conn));
    // 4 << 20 is 4194304 bytes, or 4 MiB for one message.
    soup_websocket_connection_set_max_incoming_payload_size(conn, 4 << 20);
    g_signal_connect(conn, "message", G_CALLBACK(PeerImpl::onMessage), peer.get());
    g_signal_connect(conn, "closed", G_CALLBACK(PeerImpl::onClosed), peer.get());
    const char* q = g_uri_get_query(soup_server_message_get_uri(msg));
    me->all.push_back(peer);
    std::lock_guard<std::mutex> lock(me->mu);
    // The query belongs to the request's URI, so it is copied into a string here.
    me->pending.emplace_back(peer, q ? q : "");
    me->cv.notify_all();
  }
  static void onHttp(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
    auto* me = static_cast<Impl*>(p);
    std::lock_guard<std::mutex> lock(me->mu);
    soup_server_message_set_status(msg, static_cast<guint>(me->httpStatus), nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, me->httpBody.data(),
                                     me->httpBody.size());
  }
};

ScriptedMesh::ScriptedMesh() : impl_(std::make_unique<Impl>()) {
  std::promise<int> ready;
  Impl* me = impl_.get();
  me->thread = std::thread([me, &ready] {
    // libsoup attaches its sources to the thread's default context. Without this push they would
    // not land on the context that the loop runs.
    g_main_context_push_thread_default(me->ctx);
    me->server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(me->server, nullptr, Impl::onHttp, me, nullptr);
    soup_server_add_websocket_handler(me->server, "/v1/connect", nullptr, nullptr, Impl::onSocket, me, nullptr);
    GError* err = nullptr;
    int port = 0;
    // Port 0 lets the system choose a free one, so the real port is read back from the server's
    // URIs.
    if (soup_server_listen_local(me->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      GSList* uris = soup_server_get_uris(me->server);
      if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
      g_error_free(err);
    }
    ready.set_value(port);
    g_main_loop_run(me->loop);
    for (auto& p : me->all) p->release();
    me->all.clear();
    soup_server_disconnect(me->server);
    g_object_unref(me->server);
    while (g_main_context_iteration(me->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(me->ctx);
  });
  // Waits until the thread has set the port, which also keeps the local promise alive for as long
  // as the thread uses it.
  impl_->port = ready.get_future().get();
}

ScriptedMesh::~ScriptedMesh() {
  Impl* me = impl_.get();
  // Queued rather than called directly, so the quit runs inside the loop and cannot come before
  // g_main_loop_run.
  post(me->ctx, [me] { g_main_loop_quit(me->loop); });
  me->thread.join();
  {
    std::lock_guard<std::mutex> lock(me->mu);
    me->pending.clear();
  }
  g_main_loop_unref(me->loop);
  g_main_context_unref(me->ctx);
}

std::string ScriptedMesh::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::shared_ptr<ScriptedMesh::Peer> ScriptedMesh::accept(std::chrono::milliseconds timeout, std::string* query) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->pending.empty(); });
  if (impl_->pending.empty()) return nullptr;
  auto [peer, q] = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  if (query) *query = q;
  return peer;
}

void ScriptedMesh::setHttpAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->httpStatus = status;
  impl_->httpBody = std::move(body);
}

}  // namespace qlm::testing
