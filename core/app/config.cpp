/*
 * Loads and saves this computer's JSON settings record, and derives the default names and paths
 * used with it. loadConfig starts from a default record, lets decodeConfig fill in what the file
 * holds, then corrects the device ID and a missing name and saves if either changed. Saving goes
 * through encode, whose output decodeConfig must be able to read back. The label and path helpers
 * work apart from the record and touch no files. Nothing here locks, so callers must guard a
 * record they share.
 */
#include "core/app/config.h"

#include <unistd.h>

#include <cstdio>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/proto/contract.h"

namespace qlm {
namespace {

constexpr size_t kMaxLabel = 120;

Status decodeFolder(const Json& j, Folder& f) {
  if (!j.is_object()) return Error("json: a folder must be an object");
  QLM_TRY(readString(j, "id", f.ID));
  QLM_TRY(readString(j, "label", f.Label));
  QLM_TRY(readString(j, "path", f.Dir));
  QLM_TRY(readString(j, "rel", f.Rel));
  QLM_TRY(readBool(j, "paused", f.Paused));
  return {};
}

Status decodeAccount(const Json& j, Account& a) {
  if (!j.is_object()) return Error("json: the account must be an object");
  QLM_TRY(readString(j, "id", a.ID));
  QLM_TRY(readString(j, "provider", a.SignInProvider));
  QLM_TRY(readString(j, "display", a.Display));
  QLM_TRY(readBool(j, "halvex", a.Halvex));
  return {};
}

std::string hostName() {
  char buf[256] = "";
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A path that is safe to join under the home folder: relative, no
// backslash or colon, valid UTF-8, no empty, "." or ".." component.
bool safeRelative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || !validUtf8(rel)) return false;
  if (rel.find('\\') != std::string::npos || rel.find(':') != std::string::npos) return false;
  if (rel.find('\0') != std::string::npos) return false;
  for (const std::string& part : splitString(rel, '/')) {
    // Refusing ".." anywhere matters, not just at the front: "docs/../../x" would climb out of the
    // home folder once joined.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

std::string cutName(std::string_view name) { return cutUtf8(name, kMaxDeviceName); }

std::string defaultDeviceName(std::string name) {
  // The suffix is 6 bytes long: "mac.local" is cut from 9 bytes to 3, "mac", while a bare ".local"
  // becomes empty and ends up as "machine".
  if (name.size() > 5 && hasSuffix(name, ".local")) name.resize(name.size() - 6);
  if (name == ".local") name.clear();
  if (name.empty()) name = "machine";
  return cutName(name);
}

// Fields are written into cfg as they are read, so after an error it may be half filled;
// loadConfig throws such a record away.
Status decodeConfig(std::string_view text, Config& cfg) {
  if (text.size() >= 3 && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
      static_cast<uint8_t>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const Json& j = parsed.value();
  // A file holding just null counts as an empty record, not as a broken one.
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: the configuration must be an object");
  QLM_TRY(readString(j, "device_id", cfg.DeviceID));
  QLM_TRY(readString(j, "name", cfg.Name));
  QLM_TRY(readBool(j, "autostart", cfg.Autostart));
  if (const Json* fs = findKey(j, "folders"); fs && !fs->is_null()) {
    if (!fs->is_array()) return Error("json: \"folders\" must be an array");
    cfg.Folders.clear();
    for (const Json& fj : *fs) {
      Folder f;
      QLM_TRY(decodeFolder(fj, f));
      cfg.Folders.push_back(std::move(f));
    }
    // An empty array in the file also clears this, so encode writes it back as [] and not as null.
    cfg.foldersNull = false;
  }
  if (const Json* a = findKey(j, "account"); a && !a->is_null()) {
    // Decoded into a local first, so an account that fails halfway never reaches cfg.
    Account acct;
    QLM_TRY(decodeAccount(*a, acct));
    cfg.account = acct;
  }
  QLM_TRY(readBool(j, "removed", cfg.Removed));
  QLM_TRY(readString(j, "service", cfg.ServiceURL));
  return {};
}

std::string Config::encode() const {
  OrderedJson j;
  j["device_id"] = DeviceID;
  j["name"] = Name;
  j["autostart"] = Autostart;
  if (Folders.empty() && foldersNull) {
    j["folders"] = nullptr;
  } else {
    j["folders"] = OrderedJson::array();
    for (const Folder& f : Folders) {
      OrderedJson fj;
      fj["id"] = f.ID;
      fj["label"] = f.Label;
      fj["path"] = f.Dir;
      fj["rel"] = f.Rel;
      // Here and below, flags that are false and optional texts that are empty are left out; a
      // fresh record has the same defaults, so reading the file back gives the same values.
      if (f.Paused) fj["paused"] = true;
      j["folders"].push_back(std::move(fj));
    }
  }
  if (account) {
    OrderedJson a;
    a["id"] = account->ID;
    a["provider"] = account->SignInProvider;
    if (!account->Display.empty()) a["display"] = account->Display;
    if (account->Halvex) a["halvex"] = true;
    j["account"] = std::move(a);
  }
  if (Removed) j["removed"] = true;
  if (!ServiceURL.empty()) j["service"] = ServiceURL;
  return dumpJson(j, 2);
}

Status Config::save() const {
  if (path.empty()) return {};
  QLM_TRY(mkdirAll(dirName(path), 0700));
  return writeFileAtomic(path, encode(), 0600);
}

Result<Config> loadConfig(const std::string& dataDir, const std::string& deviceID) {
  Config cfg;
  cfg.path = joinPath(dataDir, "config.json");
  bool changed = false;
  auto text = readFile(cfg.path);
  if (!text) {
    // Only a missing file means "no configuration yet". Anything else (no
    // permission, an I/O error, a directory in the way) must not lead to the
    // file being replaced by an empty record.
    if (!text.error().is(kErrNotExist)) return text.error();
  } else {
    Status st = decodeConfig(text.value(), cfg);
    if (!st) {
      logf("config.json could not be read (%s); set aside as config.json.broken", st.error().message().c_str());
      std::rename(cfg.path.c_str(), (cfg.path + ".broken").c_str());
      std::string keep = cfg.path;
      // Drops whatever decodeConfig had filled in before it failed, but keeps the path, without
      // which save would write nothing.
      cfg = Config{};
      cfg.path = keep;
    }
  }
  // The caller's device ID wins over the one in the file. A fresh record has an empty ID, so this
  // is also what gets a new config.json written on the first start.
  if (cfg.DeviceID != deviceID) {
    cfg.DeviceID = deviceID;
    changed = true;
  }
  if (cfg.Name.empty()) {
    cfg.Name = defaultDeviceName(hostName());
    changed = true;
  }
  // Does not set changed: a name that is too long is shortened in memory and reaches the file with
  // the next save.
  if (cfg.Name.size() > kMaxDeviceName) cfg.Name = cutName(cfg.Name);
  if (changed) QLM_TRY(cfg.save());
  return cfg;
}

std::string randomID() {
  Bytes b = randomBytes(8);
  return hexEncode(b);
}

std::string homeRel(const std::string& path) {
  std::string home = homeDir();
  if (home.empty()) return "";
  auto rel = relPath(home, path);
  if (!rel) return "";
  const std::string& r = rel.value();
  // The home folder itself gives "" too, as it has no relative path that another computer could
  // use for a folder.
  if (r == "." || hasPrefix(r, "..")) return "";
  return r;
}

std::string cleanLabel(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = decodeUtf8(text, i);
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        // The continue goes on with the next character of the loop, so the replaced one is not
        // appended as well.
        out += '_';
        continue;
      default:
        break;
    }
    if (c < 0x20) continue;
    appendUtf8(out, c);
  }
  // Dots and spaces go from both ends, so a label cannot become "." or "..". For example, "../a:b"
  // is ".._a_b" after the loop and "_a_b" here, while ".." is left empty and gets the fallback
  // name.
  size_t a = 0, b = out.size();
  while (a < b && (out[a] == '.' || out[a] == ' ')) ++a;
  while (b > a && (out[b - 1] == '.' || out[b - 1] == ' ')) --b;
  out = trimSpace(std::string_view(out).substr(a, b - a));
  if (out.empty()) return "Shared folder";
  return cutUtf8(out, kMaxLabel);
}

std::string defaultJoinPath(const std::string& label, const std::string& rel) {
  std::string home = homeDir();
  // An unsafe rel is not repaired but ignored, and the cleaned label then names a folder directly
  // under home.
  if (!rel.empty() && safeRelative(rel)) return joinPath(home, rel);
  return joinPath(home, cleanLabel(label));
}

}  // namespace qlm
