// Small RAII helpers over the GObject C API: an owning reference, signal
// connections to C++ callables, and an idle callback that carries its own
// data to the main loop. Main thread only, except postToMain, which is safe
// from any thread.
#pragma once

#include <glib-object.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace qlm::ui {

// Owns one reference to a GObject. Adopting a floating object sinks it.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a full reference (for example one returned by a *_new call
  // of a non-widget object).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of our own (sinking a floating one).
  static Ref share(T* p) {
    Ref r;
    if (p) r.p_ = reinterpret_cast<T*>(g_object_ref_sink(G_OBJECT(p)));
    return r;
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

namespace detail {

template <class F>
struct Callable : Callable<decltype(&F::operator())> {};

template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const> {
  template <class F>
  static R trampoline(A... args, gpointer data) {
    return (*static_cast<F*>(data))(args...);
  }
};

template <class C, class R, class... A>
struct Callable<R (C::*)(A...)> : Callable<R (C::*)(A...) const> {};

}  // namespace detail

// Connects `f` to `signal` of `instance`. `f` takes the signal's C
// arguments without the trailing user data, e.g. [](GtkButton*) {} for
// "clicked". The callable is freed when the connection goes.
template <class F>
gulong connect(gpointer instance, const char* signal, F&& f, GConnectFlags flags = G_CONNECT_DEFAULT) {
  using Fn = std::decay_t<F>;
  auto* heap = new Fn(std::forward<F>(f));
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(detail::Callable<Fn>::template trampoline<Fn>), heap,
      [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, flags);
}

// Runs `fn` once on the default main context at the default idle priority
// (200). Safe from any thread; `fn` owns whatever it captured.
void postToMain(std::function<void()> fn);

}  // namespace qlm::ui
