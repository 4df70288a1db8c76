#include "core/sync/index_codec.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace qlm {
namespace {

FolderIndex sample() {
  FolderIndex idx;
  idx.put("a.txt", Entry{12, 1000, false, false, "devaaaaaaaaaaaaa", 0});
  idx.put("dir", Entry{0, 2000, false, true, "devaaaaaaaaaaaaa", 0});
  idx.put("dir/gone.txt", Entry{0, 3000, true, false, "devbbbbbbbbbbbbb", 0});
  idx.put("quote\"and\\back\tslash\x01 é", Entry{7, -5, false, false, "", 99});
  return idx;
}

void expectSame(const FolderIndex& a, const FolderIndex& b) {
  EXPECT_EQ(a.size(), b.size());
  a.forEach([&](std::string_view path, const Entry& e) {
    auto other = b.get(path);
    ASSERT_TRUE(other.has_value()) << path;
    EXPECT_EQ(*other, e) << path;
  });
}

TEST(IndexCodec, RoundTripsEveryField) {
  FolderIndex idx = sample();
  std::string text = encodeIndex(42, idx);
  auto back = decodeIndex(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->gen, 42);
  EXPECT_TRUE(back->hasFiles);
  expectSame(idx, back->files);
  // The general JSON reader reads the same text the same way.
  auto j = parseJson(text).value();
  EXPECT_EQ(j["files"]["a.txt"], Json::parse(R"({"s":12,"m":1000,"o":"devaaaaaaaaaaaaa"})"));
  EXPECT_EQ(j["files"]["dir/gone.txt"], Json::parse(R"({"s":0,"m":3000,"d":true,"o":"devbbbbbbbbbbbbb"})"));
  EXPECT_EQ(j["files"]["dir"]["dir"], true);
  EXPECT_EQ(j["files"]["quote\"and\\back\tslash\x01 é"]["b"], 99);
}

TEST(IndexCodec, AcceptsWhatOtherWritersProduce) {
  // Spaces, other key order, unknown keys, keys in other case, escapes,
  // integral floats and nulls: the general reader takes over where needed.
  const char* texts[] = {
      R"( { "files" : { "x\u00e9\/y" : { "S" : 3 , "M" : 4, "extra": [1, {"a": null}], "O": "d" } }, "gen" : 7 } )",
      R"({"gen":7,"files":{"x\u00e9/y":{"s":3.0,"m":4,"o":"d","b":null}}})",
  };
  for (const char* text : texts) {
    auto r = decodeIndex(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->gen, 7);
    auto e = r->files.get("x\xc3\xa9/y");
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(*e, (Entry{3, 4, false, false, "d", 0})) << text;
  }
}

TEST(IndexCodec, FilesNullOrMissingMeansNoIndex) {
  for (const char* text : {R"({"gen":5,"files":null})", R"({"gen":5})"}) {
    auto r = decodeIndex(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->hasFiles) << text;
  }
}

TEST(IndexCodec, RefusesMalformedText) {
  for (const char* text : {"", "[]", R"({"gen":"x","files":{}})", R"({"gen":1,"files":{"a":{"d":1}}})",
                           R"({"gen":1,"files":{"a":{"s":1.5}}})", R"({"gen":1,"files":[]})",
                           R"({"gen":1,"files":{}} trailing)", R"({"gen":1,"files":{"a":5}})"}) {
    EXPECT_FALSE(decodeIndex(text).ok()) << text;
  }
}

TEST(IndexCodec, InvalidUtf8BecomesReplacementCharacter) {
  FolderIndex idx;
  idx.put("ok", Entry{1, 1, false, false, "bad\xff", 0});
  std::string text = encodeIndex(1, idx);
  EXPECT_TRUE(parseJson(text).ok());
  EXPECT_EQ(decodeIndex(text)->files.get("ok")->Origin, "bad\xef\xbf\xbd");
}

TEST(FolderIndex, CopiesAreIndependentAndCountLiveFiles) {
  FolderIndex idx = sample();
  EXPECT_EQ(idx.liveFiles(), 2);
  EXPECT_EQ(idx.liveBytes(), 19);
  FolderIndex copy = idx;
  copy.put("a.txt", Entry{0, 5000, true, false, "x", 0});
  copy.put("new", Entry{100, 1, false, false, "", 0});
  EXPECT_EQ(idx.get("a.txt")->Size, 12);
  EXPECT_FALSE(idx.contains("new"));
  EXPECT_EQ(copy.liveFiles(), 2);
  EXPECT_EQ(copy.liveBytes(), 107);
  // A path longer than the arena's chunks is kept whole.
  std::string longPath(200000, 'p');
  copy.put(longPath, Entry{1, 1, false, false, "", 0});
  EXPECT_EQ(FolderIndex(copy).get(longPath)->Size, 1);
}

TEST(FolderIndex, SeenMarksDoNotSurviveTheirRound) {
  FolderIndex idx;
  const FolderIndex::Rec* r = idx.put("a", Entry{});
  for (int round = 0; round < 600; ++round) {
    idx.newSeenRound();
    EXPECT_FALSE(idx.seen(*r)) << round;  // marked 1 round ago, or 255 rounds ago
    if (round % 255 == 0) idx.markSeen(r);
    EXPECT_EQ(idx.seen(*r), round % 255 == 0) << round;
  }
}

}  // namespace
}  // namespace qlm
