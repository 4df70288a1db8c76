// The browser's return to the sign-in page on this computer: a request head
// and form body as any local program or web page may send them, read by the
// loopback server and answered by a sign-in flow, and the provider's answer
// to the code exchange. The first byte chooses: 0 a relayed flow, 1 a flow
// with PKCE (finished before, so no exchange is tried), 2 a token answer.
// A "state" parameter of "STATE" stands for the flow's own state, so the
// paths behind the state check are reached.
#include <cstdlib>

#include "core/account/loopback_server.h"
#include "core/account/sign_in_flow.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace qlm;

struct Flows {
  std::unique_ptr<HttpClient> http = HttpClient::create();
  std::unique_ptr<SignInFlow> relayed, pkce;
  std::string relayedState, pkceState;

  Flows() {
    Provider p;
    p.ID = "fuzz";
    p.Name = "Fuzz";
    p.AuthURL = "http://127.0.0.1:1/auth";
    p.ClientID = "client";
    p.Scopes = {"openid", "email"};
    p.Loopback = "127.0.0.1";
    p.Relay = true;
    relayed = std::move(SignInFlow::start(p, "nonce", "http://127.0.0.1:1/relay", *http).value());
    p.Relay = false;
    p.TokenURL = "http://127.0.0.1:1/token";
    pkce = std::move(SignInFlow::start(p, "nonce", "", *http).value());
    pkce->finish("", Error("access_denied"));
    relayedState = stateOf(*relayed);
    pkceState = stateOf(*pkce);
  }
  static std::string stateOf(const SignInFlow& f) {
    auto params = parseForm(std::string_view(f.url()).substr(f.url().find('?') + 1));
    return params["state"];
  }
};

Flows& flows() {
  static Flows f;
  return f;
}

// What a page shows of the request must be escaped.
void checkEscaped(const LoopbackRequest& req, const LoopbackReply& reply) {
  for (const char* key : {"error", "error_description"}) {
    auto it = req.params.find(key);
    if (it == req.params.end() || it->second.find_first_of("<>&\"") == std::string::npos) continue;
    if (reply.body.find(it->second) != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.u8() % 3;
  if (mode == 2) {
    HttpAnswer a;
    a.status = in.u8() < 200 ? 200 : 400;
    a.statusLine = a.status == 200 ? "200 OK" : "400 Bad Request";
    a.body = std::string(in.restText());
    auto token = tokenFromAnswer(a);
    if (token) (void)tokenDisplay(token.value());
    (void)tokenDisplay(a.body);
    return 0;
  }
  std::string_view bytes = in.restText();
  size_t end = bytes.find("\r\n\r\n");
  std::string_view head = bytes.substr(0, std::min(end, kLoopbackMaxHead));
  std::string_view body = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 4);
  LoopbackHead h = parseLoopbackHead(head);
  if (h.refusal) {
    const int s = h.refusal->status;
    if (s != 400 && s != 405 && s != 413) std::abort();
    return 0;
  }
  if (h.bodyLength > kLoopbackMaxBody) std::abort();
  addLoopbackBody(h, body);
  Flows& f = flows();
  SignInFlow& flow = mode == 0 ? *f.relayed : *f.pkce;
  auto state = h.req.params.find("state");
  if (state != h.req.params.end() && state->second == "STATE") state->second = mode == 0 ? f.relayedState : f.pkceState;
  StopSignal closing;
  LoopbackReply reply = flow.handle(h.req, closing);
  checkEscaped(h.req, reply);
  return 0;
}
