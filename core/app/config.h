// The configuration record, kept as "config.json" in the data directory:
// this computer's device ID and name, its folders, its account and whether
// it was removed from the account. Loaded once by OpenApp; afterwards every
// field is guarded by the engine's mutex and every change is followed at
// once by save().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/sync/folder.h"

namespace qlm {

struct Account {
  std::string ID;
  std::string SignInProvider;  // "google", "apple", "microsoft" or "email"
  std::string Display;   // e-mail address or user name, may be ""
  bool Halvex = false;   // signed in through the account service
  bool operator==(const Account&) const = default;
};

struct Config {
  std::string DeviceID;
  std::string Name;  // at most 64 bytes
  bool Autostart = false;
  std::vector<Folder> Folders;
  bool foldersNull = true;  // written as null while no folder was ever held
  std::optional<Account> account;
  bool Removed = false;
  std::string ServiceURL;
  std::string path;  // full path of config.json; "" means never written

  // Writes the record to `path` atomically. Nothing when `path` is "".
  Status save() const;
  // The file's text.
  std::string encode() const;
};

// Loads D/config.json for device `deviceID`. A missing file gives a fresh
// record, saved at once. A file that is not valid JSON for this record is
// set aside as "config.json.broken" and replaced by a fresh record. A file
// that exists but cannot be read fails the load and is left untouched.
Result<Config> loadConfig(const std::string& dataDir, const std::string& deviceID);

// Decodes the file's text into `cfg` (fields present in the text only).
Status decodeConfig(std::string_view text, Config& cfg);

// 8 random bytes as 16 lower-case hexadecimal characters.
std::string randomID();
// `path` relative to the home folder, or "" when it is not inside it.
std::string homeRel(const std::string& path);
// A label that is safe as a single file name ("Shared folder" when empty).
std::string cleanLabel(std::string_view text);
// Where a folder offered by another computer is placed by default.
std::string defaultJoinPath(const std::string& label, const std::string& rel);
// The name used when the configuration holds none: the host name without a
// ".local" suffix, or "machine"; at most 64 bytes.
std::string defaultDeviceName(std::string hostName);
// Cuts a computer name to 64 bytes at a character boundary.
std::string cutName(std::string_view name);

}  // namespace qlm
