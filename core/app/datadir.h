// Where the program keeps its data when no directory is given.
#pragma once

#include <string>

#include "core/base/result.h"

namespace qlm {

inline constexpr const char* kAppVersion = "1.0.7";
inline constexpr const char* kAppId = "app.quillmoor.QuillmoorPlus";

// $QLM_DATA when set, else the user data directory ($XDG_DATA_HOME, or
// ~/.local/share) joined with "quillmoorplus". Always absolute.
Result<std::string> defaultDataDir();
// `dir` made absolute and cleaned, so that later path checks compare like
// with like.
Result<std::string> absoluteDataDir(const std::string& dir);

}  // namespace qlm
