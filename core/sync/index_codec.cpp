#include "core/sync/index_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"

namespace qlm {

namespace {

// ---- encoding ----

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// What a span of string bytes holds that plain copying cannot take: a byte
// below 0x20, a quote or backslash (`special`), a byte of 0x80 or above.
// Branch-free, so the compiler can vectorise it.
struct SpanKinds {
  bool special = false;
  bool nonAscii = false;
};
SpanKinds spanKinds(const char* p, size_t n) {
  unsigned char low = 0, high = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    low |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
    high |= c;
  }
  return {low != 0, (high & 0x80) != 0};
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  const SpanKinds kinds = spanKinds(s.data(), s.size());
  if (!kinds.special && !kinds.nonAscii) {
    out.append(s);
    out += '"';
    return;
  }
  std::string fixed;
  if (kinds.nonAscii && !validUtf8(s)) {
    fixed = fixUtf8(s);
    s = fixed;
  }
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// How deeply an index text may nest: an entry sits at depth 3 of an index
// file; the rest is room for values of unknown keys.
constexpr size_t kMaxIndexDepth = 64;

// ---- fast decoding ----

// A reader for the usual shape of the text. Any surprise (a float, an
// escape it does not know, a type error) makes it give up; the caller then
// decodes with the general reader, which also words the error.
class FastReader {
 public:
  explicit FastReader(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool indexFile(IndexFile& out) {
    if (!object([&](std::string_view key) {
          if (key == "gen") return nullOr([&] { return integer(out.gen); });
          if (key == "files") {
            if (literal("null")) return true;
            FolderIndex files;
            if (!filesObject(files)) return false;
            out.files = std::move(files);
            out.hasFiles = true;
            return true;
          }
          return skipValue();
        }))
      return false;
    ws();
    return p_ == end_;
  }

  bool filesOnly(FolderIndex& out) {
    if (!filesObject(out)) return false;
    ws();
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(const char* lit) {
    ws();
    size_t n = std::strlen(lit);
    if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, lit, n) == 0) {
      p_ += n;
      return true;
    }
    return false;
  }
  template <class F>
  bool nullOr(F f) {
    if (literal("null")) return true;
    return f();
  }

  // Calls onKey(key) for each member, with the reader at the member's
  // value; `foldKeys` lower-cases ASCII letters of the key first.
  // Counts one more level of nesting for the life of the guard; the
  // reader gives up past kMaxIndexDepth (the general reader then refuses).
  struct Nest {
    explicit Nest(size_t& d) : d_(d) { ++d_; }
    ~Nest() { --d_; }
    size_t& d_;
  };

  template <class F>
  bool members(bool foldKeys, F onKey) {
    ws();
    if (p_ >= end_ || *p_ != '{') return false;
    Nest nest(depth_);
    if (depth_ > kMaxIndexDepth) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      ws();
      if (!string(key)) return false;
      if (foldKeys) {
        for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      if (!onKey(std::string_view(key))) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }
  template <class F>
  bool object(F onKey) {
    return members(true, onKey);
  }

  bool filesObject(FolderIndex& files) {
    // Every entry is an object: room for as many entries as there are
    // braces spares the table its growing.
    // Braces inside strings count too, so the count is capped by what the
    // text can hold: an entry takes at least 8 bytes ("p":{},).
    size_t braces = 0;
    for (const char* q = p_; q < end_; ++q) braces += *q == '{';
    files.reserve(std::min(braces, static_cast<size_t>(end_ - p_) / 8));
    std::string origin;
    return members(false, [&](std::string_view path) {
      FolderIndex::Rec e;
      if (!literal("null")) {
        bool ok = object([&](std::string_view key) {
          if (key == "s") return nullOr([&] { return integer(e.size); });
          if (key == "m") return nullOr([&] { return integer(e.mtime); });
          if (key == "b") return nullOr([&] { return integer(e.base); });
          if (key == "d") return nullOr([&] { return boolean(e.deleted); });
          if (key == "dir") return nullOr([&] { return boolean(e.dir); });
          if (key == "o")
            return nullOr([&] {
              ws();
              if (!string(origin)) return false;
              e.origin = files.originId(origin);
              return true;
            });
          return skipValue();
        });
        if (!ok) return false;
      }
      files.putRec(path, e);
      return true;
    });
  }

  bool integer(int64_t& v) {
    ws();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    auto r = std::from_chars(start, p_, v);
    return r.ec == std::errc() && r.ptr == p_;
  }

  bool boolean(bool& v) {
    if (literal("true")) {
      v = true;
      return true;
    }
    if (literal("false")) {
      v = false;
      return true;
    }
    return false;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool string(std::string& out) {
    out.clear();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    // The usual case: no escape before the closing quote.
    if (const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_))) {
      const char* close = static_cast<const char*>(q);
      const SpanKinds kinds = spanKinds(p_, static_cast<size_t>(close - p_));
      if (!kinds.special) {
        out.assign(p_, close);
        p_ = close + 1;
        if (kinds.nonAscii && !validUtf8(out)) out = fixUtf8(out);
        return true;
      }
    }
    bool ascii = true;
    const char* run = p_;
    for (;;) {
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      ++p_;
      if (p_ >= end_) return false;
      char esc = *p_++;
      switch (esc) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
    out.append(run, p_);
    ++p_;
    if (!ascii && !validUtf8(out)) out = fixUtf8(out);
    return true;
  }

  bool skipValue() {
    ws();
    if (p_ >= end_) return false;
    char c = *p_;
    if (c == '"') {
      std::string s;
      return string(s);
    }
    if (c == '{') return object([&](std::string_view) { return skipValue(); });
    if (c == '[') {
      Nest nest(depth_);
      if (depth_ > kMaxIndexDepth) return false;
      ++p_;
      ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        if (!skipValue()) return false;
        ws();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          return true;
        }
        return false;
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    // A number of any form.
    const char* start = p_;
    while (p_ < end_ && (std::strchr("+-.eE", *p_) || (*p_ >= '0' && *p_ <= '9'))) ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
};

// ---- general decoding ----

// Parses an index text of the general shape without building a tree much
// bigger than the index itself: nesting is bounded first, and the parser
// keeps only what the decoders read. `entryDepth` is the depth of the
// entries (1 for a "files" object, 2 for an index file): the objects above
// them keep every member (an index file only "gen" and "files"), an entry
// only its known keys, and a value inside an entry keeps no contents (so a
// wrong type is still reported by its name).
Result<Json> parseIndexJson(std::string_view text, int entryDepth) {
  QLM_TRY(checkJsonLimits(text, JsonLimits{kMaxIndexDepth, SIZE_MAX}));
  // Which open containers are arrays, by depth (bounded above). Shared,
  // because the parser keeps its own copy of the callback.
  auto arrays = std::make_shared<std::vector<bool>>(kMaxIndexDepth + 2, false);
  return parseJson(text, [entryDepth, arrays](int depth, Json::parse_event_t ev, Json& v) {
    using E = Json::parse_event_t;
    if (ev == E::object_end || ev == E::array_end) return true;
    // Nothing the decoders read is inside an array.
    if (depth > 0 && (*arrays)[static_cast<size_t>(depth - 1)]) return false;
    if (ev == E::key) {
      const std::string k = asciiLower(v.get_ref<const std::string&>());
      if (depth == entryDepth + 1) {
        return k == "s" || k == "m" || k == "d" || k == "dir" || k == "o" || k == "b";
      }
      if (depth == 1 && entryDepth == 2) return k == "gen" || k == "files";
      return depth <= entryDepth;
    }
    if (depth > entryDepth + 1) return false;
    if (ev == E::object_start || ev == E::array_start) {
      (*arrays)[static_cast<size_t>(depth)] = ev == E::array_start;
    }
    return true;
  });
}

Status entryFromJson(const Json& j, Entry& e) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error(strf("json: cannot unmarshal %s into Go value of type Entry", j.type_name()));
  QLM_TRY(readInt64(j, "s", e.Size));
  QLM_TRY(readInt64(j, "m", e.MTime));
  QLM_TRY(readBool(j, "d", e.Deleted));
  QLM_TRY(readBool(j, "dir", e.Dir));
  QLM_TRY(readString(j, "o", e.Origin));
  QLM_TRY(readInt64(j, "b", e.Base));
  return {};
}

Status filesFromJson(const Json& j, FolderIndex& out) {
  if (!j.is_object()) return Error(strf("json: cannot unmarshal %s into field \"files\"", j.type_name()));
  out.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    Entry e;
    QLM_TRY(entryFromJson(it.value(), e));
    out.put(it.key(), e);
  }
  return {};
}

}  // namespace

void appendFilesJson(std::string& out, const FolderIndex& files) {
  out += '{';
  bool first = true;
  files.forEachRec([&](std::string_view path, const FolderIndex::Rec& r) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, path);
    out += ":{\"s\":";
    appendInt(out, r.size);
    out += ",\"m\":";
    appendInt(out, r.mtime);
    if (r.deleted) out += ",\"d\":true";
    if (r.dir) out += ",\"dir\":true";
    if (r.origin != 0) {
      out += ",\"o\":";
      appendQuoted(out, files.originText(r.origin));
    }
    if (r.base != 0) {
      out += ",\"b\":";
      appendInt(out, r.base);
    }
    out += '}';
  });
  out += '}';
}

std::string encodeIndex(int64_t gen, const FolderIndex& files) {
  std::string out;
  out.reserve(64 + files.size() * 112);
  out += "{\"gen\":";
  appendInt(out, gen);
  out += ",\"files\":";
  appendFilesJson(out, files);
  out += '}';
  return out;
}

Result<IndexFile> decodeIndex(std::string_view text) {
  {
    IndexFile fast;
    if (FastReader(text).indexFile(fast)) return fast;
  }
  auto j = parseIndexJson(text, 2);
  if (!j) return j.error();
  if (!j->is_object()) return Error(strf("json: cannot unmarshal %s into Go value of type index", j->type_name()));
  IndexFile out;
  QLM_TRY(readInt64(*j, "gen", out.gen));
  const Json* files = findKey(*j, "files");
  if (files && !files->is_null()) {
    QLM_TRY(filesFromJson(*files, out.files));
    out.hasFiles = true;
  }
  return out;
}

Result<FolderIndex> decodeFilesJson(std::string_view text) {
  {
    FolderIndex fast;
    if (FastReader(text).filesOnly(fast)) return fast;
  }
  auto j = parseIndexJson(text, 1);
  if (!j) return j.error();
  FolderIndex out;
  QLM_TRY(filesFromJson(*j, out));
  return out;
}

}  // namespace qlm
