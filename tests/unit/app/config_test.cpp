/*
 * Exercises how a device's config.json is created, loaded, saved and repaired, along with the
 * helpers that choose names, labels, IDs and join paths. Tests that touch disk get a temporary
 * directory of their own, so they can run in any order. Most write a file, pass it through
 * loadConfig, then compare both the returned Config and the bytes left on disk, because a load may
 * itself write. The remaining tests call pure helpers with small tables of input and expected
 * output.
 */
#include "core/app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// The raw JSON in the tests below repeats this ID literally. A file with a different ID gets
// rewritten on load, so changing one without the other would upset the checks that expect a file
// to stay untouched.
const char kDev[] = "mzuhvlpymk6xo3ep";

std::string hostNameOrMachine() {
  // The zero-filled buffer and the length one short of its size keep the text terminated even if a
  // long host name is cut. If the call fails, the name stays empty and defaultDeviceName turns it
  // into "machine".
  char buf[256] = "";
  ::gethostname(buf, sizeof buf - 1);
  return defaultDeviceName(buf);
}

TEST(Config, FirstStartWritesOnlyTheFourKeys) {
  testing::TempDir d;
  auto cfg = loadConfig(d.path(), kDev);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::string text = readFile(d.sub("config.json")).value();
  // The comparison is exact: two-space indent, no newline at the end, and null rather than [] for
  // folders never set.
  EXPECT_EQ(text, "{\n  \"device_id\": \"mzuhvlpymk6xo3ep\",\n  \"name\": \"" + hostNameOrMachine() +
                      "\",\n  \"autostart\": false,\n  \"folders\": null\n}");
  struct stat st;
  ASSERT_EQ(::stat(d.sub("config.json").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Config, FullRecordRoundTripsInKeyOrder) {
  testing::TempDir d;
  Config c;
  c.path = d.sub("config.json");
  c.DeviceID = kDev;
  c.Name = "desk";
  c.Folders.push_back({"0123456789abcdef", "Docs", "/home/u/Docs", ""});
  // The null marker is separate from the vector, so it is cleared by hand once a folder is added.
  c.foldersNull = false;
  c.account = Account{"acct", "email", "a@b.c", true};
  c.Removed = true;
  c.ServiceURL = "https://mesh.example";
  ASSERT_TRUE(c.save().ok());
  std::string text = readFile(c.path).value();
  EXPECT_LT(text.find("\"device_id\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"folders\""), text.find("\"account\""));
  EXPECT_LT(text.find("\"removed\""), text.find("\"service\""));
  EXPECT_NE(text.find("\"rel\": \"\""), std::string::npos);  // always written
  auto back = loadConfig(d.path(), kDev).value();
  EXPECT_EQ(back.Folders, c.Folders);
  EXPECT_EQ(back.account, c.account);
  EXPECT_TRUE(back.Removed);
  EXPECT_EQ(back.ServiceURL, c.ServiceURL);
  EXPECT_EQ(readFile(c.path).value(), text);  // nothing changed, nothing written
}

// A paused folder keeps its mark across a save and a load; the key is
// written only for a paused folder, and a file from before it existed
// loads with every folder running.
TEST(Config, PausedFolderRoundTripsAndOlderFilesLackTheKey) {
  testing::TempDir d;
  const std::string path = d.sub("config.json");
  ASSERT_TRUE(writeFileAtomic(path,
                              R"({"device_id": "mzuhvlpymk6xo3ep", "name": "desk", "autostart": false,
                                  "folders": [{"id": "0123456789abcdef", "label": "Docs", "path": "/d", "rel": ""}]})",
                              0600)
                  .ok());
  Config c = loadConfig(d.path(), kDev).value();
  ASSERT_EQ(c.Folders.size(), 1u);
  EXPECT_FALSE(c.Folders[0].Paused);
  c.Folders.push_back({"fedcba9876543210", "Music", "/m", "", true});
  ASSERT_TRUE(c.save().ok());
  const std::string text = readFile(path).value();
  EXPECT_EQ(text.find("\"paused\""), text.rfind("\"paused\""));  // once: only the paused folder
  // The check above also holds when the key is absent, since find and rfind then both return npos;
  // this one rules that out.
  EXPECT_NE(text.find("\"paused\": true"), std::string::npos);
  Config back = loadConfig(d.path(), kDev).value();
  ASSERT_EQ(back.Folders.size(), 2u);
  EXPECT_FALSE(back.Folders[0].Paused);
  EXPECT_TRUE(back.Folders[1].Paused);
  EXPECT_EQ(back.Folders, c.Folders);
}

TEST(Config, ByteOrderMarkIsSkipped) {
  testing::TempDir d;
  ASSERT_TRUE(
      writeFileAtomic(d.sub("config.json"), "\xEF\xBB\xBF{\"device_id\":\"mzuhvlpymk6xo3ep\",\"name\":\"n\"}").ok());
  auto cfg = loadConfig(d.path(), kDev);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Name, "n");
}

TEST(Config, UndecodableFileIsSetAsideAndReplaced) {
  // In turn: cut-off JSON, a non-object at the top, a number as name, an object as folders. Valid
  // JSON of the wrong shape is treated like a syntax error.
  for (const char* text : {"{", "[1]", "{\"name\": 5}", "{\"folders\": {}}"}) {
    testing::TempDir d;
    ASSERT_TRUE(writeFileAtomic(d.sub("config.json"), text).ok());
    auto cfg = loadConfig(d.path(), kDev);
    ASSERT_TRUE(cfg.ok()) << text;
    EXPECT_EQ(readFile(d.sub("config.json.broken")).value(), text);
    EXPECT_EQ(cfg->DeviceID, kDev);
    EXPECT_EQ(cfg->Name, hostNameOrMachine());
    EXPECT_TRUE(cfg->Folders.empty());
  }
}

TEST(Config, UnreadableFileFailsAndIsNeverReplaced) {
  testing::TempDir d;
  // A directory in the place of the file: reading fails with EISDIR whatever
  // the user's privileges.
  ASSERT_EQ(::mkdir(d.sub("config.json").c_str(), 0700), 0);
  auto cfg = loadConfig(d.path(), kDev);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read " + d.sub("config.json") + ": is a directory");
  struct stat st;
  ASSERT_EQ(::stat(d.sub("config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Config, OtherDeviceIdIsRewrittenKeepingFoldersAndAccount) {
  testing::TempDir d;
  ASSERT_TRUE(writeFileAtomic(d.sub("config.json"), R"({"device_id":"aaaaaaaaaaaaaaaa","name":"n",
    "folders":[{"id":"f1","label":"L","path":"/p","rel":""}],"account":{"id":"a","provider":"email"}})")
                  .ok());
  auto cfg = loadConfig(d.path(), kDev).value();
  EXPECT_EQ(cfg.DeviceID, kDev);
  ASSERT_EQ(cfg.Folders.size(), 1u);
  // Reads back what the first load left on disk, so folders or an account dropped by the rewrite
  // would show here.
  auto again = loadConfig(d.path(), kDev).value();
  EXPECT_EQ(again.DeviceID, kDev);
  EXPECT_EQ(again.Folders, cfg.Folders);
  EXPECT_EQ(again.account->ID, "a");
}

TEST(Config, LongNameIsCutInMemoryOnly) {
  testing::TempDir d;
  std::string name(70, 'x');
  std::string text = "{\"device_id\":\"mzuhvlpymk6xo3ep\",\"name\":\"" + name + "\"}";
  ASSERT_TRUE(writeFileAtomic(d.sub("config.json"), text).ok());
  EXPECT_EQ(loadConfig(d.path(), kDev)->Name, std::string(64, 'x'));
  EXPECT_EQ(readFile(d.sub("config.json")).value(), text);
  // A cut never splits a character.
  EXPECT_EQ(cutName(std::string(63, 'x') + "\xc3\xa9"), std::string(63, 'x'));
}

// Only a ".local" at the very end is removed, so "x.local." stays whole; a name left empty becomes
// "machine".
TEST(Config, DefaultDeviceNames) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"desk.local", "desk"}, {".local", "machine"}, {"", "machine"}, {"x.local.", "x.local."}, {"laptop", "laptop"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultDeviceName(c.host), c.name) << c.host;
}

// Separators become underscores, while control characters vanish: "tab\there" is "tab", a tab,
// then "here". Spaces and dots are trimmed from the ends, and a label with nothing left gets the
// fallback. The limit is 120 bytes, so 119 plus a two-byte character is cut back to 119. An
// invalid byte becomes the three-byte U+FFFD.
TEST(Config, CleanLabel) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b:c", "a_b_c"},
      {"  .word. ", "word"},
      {"...", "Shared folder"},
      {"tab\there", "tabhere"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xc3\xa9", std::string(119, 'x')},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.out) << c.in;
}

TEST(Config, HomeRelAndDefaultJoinPath) {
  testing::TempDir d;
  // Copied into a string because setenv may invalidate the pointer getenv returned. HOME is
  // process-wide, so the checks are EXPECT rather than ASSERT: a failure still reaches the restore
  // at the end.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", d.path().c_str(), 1);
  EXPECT_EQ(homeRel(d.path()), "");
  EXPECT_EQ(homeRel("/elsewhere/x"), "");
  EXPECT_EQ(homeRel(d.path() + "/a/b"), "a/b");
  EXPECT_EQ(defaultJoinPath("Label", "Docs/Work"), d.path() + "/Docs/Work");
  // A relative path that climbs out of home, is absolute or is empty is ignored, and the cleaned
  // label is used directly under home instead.
  EXPECT_EQ(defaultJoinPath("My/Label", "../x"), d.path() + "/My_Label");
  EXPECT_EQ(defaultJoinPath("Label", "/etc"), d.path() + "/Label");
  EXPECT_EQ(defaultJoinPath("Label", ""), d.path() + "/Label");
  ::setenv("HOME", oldHome.c_str(), 1);
}

TEST(Config, RandomIdIsSixteenHex) {
  std::string a = randomID(), b = randomID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qlm
