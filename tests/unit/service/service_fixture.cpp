#include "tests/unit/service/service_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "core/base/codec.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/proto/device_id.h"
#include "core/proto/labels.h"
#include "service/settings.h"
#include "tests/support/service_process.h"

namespace qlm::testing {

TestDevice TestDevice::make() {
  TestDevice d;
  Ed25519Seed seed{};
  randomBytes(seed);
  d.priv = ed25519FromSeed(seed);
  std::copy(d.priv.begin() + 32, d.priv.end(), d.pub.begin());
  d.id = deviceIDFromPub(d.pub);
  d.pubText = qlm::pubText(d.pub);
  d.dev = deviceNonce(d.pub).substr(0, 22);
  return d;
}

std::string TestDevice::sign(const std::string& text) const {
  return base64UrlEncode(ed25519Sign(priv, asBytes(text)));
}

std::string readCodeFromOutbox(const std::string& outbox, const std::string& email) {
  std::vector<std::string> names;
  if (DIR* d = opendir(outbox.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".eml") names.push_back(n);
    }
    closedir(d);
  }
  // Names are "<ms>-<8-digit sequence>-<random>.eml": the last in order is the newest.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    long long ta = std::stoll(a), tb = std::stoll(b);
    return ta < tb || (ta == tb && a < b);
  });
  static const std::regex codeRe("sign-in code is ([0-9]{6})");
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto text = readFile(outbox + "/" + *it);
    if (!text || text.value().find("To: <" + email + ">") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(text.value(), m, codeRe)) return m[1];
  }
  return "";
}

std::string jsonOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Json j = Json::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j.dump();
}

std::string jsonText(const std::string& json, const std::string& key) {
  auto j = parseJson(json);
  if (!j || !j.value().is_object()) return "";
  auto it = j.value().find(key);
  return it != j.value().end() && it->is_string() ? it->get<std::string>() : "";
}

HttpResult ServiceDriver::post(const std::string& path, const std::string& body) const {
  return httpCall(ep_, "POST", path, body);
}

std::string ServiceDriver::mailCode(const std::string& email) const {
  HttpResult r = post("/v1/app/email/code", jsonOf({{"email", email}}));
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return readCodeFromOutbox(outbox_, email);
}

HttpResult ServiceDriver::emailSignIn(const TestDevice& d, const std::string& email, const std::string& code,
                                      const std::string& verifier, const std::string& newVerifier) const {
  Json j = {{"app", "quillmoor"},
            {"pub", d.pubText},
            {"email", email},
            {"name", "test computer"},
            {"platform", "linux-desktop"}};
  if (code.empty()) {
    j["verifier"] = verifier;
  } else {
    j["code"] = code;
    if (!newVerifier.empty()) j["new_verifier"] = newVerifier;
  }
  return post("/v1/app/email/signin", j.dump());
}

std::string ServiceDriver::signIn(const TestDevice& d, const std::string& email) const {
  std::string code = mailCode(email);
  EXPECT_EQ(code.size(), 6u);
  HttpResult r = emailSignIn(d, email, code);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return jsonText(r.body, "token");
}

HttpResult ServiceDriver::join(const TestDevice& d, const std::string& token, const std::string& name) const {
  return post("/v1/join", jsonOf({{"token", token}, {"pub", d.pubText}, {"name", name}, {"platform", "linux-laptop"}}));
}

std::string ServiceDriver::signInAndJoin(const TestDevice& d, const std::string& email, const std::string& name) const {
  HttpResult r = join(d, signIn(d, email), name);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(jsonText(r.body, "device"), d.id);
  return jsonText(r.body, "account");
}

std::string ServiceDriver::connectTarget(const std::string& account, const std::string& device) const {
  return "/v1/connect?account=" + account + "&device=" + device;
}

std::unique_ptr<WsClient> ServiceDriver::connect(const TestDevice& d, const std::string& account,
                                                 std::string* ready) const {
  int status = 0;
  std::string err;
  auto ws = WsClient::open(ep_, connectTarget(account, d.id), &status, &err);
  if (!ws) {
    ADD_FAILURE() << "connect: status " << status << " " << err;
    return nullptr;
  }
  auto challenge = ws->read();
  if (!challenge || jsonText(*challenge, "t") != "challenge") {
    ADD_FAILURE() << "no challenge";
    return nullptr;
  }
  std::string nonce = jsonText(*challenge, "nonce");
  std::string sig = d.sign(std::string(kServiceAuthLabel) + nonce + "\n" + account + "\n" + d.id);
  ws->send(jsonOf({{"t", "auth"}, {"sig", sig}}));
  auto r = ws->read();
  if (!r || jsonText(*r, "t") != "ready") {
    ADD_FAILURE() << "no ready: " << r.value_or("(nothing)");
    return nullptr;
  }
  if (ready) *ready = *r;
  return ws;
}

std::optional<std::string> ServiceDriver::readType(WsClient& ws, const std::string& type) {
  for (;;) {
    auto m = ws.read();
    if (!m) return std::nullopt;
    if (jsonText(*m, "t") == type) return m;
  }
}

InProcessService::InProcessService(const svc::AccountLimits& limits, const Tweak& tweak) {
  svc::ServiceSettings s;
  s.listenHost = "127.0.0.1";
  s.listenPort = 0;
  s.dataDir = dir.sub("data");
  s.logFile = "-";
  if (tweak) tweak(s);
  Status st = svc::finishSettings(s);
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().message());
  auto srv = svc::Server::start(s, clock, limits);
  EXPECT_TRUE(srv.ok()) << (srv ? "" : srv.error().message());
  if (!srv) return;
  server = std::move(srv.value());
  Endpoint ep;
  ep.port = server->port();
  driver = std::make_unique<ServiceDriver>(ep, s.outbox);
}

InProcessService::~InProcessService() {
  if (server) server->stop();
}

std::string servicePath() { return std::string(QLM_TEST_BIN_DIR) + "/service/quillmoor-service"; }

ServiceProcess::ServiceProcess(const std::string& dataDir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", dataDir};
  args.insert(args.end(), extra.begin(), extra.end());
  SpawnedService s = spawnService(servicePath(), args);
  pid_ = s.pid;
  port_ = s.port;
  line_ = s.firstLine;
}

int ServiceProcess::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace qlm::testing
