/*
 * Checks the JSON text of a folder index and the in-memory table it is decoded into. Encoded
 * samples are decoded again and also read by the general JSON reader, so that both agree on the
 * format; hand-written texts then cover other spellings, malformed input and hostile sizes. The
 * last test compares peak allocation with the length of the text, which needs the allocation meter
 * defined below. The table's own tests cover copying, live totals and the marks that belong to one
 * round.
 */
#include "core/sync/index_codec.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "tests/support/repeated.h"
#include "tests/unit/link/alloc_meter.h"

QLM_DEFINE_ALLOC_METER

namespace qlm {
namespace {

using testing::repeated;

// Holds a live file, a directory, a tombstone, and a name that needs JSON escapes for its quote,
// backslash, tab and control character. The last entry also has a negative time, an empty origin
// and a nonzero base, values that a codec could easily lose.
FolderIndex sample() {
  FolderIndex idx;
  idx.put("a.txt", Entry{12, 1000, false, false, "devaaaaaaaaaaaaa", 0});
  idx.put("dir", Entry{0, 2000, false, true, "devaaaaaaaaaaaaa", 0});
  idx.put("dir/gone.txt", Entry{0, 3000, true, false, "devbbbbbbbbbbbbb", 0});
  idx.put("quote\"and\\back\tslash\x01 é", Entry{7, -5, false, false, "", 99});
  return idx;
}

// Equal sizes and every entry of a found in b are enough to show equality, since a path occurs
// once in an index. The ASSERT leaves only the lambda, so a missing path skips its own comparison
// and the loop continues.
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
  // Fields that are false or zero, such as "d", "dir" and "b", are left out of the text, but size
  // and time are written even when zero, as the tombstone's "s":0 shows.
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

// Decoding succeeds here, and hasFiles is what lets a caller tell a missing index from an empty
// one, which has "files":{}.
TEST(IndexCodec, FilesNullOrMissingMeansNoIndex) {
  for (const char* text : {R"({"gen":5,"files":null})", R"({"gen":5})"}) {
    auto r = decodeIndex(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->hasFiles) << text;
  }
}

TEST(IndexCodec, RefusesMalformedText) {
  // Some of these are near misses of accepted texts: "d" must be a boolean and not 1, and 1.5 is
  // refused although an integral 3.0 is taken.
  for (const char* text : {"", "[]", R"({"gen":"x","files":{}})", R"({"gen":1,"files":{"a":{"d":1}}})",
                           R"({"gen":1,"files":{"a":{"s":1.5}}})", R"({"gen":1,"files":[]})",
                           R"({"gen":1,"files":{}} trailing)", R"({"gen":1,"files":{"a":5}})"}) {
    EXPECT_FALSE(decodeIndex(text).ok()) << text;
  }
}

TEST(IndexCodec, InvalidUtf8BecomesReplacementCharacter) {
  FolderIndex idx;
  // The byte FF never occurs in valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // text stays valid JSON but this origin does not round-trip unchanged.
  idx.put("ok", Entry{1, 1, false, false, "bad\xff", 0});
  std::string text = encodeIndex(1, idx);
  EXPECT_TRUE(parseJson(text).ok());
  EXPECT_EQ(decodeIndex(text)->files.get("ok")->Origin, "bad\xef\xbf\xbd");
}

TEST(FolderIndex, CopiesAreIndependentAndCountLiveFiles) {
  FolderIndex idx = sample();
  EXPECT_EQ(idx.liveFiles(), 2);
  // Only a.txt with 12 bytes and the quoted name with 7 count; the directory and the tombstone do
  // not.
  EXPECT_EQ(idx.liveBytes(), 19);
  FolderIndex copy = idx;
  copy.put("a.txt", Entry{0, 5000, true, false, "x", 0});
  copy.put("new", Entry{100, 1, false, false, "", 0});
  EXPECT_EQ(idx.get("a.txt")->Size, 12);
  EXPECT_FALSE(idx.contains("new"));
  EXPECT_EQ(copy.liveFiles(), 2);
  // Deleting a.txt in the copy takes away 12 bytes and "new" adds 100, so 19 - 12 + 100 = 107,
  // while the number of live files stays at 2.
  EXPECT_EQ(copy.liveBytes(), 107);
  // A path longer than the arena's chunks is kept whole.
  std::string longPath(200000, 'p');
  copy.put(longPath, Entry{1, 1, false, false, "", 0});
  // The lookup goes through a further copy, so copying has to carry the long path over as well.
  EXPECT_EQ(FolderIndex(copy).get(longPath)->Size, 1);
}

TEST(FolderIndex, SeenMarksDoNotSurviveTheirRound) {
  FolderIndex idx;
  const FolderIndex::Rec* r = idx.put("a", Entry{});
  // Marks are set in rounds 0, 255 and 510. A one-byte round number that skips zero would repeat
  // after 255 rounds, and a mark left from round 0 would then look current in round 255 unless it
  // had been cleared.
  for (int round = 0; round < 600; ++round) {
    idx.newSeenRound();
    EXPECT_FALSE(idx.seen(*r)) << round;  // marked 1 round ago, or 255 rounds ago
    if (round % 255 == 0) idx.markSeen(r);
    EXPECT_EQ(idx.seen(*r), round % 255 == 0) << round;
  }
}

// Texts a hostile peer can send as its index: nesting is refused without
// recursing through it, and no decoding path builds much more than the text.
TEST(IndexCodec, HostileTextsAreRefusedOrDecodedWithinBoundedMemory) {
  // A decoder that called itself for each of the 200,000 levels could exhaust the stack. The
  // nesting is tried under an unknown key and as the entry itself, each time alone and inside a
  // whole index.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  for (const std::string& text : {R"({"a":{"x":)" + deep + "}}", R"({"a":)" + deep + "}"}) {
    auto files = decodeFilesJson(text);
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().is(kErrJsonTooDeep)) << files.error().message();
    auto idx = decodeIndex(R"({"gen":1,"files":)" + text + "}");
    ASSERT_FALSE(idx);
    EXPECT_TRUE(idx.error().is(kErrJsonTooDeep)) << idx.error().message();
  }

  // The skip comes after the nesting checks, so those run even where allocations cannot be
  // measured.
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  const std::string empties = "[" + repeated("{}", 200'000) + "]";  // 600 KB
  struct Case {
    const char* name;
    std::string text;
    // Selects the decoder: decodeIndex for a whole index file, decodeFilesJson for the bare map of
    // paths to entries.
    bool indexFile;
    const char* wantError;  // nullptr: decodes
  };
  const Case cases[] = {
      {"files as a list of objects", R"({"gen":3,"files":)" + empties + "}", true,
       "cannot unmarshal array into field \"files\""},
      {"an entry as a list of objects", R"({"a":)" + empties + "}", false,
       "cannot unmarshal array into Go value of type Entry"},
      {"objects under an unknown key of an entry", R"({"a":{"s":1,"x":)" + empties + R"(,"m":2.0e0}})", false, nullptr},
      {"objects under an unknown key of an index file", R"({"x":)" + empties + R"(,"gen":2.0,"files":{"a":{"s":1}}})",
       true, nullptr},
      {"braces inside a name", R"({")" + std::string(1 << 19, '{') + R"(":{"s":1}})", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak is reset once the text exists, so the text itself is not charged to the decoder.
    // For a text of about 600 KB the limit is then some 3.6 MB.
    const int64_t before = testing::resetAllocPeak();
    std::string err;
    size_t entries = 0;
    if (c.indexFile) {
      auto r = decodeIndex(c.text);
      if (r)
        entries = r->files.size();
      else
        err = r.error().message();
    } else {
      auto r = decodeFilesJson(c.text);
      if (r)
        entries = r->size();
      else
        err = r.error().message();
    }
    // The whole general tree of these, or a table reserved for every brace,
    // would be 10 to 25 times the text.
    EXPECT_LT(testing::allocPeak() - before, 6 * static_cast<int64_t>(c.text.size()));
    if (c.wantError) {
      EXPECT_NE(err.find(c.wantError), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(entries, 1u);
    }
  }
}

}  // namespace
}  // namespace qlm
