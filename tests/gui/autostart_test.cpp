// Start at login without a display: the autostart entry on disk (in a
// temporary XDG_CONFIG_HOME) and the background portal, played by a fake
// on a private bus that this test starts itself (a dbus-daemon with a
// configuration of its own, so nothing on the machine can be activated).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "app/linux/async.h"
#include "app/linux/autostart.h"
#include "app/linux/autostart_entry.h"
#include "app/linux/portal_background.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "tests/gui/fake_portal.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qlm::ui {
namespace {

using testing::FakePortal;
using Answer = FakePortal::Answer;

// A session bus of the test's own: dbus-daemon in a temporary directory.
class PrivateBus {
 public:
  // Starts the daemon and waits for its address. On failure address() stays empty and why() holds
  // the reason; the tests then skip themselves instead of failing.
  explicit PrivateBus(const std::string& dir) {
    const std::string conf = joinPath(dir, "bus.conf");
    const std::string text = "<busconfig><type>session</type><listen>unix:dir=" + dir +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!writeFileAtomic(conf, text, 0600)) return;
    const std::string confArg = "--config-file=" + conf;
    // --nofork keeps the daemon in the process whose ID is stored, so the destructor signals the
    // right one. --print-address=1 writes the address to standard output, which is the pipe read
    // below.
    const char* argv[] = {"dbus-daemon", confArg.c_str(), "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, nullptr, &out, nullptr, &err)) {
      why_ = err->message;
      g_error_free(err);
      return;
    }
    FILE* f = fdopen(out, "r");
    char line[1024];
    // Blocks until the daemon has printed its address, so clients can connect once the constructor
    // returns. If the daemon exits first, fgets returns null and the address stays empty.
    if (f && std::fgets(line, sizeof line, f)) address_ = trimLine(line);
    if (f) std::fclose(f);
    if (address_.empty()) why_ = "dbus-daemon gave no address";
  }
  ~PrivateBus() {
    // The ID is 0 when nothing was started, and kill(0, ...) would signal this test's whole
    // process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }

 private:
  static std::string trimLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  GPid pid_ = 0;
  std::string address_;
  std::string why_ = "dbus-daemon could not be started";
};

// Points to a local of main(), which outlives the test run. The fixture needs it because the test
// framework creates the fixtures itself.
PrivateBus* gBus = nullptr;
std::string gConfigHome;

// The unique name of this process's shared session connection.
std::string ourName() {
  // GLib hands out the same shared connection on each call, so this is the name under which the
  // code under test talks to the portal. The text is copied before the reference is dropped, as it
  // belongs to the connection.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(c);
  g_object_unref(c);
  return name;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body. A machine without dbus-daemon therefore reports
    // skipped tests, not failures.
    if (gBus->address().empty()) GTEST_SKIP() << gBus->why();
    ::unsetenv("FLATPAK_ID");
    // rfind with position 0 tests for a prefix. The tests delete and replace this directory, so
    // the check has to come before any of them runs.
    ASSERT_EQ(autostartFile().rfind(gConfigHome + "/", 0), 0u) << "never the user's own autostart directory";
  }
  void TearDown() override {
    ::unsetenv("FLATPAK_ID");
    // The workers are joined first, because they may leave results for the main loop. The loop
    // below then handles what is pending without blocking, so nothing spills into the next test.
    joinWorkers();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Only the permission bits, without the file type. A missing file gives 0, which no expected
  // mode equals.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  qlm::testing::TempDir data_;
};

TEST_F(AutostartTest, PortalRequestAndAnswers) {
  struct {
    Answer answer;
    // What the portal is asked for. A grant has to succeed both for turning on and for turning
    // off, and `otherState` has to fail both ways.
    bool asked;
    const char* error;  // null: granted
  } cases[] = {
      {Answer::granted, true, nullptr},
      {Answer::granted, false, nullptr},
      {Answer::refused, true, kNotAllowedText},
      {Answer::otherState, true, kNotAllowedText},
      {Answer::otherState, false, kNotAllowedText},
      {Answer::shortAnswer, true, kNotAllowedText},
      {Answer::malformed, true, kNotAllowedText},
      // Only the portal answers: a grant from another client is ignored.
      {Answer::forgedThenRefused, true, kNotAllowedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // A new portal for each case, so its request list starts empty and the count of 1 below
    // belongs to this case alone.
    FakePortal portal(c.answer);
    ASSERT_EQ(portal.failure(), "");
    Status st = portalBackground(c.asked, /*wait=*/true, std::chrono::seconds(20));
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    auto reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    // The request must come from the shared connection, since its bus name is part of the request
    // path checked at the end.
    EXPECT_EQ(r.caller, ourName());
    EXPECT_EQ(r.parent, "");
    // The token varies between requests, so just its form is checked. The value received is then
    // used to work out the expected path.
    EXPECT_TRUE(std::regex_match(r.token, std::regex("qlm[0-9]+"))) << r.token;
    EXPECT_EQ(r.reason, "Keeps your folders in sync while the window is closed.");
    EXPECT_EQ(r.autostart, c.asked);
    EXPECT_EQ(r.commandLine, (std::vector<std::string>{"quillmoor", "--background"}));
    EXPECT_EQ(r.path, backgroundRequestPath(ourName(), r.token));
  }
}

TEST_F(AutostartTest, NoAnswerWithinTheLimit) {
  // The portal takes the request but never answers it. The short limit of 300 ms keeps the test
  // quick, and the message must differ from that of a refusal.
  FakePortal portal(Answer::none);
  ASSERT_EQ(portal.failure(), "");
  Status st = portalBackground(true, /*wait=*/true, std::chrono::milliseconds(300));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No answer from the desktop.");

  // Without waiting, taking the request is enough.
  EXPECT_TRUE(portalBackground(true, /*wait=*/false).ok());
  // The request that timed out and the one that did not wait both reached the portal.
  EXPECT_EQ(portal.requests().size(), 2u);
}

TEST_F(AutostartTest, NoPortalIsTheBusError) {
  // No FakePortal exists here and the private bus has no service to start, so the call fails on
  // the bus itself. The error has to name the missing portal.
  Status st = portalBackground(true, /*wait=*/true, std::chrono::seconds(10));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("org.freedesktop.portal.Desktop"), std::string::npos) << st.error().message();
}

TEST_F(AutostartTest, InASandboxThePortalDecidesAndThePreferenceRemembers) {
  ::setenv("FLATPAK_ID", "app.quillmoor.QuillmoorPlus", 1);
  UiPrefs prefs = loadPrefs(data_.path());
  FakePortal portal(Answer::granted);
  ASSERT_EQ(portal.failure(), "");

  ASSERT_TRUE(setAutostart(prefs, true).ok());
  EXPECT_TRUE(prefs.Autostart);
  // Loads a second copy from disk, so the saved value is checked apart from the object that
  // setAutostart changed.
  EXPECT_TRUE(loadPrefs(data_.path()).Autostart);
  EXPECT_TRUE(autostartEnabled(prefs));
  EXPECT_FALSE(readFile(autostartFile()).ok()) << "no entry is written in a sandbox";

  portal.setAnswer(Answer::refused);
  Status st = setAutostart(prefs, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Starting at login was not allowed.");
  // A refusal must leave both copies of the preference as they were, in memory and on disk,
  // because the login item is still in place.
  EXPECT_TRUE(prefs.Autostart);
  EXPECT_TRUE(loadPrefs(data_.path()).Autostart);
  EXPECT_EQ(portal.requests().size(), 2u);
}

TEST_F(AutostartTest, StartUpAsksThePortalInASandboxOnly) {
  FakePortal portal(Answer::none);
  ASSERT_EQ(portal.failure(), "");
  requestBackground(true);
  // Joining first makes the empty list meaningful. Otherwise the check could pass just because a
  // worker had not sent its request yet.
  joinWorkers();
  EXPECT_TRUE(portal.requests().empty());

  ::setenv("FLATPAK_ID", "app.quillmoor.QuillmoorPlus", 1);
  requestBackground(true);
  joinWorkers();
  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].autostart, true);
}

TEST_F(AutostartTest, AFailedStartUpRequestIsLogged) {
  ::setenv("FLATPAK_ID", "app.quillmoor.QuillmoorPlus", 1);
  // Starts capturing before the request is made, and the worker is joined before counting, so the
  // message cannot be missed on either side.
  qlm::testing::LogCapture log;
  requestBackground(false);  // no portal on the bus
  joinWorkers();
  EXPECT_EQ(log.count("background portal: "), 1);
}

TEST_F(AutostartTest, TheEntryOnDisk) {
  const std::string file = autostartFile();
  const std::string dir = dirName(file);
  // Removed so that the directory is made by setAutostart, whose permissions are checked below.
  std::filesystem::remove_all(dir);
  UiPrefs prefs = loadPrefs(data_.path());
  EXPECT_FALSE(autostartEnabled(prefs));

  ASSERT_TRUE(setAutostart(prefs, true).ok());
  auto exe = programPath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(readFile(file).value(), autostartEntry(exe.value()));
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_TRUE(prefs.Autostart);
  EXPECT_TRUE(loadPrefs(data_.path()).Autostart);
  EXPECT_TRUE(autostartEnabled(prefs));

  // The user switched it off in the entry: it reads off, and turning it
  // on writes the program's own entry again.
  ASSERT_TRUE(writeFileAtomic(file, "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", 0644).ok());
  // The preference still says true at this point, so reading off proves that outside a sandbox the
  // entry itself decides.
  EXPECT_FALSE(autostartEnabled(prefs));
  ASSERT_TRUE(setAutostart(prefs, true).ok());
  EXPECT_EQ(readFile(file).value(), autostartEntry(exe.value()));

  ASSERT_TRUE(setAutostart(prefs, false).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(prefs.Autostart);
  EXPECT_FALSE(autostartEnabled(prefs));
  EXPECT_TRUE(setAutostart(prefs, false).ok()) << "an entry already gone counts as removed";

  // What is not an entry of a sane size reads off, and a pipe in its place
  // does not keep the reader waiting.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here. A reader that
  // opened it that way would hang.
  EXPECT_FALSE(autostartEnabled(prefs));
  std::filesystem::remove(file);
  // The text starts with the program's own entry, which read as on before. The 65,536 characters
  // added after it are what must make it read off.
  ASSERT_TRUE(writeFileAtomic(file, autostartEntry(exe.value()) + std::string(64 * 1024, '#'), 0644).ok());
  EXPECT_FALSE(autostartEnabled(prefs));
  std::filesystem::remove(file);

  // An autostart directory that cannot be made: the file system's error,
  // and the preference as it was.
  std::filesystem::remove_all(dir);
  // A plain file takes the directory's place, so making the directory fails even for a user whom
  // permissions would not stop.
  ASSERT_TRUE(writeFileAtomic(dir, "not a directory", 0644).ok());
  Status st = setAutostart(prefs, true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(dir), std::string::npos) << st.error().message();
  // The preference was off before the attempt, and must not turn on when the entry could not be
  // written.
  EXPECT_FALSE(prefs.Autostart);
  EXPECT_FALSE(loadPrefs(data_.path()).Autostart);
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace qlm::ui

// Sets up the surroundings before a test runs: the configuration directory first, then the bus,
// then the shared connection. GLib takes the bus address from the environment when it first makes
// that connection, so the variable has to be set before then.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Declared before the bus, so it is destroyed after it: the daemon has ended by the time its
  // directory is removed.
  qlm::testing::TempDir home;
  qlm::ui::gConfigHome = qlm::joinPath(home.path(), "config");
  ::setenv("XDG_CONFIG_HOME", qlm::ui::gConfigHome.c_str(), 1);
  qlm::ui::PrivateBus bus(home.path());
  qlm::ui::gBus = &bus;
  GDBusConnection* shared = nullptr;
  if (!bus.address().empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // The bus goes away before this process does: that must not end it.
    shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared) g_dbus_connection_set_exit_on_close(shared, FALSE);
  }
  int rc = RUN_ALL_TESTS();
  if (shared) {
    // Closed while the daemon is still running, since the bus object is destroyed only when main()
    // returns.
    g_dbus_connection_close_sync(shared, nullptr, nullptr);
    g_object_unref(shared);
  }
  return rc;
}
