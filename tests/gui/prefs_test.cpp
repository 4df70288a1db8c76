/*
 * Checks UiPrefs on files in temporary directories. loadPrefs takes linux-ui.json from the
 * directory it is given and keeps the path, and save() writes back to that path, so a second
 * loadPrefs shows what was stored.
 */
#include "app/linux/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.h"
#include "tests/support/temp_dir.h"

namespace qlm::ui {
namespace {

TEST(UiPrefs, SavesBothKeysAndReadsThemBack) {
  testing::TempDir d;
  UiPrefs p = loadPrefs(d.path());
  EXPECT_EQ(p.path, d.sub("linux-ui.json"));
  EXPECT_FALSE(p.Autostart);
  EXPECT_FALSE(p.BackgroundNoticed);

  p.BackgroundNoticed = true;
  p.save();
  EXPECT_EQ(readFile(p.path).value(), "{\n  \"autostart\": false,\n  \"background_noticed\": true\n}");
  struct stat st;
  ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary name must not stay behind beside the finished file.
  EXPECT_NE(::stat((p.path + ".tmp").c_str(), &st), 0);

  UiPrefs back = loadPrefs(d.path());
  EXPECT_FALSE(back.Autostart);
  EXPECT_TRUE(back.BackgroundNoticed);
}

// Keys match in any letter case. A value that is not a boolean loses only its own setting, while
// text that is cut off or not an object loses both.
TEST(UiPrefs, ReadsWhatItCanOfAFile) {
  struct Case {
    const char* text;
    bool autostart, noticed;
  } cases[] = {
      {R"({"autostart": true, "background_noticed": true})", true, true},
      {R"({"AutoStart": true, "BACKGROUND_NOTICED": true})", true, true},
      {R"({"autostart": "yes", "background_noticed": true})", false, true},
      {R"({"autostart": true, "background_noticed": 1})", true, false},
      {R"({"autostart": null, "other": [1, 2]})", false, false},
      {R"({"autostart": true)", false, false},
      {R"([true, true])", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir d;
    ASSERT_TRUE(writeFileAtomic(d.sub("linux-ui.json"), c.text).ok());
    UiPrefs p = loadPrefs(d.path());
    EXPECT_EQ(p.Autostart, c.autostart);
    EXPECT_EQ(p.BackgroundNoticed, c.noticed);
  }
}

TEST(UiPrefs, AFileThatCannotBeWrittenKeepsTheSettingsInMemory) {
  testing::TempDir d;
  // Nothing creates this directory, so save() has nowhere to write.
  UiPrefs p = loadPrefs(d.sub("missing/dir"));
  p.Autostart = true;
  p.save();  // reports nothing
  EXPECT_FALSE(readFile(p.path).ok());
  EXPECT_TRUE(p.Autostart);
}

}  // namespace
}  // namespace qlm::ui
