// File helpers for the data directory: whole-file reads, atomic replacement
// (write "<name>.tmp" created exclusively, fsync it, rename it over the name,
// fsync the directory) and directory creation. Errors carry the system's
// text and errno ("open /d/config.json: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

// Reads the whole file. A missing file gives an error that is kErrNotExist.
Result<std::string> readFile(const std::string& path);

// Replaces `path` with `data` atomically and durably. A leftover
// "<path>.tmp" (file or link) is removed first and the new one is created
// exclusively with `mode`, so a stale temporary file never lends its mode
// or redirects the write.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` and its missing parents with `mode`. An existing directory
// is fine; an existing non-directory is an error.
Status mkdirAll(const std::string& path, mode_t mode);

// fsyncs a directory so that a rename inside it survives a power cut.
Status fsyncDir(const std::string& path);

// Removes a file; a missing file is not an error.
Status removeFile(const std::string& path);

// The user's home directory ($HOME, else the password database), or "".
std::string homeDir();

}  // namespace qlm
