// The quillmoor-service program itself: started as a separate process on a
// fresh data directory, as a user or company would run it, and spoken to
// over HTTP, WebSocket and TLS. Process-level because what is tested is the
// program's own start, settings, files, output and exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

// Gives 0 when stat fails, so a missing file fails the comparisons with 0700 and 0600. The mask
// leaves only the permission bits, without the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Runs the program with `args` to its end; gives its exit status and output.
std::pair<int, std::string> runToEnd(const std::string& args) {
  std::string out;
  // The shell splits the command line, so a case can hold its arguments as one string, and stderr
  // is merged so that messages are caught on either stream.
  FILE* p = popen((servicePath() + " " + args + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop above has read to end of file, so the child can't be stuck on a full pipe while
  // pclose waits for it.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ServiceProgram, RunsOnAFreshDataDirectory) {
  TempDir dir;
  std::string data = dir.sub("fresh/data");
  ServiceProcess p(data);
  ASSERT_TRUE(p.running()) << p.firstLine();
  Endpoint ep;
  ep.port = p.port();
  ServiceDriver d(ep, data + "/outbox");

  TestDevice a1 = TestDevice::make(), a2 = TestDevice::make();
  // The first device signs in and joins in two steps because the token is needed again below, for
  // the search in the log.
  std::string token = d.signIn(a1, "pat@example.com");
  HttpResult joined = d.join(a1, token, "desk");
  ASSERT_EQ(joined.status, 200) << joined.body;
  std::string account = jsonText(joined.body, "account");
  ASSERT_EQ(d.signInAndJoin(a2, "pat@example.com", "laptop"), account);

  auto ws1 = d.connect(a1, account);
  auto ws2 = d.connect(a2, account);
  ASSERT_TRUE(ws1 && ws2);
  // The sender names the target in "to", and the target gets the same data with "from" set to the
  // sender's ID. The check compares the whole text, so member order counts too.
  ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"(","data":{"n":1}})"));
  EXPECT_EQ(ServiceDriver::readType(*ws2, "signal").value_or(""),
            R"({"t":"signal","from":")" + a1.id + R"(","data":{"n":1}})");
  // Reading "removed" on the second session puts the reconnect below after a removal the service
  // has already announced.
  ASSERT_TRUE(ws1->send(R"({"t":"remove","id":")" + a2.id + R"(","rid":"1"})"));
  EXPECT_TRUE(ServiceDriver::readType(*ws2, "removed").has_value());
  int status = 0;
  // The target is built from the account and device ID alone, so the refusal is read as the HTTP
  // status of the WebSocket opening, ahead of any session.
  EXPECT_FALSE(WsClient::open(ep, d.connectTarget(account, a2.id), &status));
  EXPECT_EQ(status, 403);

  // The program must have exited before the log is read, or its "stopped" line might not be there
  // yet.
  EXPECT_EQ(p.terminate(), 0);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/service.db"), 0600u);
  EXPECT_EQ(modeOf(data + "/outbox"), 0700u);
  auto log = readFile(data + "/service.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log.value().find("listening on http://127.0.0.1:" + std::to_string(ep.port)), std::string::npos);
  EXPECT_NE(log.value().find("quillmoor-service stopped"), std::string::npos);
  // The token is what lets a device join, so it must not appear in the log in clear text.
  EXPECT_EQ(log.value().find(token), std::string::npos);

  // The same data directory serves again after a restart.
  ServiceProcess again(data);
  ASSERT_TRUE(again.running());
  // The restarted program may listen on another port, and the first driver holds its own copy of
  // the old endpoint, hence a second driver.
  ep.port = again.port();
  ServiceDriver d2(ep, data + "/outbox");
  // The first device connects without signing in or joining again, so its account and membership
  // must have come from the data directory.
  EXPECT_TRUE(d2.connect(a1, account));
}

TEST(ServiceProgram, ServesTlsWithTheConfiguredCertificate) {
  TempDir dir;
  std::string cert = dir.sub("cert.pem"), key = dir.sub("key.pem");
  // The certificate is self-signed, so the same file serves as the client's CA below. The client
  // connects by address, which is why the IP is named in subjectAltName, and -nodes leaves the key
  // without a passphrase.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  std::string data = dir.sub("data");
  ServiceProcess p(data, {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(p.running()) << p.firstLine();
  EXPECT_EQ(p.firstLine(), "listening on https://127.0.0.1:" + std::to_string(p.port()));

  Endpoint ep;
  ep.port = p.port();
  ep.tls = true;
  ep.caFile = cert;
  EXPECT_EQ(httpCall(ep, "GET", "/healthz").status, 200);
  ServiceDriver d(ep, data + "/outbox");
  TestDevice a1 = TestDevice::make();
  std::string account = d.signInAndJoin(a1, "tls@example.com", "desk");
  EXPECT_TRUE(d.connect(a1, account));

  // Plain HTTP gets no answer, and a client that does not trust the
  // certificate does not get through.
  Endpoint plain = ep;
  plain.tls = false;
  // Status 0 stands for a call that got no HTTP response at all.
  EXPECT_EQ(httpCall(plain, "GET", "/healthz").status, 0);
  Endpoint untrusting = ep;
  untrusting.caFile = "";
  EXPECT_EQ(httpCall(untrusting, "GET", "/healthz").status, 0);
  EXPECT_EQ(p.terminate(), 0);
}

TEST(ServiceProgram, RefusesBadSettingsWithAClearMessage) {
  TempDir dir;
  std::string data = dir.sub("data");
  std::ofstream(dir.sub("bad.json")) << R"({"listen": "127.0.0.1:0", "threads": "two"})";
  struct Case {
    std::string args;
    std::string message;
  };
  // The cases fail on their settings alone: port 99999 is above 65535, for example, and "qlm" has
  // 3 characters where 11 and a line feed are needed.
  const std::vector<Case> cases = {
      {"--listen 127.0.0.1:0", "quillmoor-service: a data directory is needed (--data DIR)"},
      {"--data " + data + " --listen 0.0.0.0:0",
       "quillmoor-service: plain HTTP is only for loopback: give a certificate (--tls-cert, "
       "--tls-key), or --plain-http behind a TLS terminator"},
      {"--data " + data + " --listen 127.0.0.1:99999", "quillmoor-service: listen: bad address \"127.0.0.1:99999\""},
      {"--data " + data + " --auth-label qlm",
       "quillmoor-service: the service authentication label must be 11 "
       "printable ASCII characters and a line feed"},
      {"--data " + data + " --tls-cert " + dir.sub("c.pem"),
       "quillmoor-service: TLS needs both a certificate (--tls-cert) and a key (--tls-key)"},
      {"--data " + data + " --bogus", "quillmoor-service: unknown argument \"--bogus\""},
      {"--config " + dir.sub("bad.json"), "quillmoor-service: " + dir.sub("bad.json") +
                                              ": json: cannot unmarshal string into field \"threads\" of type int64"},
  };
  for (const Case& c : cases) {
    auto [status, out] = runToEnd(c.args);
    EXPECT_EQ(status, 2) << c.args;
    // Only the first line is compared; with no line feed, find gives npos and substr takes the
    // whole output.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.message) << c.args;
  }
  // Both options are given, so the pair check passes, but neither file was written. The failure
  // comes later, when TLS is set up, and has status 1 instead of 2.
  auto [status, out] = runToEnd("--data " + data + " --tls-cert " + dir.sub("c.pem") + " --tls-key " +
                                dir.sub("k.pem") + " --listen 127.0.0.1:0 --log -");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("tls: "), std::string::npos) << out;
  EXPECT_EQ(runToEnd("--version").second.rfind("quillmoor-service ", 0), 0u);
}

// A TCP connection to 127.0.0.1:port, or -1.
int rawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The kernel completes the handshake for a listening socket, so connect can succeed before the
  // program accepts. The descriptor limit test relies on this.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends GET /healthz on `fd` (kept alive) and gives the status line, or ""
// when no answer came within 5 s.
std::string healthOn(int fd) {
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the service into a send error; otherwise SIGPIPE
  // would end the test program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop look at the 5 s deadline about every 100 ms while nothing
    // arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// User plus system CPU seconds of process `pid`.
double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so fields are counted from after the last ')'. The text then starts at field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both fields are in clock ticks: 30 user and 20 system ticks at 100 per second give 0.5.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int countIn(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServiceProgram, AtTheDescriptorLimitAcceptsPauseAndOpenConnectionsAreStillServed) {
  TempDir dir;
  const std::string data = dir.sub("data");
  ServiceProcess p(data);
  ASSERT_TRUE(p.running()) << p.firstLine();
  int kept = rawConnect(p.port());
  ASSERT_GE(kept, 0);
  // An answer proves that this connection was accepted, so its descriptor is part of the count
  // below.
  ASSERT_EQ(healthOn(kept), "HTTP/1.1 200 OK");

  // No descriptor to spare: every accept fails. Only the soft limit is
  // lowered, so it can be raised again.
  int inUse = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) {
    (void)e;
    ++inUse;
  }
  rlimit was{};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  // The limit is one above the highest descriptor number allowed. With 20 open, numbered 0 to 19,
  // a limit of 20 refuses the next one.
  rlimit lim{static_cast<rlim_t>(inUse), was.rlim_max};
  if (::prlimit(p.pid(), RLIMIT_NOFILE, &lim, nullptr) != 0) GTEST_SKIP() << "prlimit is not allowed here";
  std::vector<int> idle;
  // These connects succeed although the program can't accept them; they wait in the listen queue
  // and keep the socket readable.
  for (int i = 0; i < 12; ++i) {
    int fd = rawConnect(p.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Measured after 300 ms, once the accepts have begun to fail. Two spinning threads would use up
  // to about 2 CPU seconds in the next second, far above the 0.25 allowed.
  const double cpu0 = processCpu(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A loop retrying at once keeps both network threads busy.
  EXPECT_LT(processCpu(p.pid()) - cpu0, 0.25);
  // Serving this connection takes no new descriptor, so it must work while accepts fail.
  EXPECT_EQ(healthOn(kept), "HTTP/1.1 200 OK");

  // Descriptors come back: the waiting connections and new ones are served.
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &was, nullptr), 0);
  for (int fd : idle) ::close(fd);
  HttpResult r;
  Endpoint ep;
  ep.port = p.port();
  // The program may still be pausing, so the call is repeated, with 100 ms between tries, until
  // one succeeds or 50 have failed.
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    r = httpCall(ep, "GET", "/healthz");
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.status, 200) << r.error;
  // The end of the episode is logged at the first accept after a second
  // without failures.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // This call supplies the accept that ends the episode in the log.
  EXPECT_EQ(httpCall(ep, "GET", "/healthz").status, 200);
  ::close(kept);
  EXPECT_EQ(p.terminate(), 0);
  auto log = readFile(data + "/service.log");
  ASSERT_TRUE(log);
  // One line for the whole episode, however many accepts failed. The colon keeps "accepting again"
  // out of this count.
  EXPECT_EQ(countIn(log.value(), "service: accept: "), 1) << log.value();
  EXPECT_EQ(countIn(log.value(), "service: accepting again"), 1) << log.value();
}

}  // namespace
}  // namespace qlm::testing
