// The account session stopping while its calls wait on a service that
// accepts connections and never answers: a sign-in under way, and a mesh
// session still dialling while the token thread waits. Stop must cancel
// them, join every thread it owns and return long before the calls' own
// limits (60 s for a sign-in, 20 s for a dial).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/base/fs.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/account/eventually.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Well under the limits of the calls that wait, so a stop that leaves them
// to run out shows as a failure.
constexpr auto kStopBound = 10s;

// This process's threads that carry its own name: the core's threads do,
// GLib names its own ("gmain", "pool", "dconf"), which live on after a call
// by GLib's design and are not the core's to join.
int coreThreads() {
  auto comm = [](const std::filesystem::path& p) {
    std::string name;
    std::getline(std::ifstream(p / "comm"), name);
    return name;
  };
  const std::string own = comm("/proc/self");
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (comm(it->path()) == own) ++n;
  }
  return n;
}

// A TCP listener on 127.0.0.1 that accepts every connection, reads nothing
// and answers nothing, and holds the connections until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.push_back(c);
        accepted_ = accepted_ + 1;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // only the accepting thread touches it until the join
  std::thread thread_;
};

class AccountSessionStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(silent.ok());
    setenv("QLM_ACCOUNT", silent.url().c_str(), 1);
  }
  void TearDown() override {
    if (app) app->stop();
    unsetenv("QLM_ACCOUNT");
  }
  void open(const std::string& config) {
    ASSERT_TRUE(mkdirAll(dir.path(), 0700).ok());
    if (!config.empty()) {
      ASSERT_TRUE(writeFileAtomic(dir.sub("config.json"), config).ok());
    }
    AppOptions o = testing::offlineOptions();
    o.Core.LANPort = -1;
    o.ServiceURL = silent.url();
    auto a = openApp(dir.path(), o);
    ASSERT_TRUE(a.ok()) << a.error().message();
    app = std::move(a.value());
  }
  // Stops the App on a thread of its own; true when Stop returned within
  // the bound. Otherwise the test fails, and the App is left to that thread
  // so that the failure is reported instead of the test hanging.
  bool stopsInTime() {
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    std::thread([a = app.get(), done] {
      a->stop();
      done->set_value();
    }).detach();
    if (stopped.wait_for(kStopBound) == std::future_status::ready) return true;
    (void)app.release();
    return false;
  }

  SilentServer silent;
  testing::TempDir dir;
  std::unique_ptr<App> app;
};

TEST_F(AccountSessionStop, ASignInWaitingForTheServiceEndsWithAnErrorWhenTheAppStops) {
  open("");
  const int before = coreThreads();
  auto signIn =
      std::async(std::launch::async, [this] { return app->accountEmailSignIn("a@example.com", "123456", ""); });
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }));
  EXPECT_EQ(signIn.wait_for(200ms), std::future_status::timeout);  // it does wait
  ASSERT_TRUE(stopsInTime());
  ASSERT_EQ(signIn.wait_for(kStopBound), std::future_status::ready);
  Status st = signIn.get();
  EXPECT_FALSE(st.ok());
  // Nothing was saved, and the call's threads are gone.
  EXPECT_FALSE(app->accountSignedIn());
  EXPECT_TRUE(eventually([&] { return coreThreads() <= before; })) << coreThreads();
}

TEST_F(AccountSessionStop, ASessionStillDiallingAndTheTokenThreadAreJoinedByStop) {
  open(R"({"name":"here","account":{"id":"acct1","provider":"email","halvex":true}})");
  const int before = coreThreads();
  app->startAccount();  // the session thread dials; the token thread waits for it
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }));
  EXPECT_GE(coreThreads(), before + 2);  // the session thread and the token thread
  ASSERT_TRUE(stopsInTime());
  EXPECT_FALSE(app->snapshot().ServiceState.Connected);
  // Stop joined them: no thread of the session or the token loop is left
  // (the thread that ran Stop may still be returning).
  EXPECT_TRUE(eventually([&] { return coreThreads() <= before; })) << coreThreads();
  // Stopped, the account starts nothing again.
  app->startAccount();
  EXPECT_LE(coreThreads(), before);
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
}  // namespace qlm
