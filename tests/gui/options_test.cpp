/*
 * Runs tables of command lines and library versions through parseArgs, versionText and
 * libraryProblem. Each ParseArgs row puts a program path in front of its arguments, parses them
 * with a given ArgsEnv, and compares both the options and the list left over for the toolkit,
 * which keeps that path first. One table covers service, data directory, background and version,
 * the other the network switches. The version and library tests compare whole messages, so a
 * change of wording there has to be made here too.
 */
#include "app/linux/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace qlm::ui {
namespace {

// The relative-path case puts this in front of "rel/d". It is read at run time, as the tests may
// be started from any directory.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// One command line with its expected outcome. The initialisers of `want` give background, service
// and data directory in that order.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  ArgsEnv env;
  Options want;
  std::vector<std::string> passOn;  // after the program path
  // When set, the loop checks showVersion alone, so such a row leaves `want` and `passOn` empty.
  bool version = false;
};

TEST(ParseArgs, FollowsTheArgumentRules) {
  // The values are the service, the data directory and the user's data home, in that order. The
  // first two are defaults that an option overrides, even with an empty value.
  const ArgsEnv none{"", "", "/home/u/.local/share"};
  const ArgsEnv env{"https://env.example", "/env/data", "/home/u/.local/share"};
  // The data home of both environments plus the program's own directory. A bare --data leads here
  // even under `env`, not back to /env/data.
  const std::string def = "/home/u/.local/share/quillmoorplus";
  const ArgsCase cases[] = {
      {"nothing: the user data directory", {}, none, {false, "", def}, {}},
      {"environment gives the defaults", {}, env, {false, "https://env.example", "/env/data"}, {}},
      {"the later --data wins", {"--data=/x", "--data", "/y"}, none, {false, "", "/y"}, {}},
      {"bare --data at the end is empty, then the default", {"--data"}, env, {false, "https://env.example", def}, {}},
      {"--service= empties the environment's value", {"--service="}, env, {false, "", "/env/data"}, {}},
      {"bare --service takes the next argument", {"--service", "--background"}, none, {false, "--background", def}, {}},
      {"--background", {"--background"}, none, {true, "", def}, {}},
      {"--background with more is passed on",
       {"--backgroundx", "--background=1"},
       none,
       {false, "", def},
       {"--backgroundx", "--background=1"}},
      {"unknown options go to the toolkit in order",
       {"-v", "--gapplication-service", "file"},
       none,
       {false, "", def},
       {"-v", "--gapplication-service", "file"}},
      {"--servicex is not --service",
       {"--servicex=1", "--data-dir=/z"},
       none,
       {false, "", def},
       {"--servicex=1", "--data-dir=/z"}},
      {"the data directory is cleaned", {"--data=/a/b/../c/"}, none, {false, "", "/a/c"}, {}},
      {"a relative data directory is made absolute", {"--data", "rel/d"}, none, {false, "", cwd() + "/rel/d"}, {}},
      {"the value after = may hold =", {"--service=https://h/?a=b"}, none, {false, "https://h/?a=b", def}, {}},
      {"--version stops reading", {"--data=/x", "--version", "--data=/y"}, none, {}, {}, true},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"/usr/bin/quillmoor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedArgs got = parseArgs(args, c.env);
    EXPECT_EQ(got.showVersion, c.version);
    // The --version row has --data=/x in front of it; what became of that value is not compared.
    if (c.version) continue;
    EXPECT_EQ(got.opts.background, c.want.background);
    EXPECT_EQ(got.opts.service, c.want.service);
    EXPECT_EQ(got.opts.dataDir, c.want.dataDir);
    // Comparing the whole list also catches an option that was used but passed on as well, or a
    // changed order.
    std::vector<std::string> pass{"/usr/bin/quillmoor"};
    pass.insert(pass.end(), c.passOn.begin(), c.passOn.end());
    EXPECT_EQ(got.passOn, pass);
  }
}

// The STUN list has three outcomes: not given, given but empty, and given with servers. The core's
// defaults stand only for the first.
TEST(ParseArgs, NetworkOptionsAreTakenOnlyWhenGiven) {
  using List = std::optional<std::vector<std::string>>;
  // An optional that holds an empty list, which is not equal to std::nullopt. Writing List{} here
  // would mean "not given" instead.
  const List noServer = std::vector<std::string>{};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    List stun;
    bool noPortMap, noBeacons, noBirthday;
    std::vector<std::string> passOn;  // after the program path
  } cases[] = {
      {"nothing given: the core's defaults", {}, std::nullopt, false, false, false, {}},
      {"an empty list means no STUN server", {"--stun", ""}, noServer, false, false, false, {}},
      {"bare --stun at the end is an empty list", {"--stun"}, noServer, false, false, false, {}},
      {"servers trimmed, empty entries dropped",
       {"--stun= a:1 , ,b:2"},
       List(std::vector<std::string>{"a:1", "b:2"}),
       false,
       false,
       false,
       {}},
      {"the later --stun wins", {"--stun=a:1", "--stun="}, noServer, false, false, false, {}},
      {"every switch", {"--no-port-map", "--no-beacons", "--no-birthday"}, std::nullopt, true, true, true, {}},
      {"look-alikes go to the toolkit",
       {"--no-port-mapx", "--stunx=a", "--no-beacons=1", "--no-birthdays"},
       std::nullopt,
       false,
       false,
       false,
       {"--no-port-mapx", "--stunx=a", "--no-beacons=1", "--no-birthdays"}},
  };
  const ArgsEnv none{"", "", "/home/u/.local/share"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"/usr/bin/quillmoor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedArgs got = parseArgs(args, none);
    // Equal only if both are unset or both hold the same servers: " a:1 , ,b:2" has to come out as
    // exactly a:1 and b:2.
    EXPECT_EQ(got.opts.stun, c.stun);
    EXPECT_EQ(got.opts.noPortMap, c.noPortMap);
    EXPECT_EQ(got.opts.noBeacons, c.noBeacons);
    EXPECT_EQ(got.opts.noBirthday, c.noBirthday);
    std::vector<std::string> pass{"/usr/bin/quillmoor"};
    pass.insert(pass.end(), c.passOn.begin(), c.passOn.end());
    EXPECT_EQ(got.passOn, pass);
  }
}

TEST(ParseArgs, VersionText) { EXPECT_EQ(versionText(), "Quillmoor 1.0.7\n"); }

// The major number decides before the minor one: GTK 3.24.38 is refused although 24 is above 8,
// and libadwaita 0.9.0 although 9 is above 2. The patch number does not matter, so 4.8.0 passes
// and 4.7.9 does not.
TEST(LibraryProblem, NamesEveryLibraryThatIsTooOld) {
  struct Case {
    LibVersion gtk, adw;
    const char* has;  // null: no problem
  } cases[] = {
      {{4, 8, 0}, {1, 2, 0}, nullptr},
      {{4, 8, 3}, {1, 2, 2}, nullptr},
      {{4, 14, 2}, {1, 5, 0}, nullptr},
      {{4, 7, 9}, {1, 2, 0}, "GTK 4.7.9"},
      {{4, 8, 0}, {1, 1, 5}, "libadwaita 1.1.5"},
      {{4, 8, 0}, {0, 9, 0}, "libadwaita 0.9.0"},
      {{3, 24, 38}, {1, 4, 0}, "GTK 3.24.38"},
      {{5, 0, 0}, {2, 0, 0}, "GTK 5.0.0"},
      {{4, 6, 1}, {1, 0, 3}, "GTK 4.6.1 and libadwaita 1.0.3"},
  };
  for (const Case& c : cases) {
    auto got = libraryProblem(c.gtk, c.adw);
    if (!c.has) {
      // The streamed *got is evaluated only when the check fails, which is when there is a value
      // to print.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    // An ASSERT, as the next check dereferences the value.
    ASSERT_TRUE(got.has_value()) << c.has;
    EXPECT_EQ(*got,
              std::string("Quillmoor needs GTK 4.8 and libadwaita 1.2 or newer; this system has ") + c.has + ".\n");
  }
}

}  // namespace
}  // namespace qlm::ui
