// WsLoop and WsConn over libsoup 3. Everything that touches a
// SoupWebsocketConnection or the SoupSession runs on the loop thread;
// other threads queue idle sources on the loop's context.
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <thread>

#include "core/account/http_client.h"
#include "core/account/soup_tls.h"
#include "core/account/ws_client.h"
#include "core/base/mutex.h"
#include "core/base/text.h"

namespace qlm {
namespace {
// Limits the wait in WsConn::close() for the "closed" signal, so a peer that never answers the
// close frame holds the loop thread for about a second, not forever.
constexpr Duration kCloseWait = std::chrono::seconds(1);
}

// Held by the WsLoop and by each WsConn it dialled, so the context stays valid for a connection
// that outlives the WsLoop object.
struct WsLoop::Impl {
  GMainContext* ctx = g_main_context_new();
  SoupSession* session = nullptr;
  SoupTlsSetup tls;
  std::atomic<bool> cancelled{false};
  // Set before enter() can fail, so leave() still pops the context after a failed enter() and does
  // nothing when enter() never ran.
  bool entered = false;
  std::atomic<std::thread::id> owner{};  // the loop thread, once entered

  ~Impl() { g_main_context_unref(ctx); }

  // Runs the context until `done`, the deadline or (when `stopOnCancel`)
  // a cancel. True when `done` holds.
  template <class Pred>
  bool runUntil(Pred done, Clock::time_point deadline, bool stopOnCancel) {
    // `done` is tested first, so an event that has already arrived counts even when the deadline
    // has passed or a cancel is pending. An iteration may return for some other source than the
    // awaited one, hence the loop.
    for (;;) {
      if (done()) return true;
      if (stopOnCancel && cancelled.load()) return false;
      Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      GSource* t = nullptr;
      if (deadline != Clock::time_point::max()) {
        // Rounded up: 0.4 ms left gives a 1 ms timer, not a 0 ms one that would spin until the
        // deadline. With two hours left the cap wakes the loop after one hour and the next round
        // arms a new timer.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        t = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(ms, 1, 3600 * 1000)));
        g_source_set_callback(
            t, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(t, ctx);
      }
      g_main_context_iteration(ctx, TRUE);
      if (t) {
        // Another event may have ended the iteration before the timer fired; left attached, it
        // would wake a later wait for nothing.
        g_source_destroy(t);
        g_source_unref(t);
      }
    }
  }
};

struct WsConn::Impl {
  std::shared_ptr<WsLoop::Impl> loop;
  SoupWebsocketConnection* conn = nullptr;
  gulong onMessage = 0, onClosed = 0, onError = 0;
  // Loop thread only:
  std::deque<std::string> inbox;
  // Set by closed() alone. error() only records the reason, which closed() then keeps in place of
  // its own text.
  bool ended = false;
  std::string endText;
  // Any thread:
  Mutex mu;
  // Kept apart from `ended` because write() reads it on other threads, where the loop-thread
  // fields are off limits.
  bool accepting GUARDED_BY(mu) = true;

  ~Impl() { release(); }

  // The handlers carry a raw pointer to this Impl, so they go before the reference does: libsoup
  // may keep the connection alive a little longer. The null afterwards makes a second call
  // harmless and lets sendOnLoop() answer kErrClosed.
  void release() {
    if (!conn) return;
    g_signal_handler_disconnect(conn, onMessage);
    g_signal_handler_disconnect(conn, onClosed);
    g_signal_handler_disconnect(conn, onError);
    g_object_unref(conn);
    conn = nullptr;
  }

  // g_bytes_new copies the text, so the caller's buffer need only last for this call. Success
  // means libsoup took the message, not that the peer received it.
  Status sendOnLoop(std::string_view text) {
    if (!conn || soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) {
      return Error(kErrClosed);
    }
    GBytes* b = g_bytes_new(text.data(), text.size());
    soup_websocket_connection_send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, b);
    g_bytes_unref(b);
    return {};
  }

  static void message(SoupWebsocketConnection*, gint, GBytes* data, gpointer self) {
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(data, &n));
    // The data pointer may be null for an empty message, which still counts as one. Passing the
    // length keeps zero bytes inside a message.
    static_cast<Impl*>(self)->inbox.emplace_back(p ? p : "", n);
  }
  static void closed(SoupWebsocketConnection* c, gpointer self) {
    auto* me = static_cast<Impl*>(self);
    me->ended = true;
    if (me->endText.empty()) {
      me->endText = strf("connection closed by the service (status %d)",
                         static_cast<int>(soup_websocket_connection_get_close_code(c)));
    }
  }
  static void error(SoupWebsocketConnection*, GError* err, gpointer self) {
    auto* me = static_cast<Impl*>(self);
    if (me->endText.empty() && err) me->endText = err->message;
  }
};

// ---- the loop ----

WsLoop::WsLoop() : impl_(std::make_shared<Impl>()) {}
WsLoop::~WsLoop() = default;

Status WsLoop::enter() {
  // Comes before soup_session_new(), because a libsoup 3 session works on the context that is the
  // thread's default when it is created.
  g_main_context_push_thread_default(impl_->ctx);
  impl_->entered = true;
  impl_->owner.store(std::this_thread::get_id());
  impl_->tls = soupTlsSetup();
  if (impl_->tls.error) return *impl_->tls.error;
  impl_->session = soup_session_new();
  impl_->tls.apply(impl_->session);
  return {};
}

void WsLoop::leave() {
  if (!impl_->entered) return;
  // Lets sources that are already due finish while the session exists. The bound stops a source
  // that keeps becoming ready from holding the thread here.
  for (int i = 0; i < 1000 && g_main_context_iteration(impl_->ctx, FALSE); ++i) {
  }
  if (impl_->session) g_object_unref(impl_->session);
  impl_->session = nullptr;
  // Dropping the session can queue further clean-up on the context, which must run before the
  // thread gives the context up.
  for (int i = 0; i < 1000 && g_main_context_iteration(impl_->ctx, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(impl_->ctx);
  impl_->entered = false;
}

void WsLoop::cancel() {
  // The flag is stored before the wake-up, so the woken runUntil() sees it. A wake-up sent while
  // the context is not blocked makes its next blocking iteration return at once, so it is not
  // lost.
  impl_->cancelled.store(true);
  g_main_context_wakeup(impl_->ctx);
}

bool WsLoop::cancelled() const { return impl_->cancelled.load(); }

bool WsLoop::sleep(Duration d) {
  impl_->runUntil([] { return false; }, deadlineIn(d), true);
  return !impl_->cancelled.load();
}

namespace {
// Lives on the stack of dial(), which therefore may not return until dialDone() has set `done`.
struct DialState {
  SoupSession* session = nullptr;
  bool done = false;
  SoupWebsocketConnection* conn = nullptr;
  GError* err = nullptr;
  int status = 0;
};

void dialDone(GObject*, GAsyncResult* res, gpointer data) {
  auto* st = static_cast<DialState*>(data);
  st->conn = soup_session_websocket_connect_finish(st->session, res, &st->err);
  if (!st->conn) {
    if (SoupMessage* m = soup_session_get_async_result_message(st->session, res)) {
      st->status = static_cast<int>(soup_message_get_status(m));
    }
  }
  st->done = true;
}
}  // namespace

Result<std::shared_ptr<WsConn>> WsLoop::dial(const std::string& url, Duration timeout, int* httpStatus) {
  if (httpStatus) *httpStatus = 0;
  if (!impl_->session) return Error("the connection could not be prepared");
  if (hasPrefix(asciiLower(url), "wss:")) QLM_TRY(tlsAvailable());
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) return Error(strf("invalid address %s", goQuote(url).c_str()));
  GCancellable* cancel = g_cancellable_new();
  DialState st;
  st.session = impl_->session;
  soup_session_websocket_connect_async(impl_->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel, dialDone,
                                       &st);
  bool inTime = impl_->runUntil([&] { return st.done; }, deadlineIn(timeout), true);
  if (!inTime) {
    g_cancellable_cancel(cancel);
    // Cancelling only asks the operation to end; dialDone() still runs later and writes to `st`.
    // This wait has no deadline and ignores cancel() for that reason. If the connection was
    // completed after all, it is used.
    impl_->runUntil([&] { return st.done; }, Clock::time_point::max(), false);
  }
  g_object_unref(cancel);
  g_object_unref(msg);
  if (!st.conn) {
    Error e("the connection could not be opened");
    if (!inTime) {
      e = impl_->cancelled.load() ? Error(kErrCancelled) : Error(kErrTimeout, "timed out opening the connection");
    } else if (st.err) {
      // With a status of 403 the text becomes libsoup's message followed by "(HTTP status 403)"; a
      // status of 0 means no response arrived and adds nothing.
      e = st.status >= 100 ? Error(strf("%s (HTTP status %d)", st.err->message, st.status)) : Error(st.err->message);
    }
    if (st.err) g_error_free(st.err);
    if (httpStatus && inTime) *httpStatus = st.status;
    return e;
  }
  if (st.err) g_error_free(st.err);
  auto c = std::make_shared<WsConn::Impl>();
  c->loop = impl_;
  c->conn = st.conn;
  soup_websocket_connection_set_max_incoming_payload_size(c->conn, kWsMaxMessage);
  // An interval of 0 turns off libsoup's own keepalive pings.
  soup_websocket_connection_set_keepalive_interval(c->conn, 0);
  // Connected before the context runs again, so what arrives from now on reaches the inbox. The
  // raw pointer stays valid when `c` is moved into the WsConn, since the Impl itself does not
  // move.
  c->onMessage = g_signal_connect(c->conn, "message", G_CALLBACK(WsConn::Impl::message), c.get());
  c->onClosed = g_signal_connect(c->conn, "closed", G_CALLBACK(WsConn::Impl::closed), c.get());
  c->onError = g_signal_connect(c->conn, "error", G_CALLBACK(WsConn::Impl::error), c.get());
  return std::make_shared<WsConn>(std::move(c));
}

namespace {
struct TickerImpl : WsLoop::Ticker {
  GSource* src = nullptr;
  ~TickerImpl() override {
    // The context holds its own reference, so the unref alone would leave the timer firing.
    // Destroying it also frees the stored function.
    g_source_destroy(src);
    g_source_unref(src);
  }
};
}  // namespace

std::unique_ptr<WsLoop::Ticker> WsLoop::every(Duration interval, std::function<void()> fn) {
  auto t = std::make_unique<TickerImpl>();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  // An interval below 1 ms, such as 250 µs, truncates to 0 and is raised to 1. The function runs
  // only while the loop thread runs the context, for example inside read() or sleep().
  t->src = g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 1)));
  g_source_set_callback(
      t->src,
      [](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_CONTINUE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
  g_source_attach(t->src, impl_->ctx);
  return t;
}

// ---- one connection ----

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

Result<std::string> WsConn::read(Clock::time_point deadline) {
  Impl& c = *impl_;
  c.loop->runUntil([&] { return !c.inbox.empty() || c.ended; }, deadline, true);
  // Queued messages come before the end of the connection: if two arrive and then it closes, two
  // reads return them and the third returns endText.
  if (!c.inbox.empty()) {
    std::string m = std::move(c.inbox.front());
    c.inbox.pop_front();
    return m;
  }
  if (c.ended) return Error(c.endText);
  if (c.loop->cancelled.load()) return Error(kErrCancelled);
  return Error(kErrTimeout);
}

Status WsConn::sendNow(std::string_view text) { return impl_->sendOnLoop(text); }

namespace {
struct WriteJob {
  std::shared_ptr<WsConn::Impl> conn;
  std::string text;
  // Shared with the waiting writer, which may time out and leave before the job runs.
  std::shared_ptr<OneSlot<Status>> result;
  bool ran = false;
};
}  // namespace

Status WsConn::write(std::string text, Duration timeout) {
  // On the loop thread itself (a signal handler answering at once) the
  // message goes out directly: waiting for the loop would wait on itself.
  if (impl_->loop->owner.load() == std::this_thread::get_id()) {
    MutexLock lock(impl_->mu);
    if (!impl_->accepting) return Error(kErrClosed);
    return impl_->sendOnLoop(text);
  }
  auto result = std::make_shared<OneSlot<Status>>();
  {
    // The check and the attach share one lock with the refusal in close(): a job is either queued
    // before close() drains the context, or refused here. The lock is released before the wait, so
    // the loop thread can take it.
    MutexLock lock(impl_->mu);
    if (!impl_->accepting) return Error(kErrClosed);
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<WriteJob*>(p);
          job->ran = true;
          job->result->offer(job->conn->sendOnLoop(job->text));
          return G_SOURCE_REMOVE;
        },
        new WriteJob{impl_, std::move(text), result},
        [](gpointer p) {
          auto* job = static_cast<WriteJob*>(p);
          // Runs when the source is removed, even if it was never dispatched, so the writer gets
          // kErrClosed instead of waiting out its timeout.
          if (!job->ran) job->result->offer(Error(kErrClosed));
          delete job;
        });
    g_source_attach(s, impl_->loop->ctx);
    g_source_unref(s);
  }
  auto r = result->wait(timeout);
  // A timeout does not withdraw the job; the message may still be sent afterwards.
  if (!r) return Error(kErrTimeout);
  return *r;
}

void WsConn::close(int code) {
  Impl& c = *impl_;
  if (c.conn && !c.ended) {
    if (soup_websocket_connection_get_state(c.conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c.conn, static_cast<gushort>(code), nullptr);
    }
    // Ignores cancel(), so the handshake gets its time during a cancelled session too. Messages
    // arriving meanwhile still go to the inbox.
    c.loop->runUntil([&] { return c.ended; }, deadlineIn(kCloseWait), false);
  }
  {
    MutexLock lock(c.mu);
    c.accepting = false;
  }
  // Writes handed over before the refusal run now and find it closed.
  for (int i = 0; i < 1000 && g_main_context_iteration(c.loop->ctx, FALSE); ++i) {
  }
  c.release();
}

}  // namespace qlm
