// The service's HTTP requests as its front end hands them over: a method
// and route picked by the first byte, then header values and the body
// separated by NUL bytes (content type, authorization, query, body).
#include <array>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/service_world.h"

namespace {

struct Route {
  const char* method;
  const char* path;
};
constexpr std::array<Route, 12> kRoutes{{{"POST", "/v1/app/email/code"},
                                         {"POST", "/v1/app/email/signin"},
                                         {"POST", "/v1/app/signin"},
                                         {"POST", "/v1/app/token/challenge"},
                                         {"POST", "/v1/app/token"},
                                         {"DELETE", "/v1/app/device"},
                                         {"DELETE", "/v1/app/me"},
                                         {"POST", "/v1/app/apple/return"},
                                         {"POST", "/v1/join"},
                                         {"GET", "/v1/connect"},
                                         {"GET", "/healthz"},
                                         {"PUT", "/v1/join"}}};

// The text up to the next NUL (or the end).
std::string field(std::string_view& rest) {
  size_t n = rest.find('\0');
  std::string f(rest.substr(0, n));
  rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = qlm::fuzz::serviceWorld();
  w.restore();
  qlm::fuzz::Input in(data, size);
  const Route& r = kRoutes[in.u8() % kRoutes.size()];
  std::string_view rest = in.restText();
  qlm::svc::HttpRequestIn req;
  req.method = r.method;
  req.contentType = field(rest);
  req.authorization = field(rest);
  std::string query = field(rest);
  req.target = std::string(r.path) + (query.empty() ? "" : "?" + query);
  req.body = std::string(rest);
  req.clientIp = "192.0.2.7";
  (void)w.api->handle(req);
  if (std::string_view(r.path) == "/v1/connect") {
    qlm::svc::DeviceRecord d;
    qlm::svc::HttpReplyOut refusal;
    (void)w.api->connectTarget(req, d, refusal);
  }
  return 0;
}
