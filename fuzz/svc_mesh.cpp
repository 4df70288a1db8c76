// The WebSocket messages of a mesh session. The first byte picks how far
// the session is: still to answer its challenge (the messages go to the
// challenge step), or authenticated with a real signature (they go to the
// ready session, and also straight to the request handler). Messages are
// separated by NUL bytes.
#include <chrono>
#include <thread>

#include "core/base/mutex.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/service_world.h"
#include "service/mesh_session.h"

namespace {

// A connection that keeps the last message it was asked to send.
class Link : public qlm::svc::PeerLink {
 public:
  bool sendText(std::string text) override {
    qlm::MutexLock l(mu);
    last = std::move(text);
    return true;
  }
  void closeAfterFlush() override {}
  std::string lastSent() {
    qlm::MutexLock l(mu);
    return last;
  }
  qlm::Mutex mu;
  std::string last GUARDED_BY(mu);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = qlm::fuzz::serviceWorld();
  w.restore();
  qlm::fuzz::Input in(data, size);
  bool ready = in.u8() & 1;
  auto link = std::make_shared<Link>();
  auto s = w.mesh->newSession(w.device, "192.0.2.7", link);
  s->start();
  if (ready) {
    s->onText(R"({"t":"auth","sig":")" + w.authSig(s->nonce()) + R"("})");
    for (int i = 0; i < 2000 && s->state() != qlm::svc::MeshSession::State::Ready; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A request of an earlier input still on the worker may have removed
    // the device in between: then this input ends here.
    if (s->state() != qlm::svc::MeshSession::State::Ready) ready = false;
  }
  std::string_view rest = in.restText();
  for (int i = 0; i < 32 && !rest.empty(); i++) {
    size_t n = rest.find('\0');
    std::string msg(rest.substr(0, n));
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    if (ready) w.mesh->handleRequest(s, msg);
    s->onText(msg);
  }
  s->onClosed();
  return 0;
}
