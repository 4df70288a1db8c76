// Lexical path helpers with the semantics of Go's path/filepath on Unix:
// cleanPath drops trailing slashes and resolves "." and ".." lexically ("" is
// "."); relPath fails when no lexical relative path exists. No file system
// access; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

std::string cleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// Everything but the last element, cleaned ("." for a bare name).
std::string dirName(std::string_view p);
// The last element after trailing slashes are removed ("." for "", "/" for "/").
std::string baseName(std::string_view p);
bool isAbsPath(std::string_view p);
// A path relative to `base` that names `target` when joined to base.
Result<std::string> relPath(std::string_view base, std::string_view target);
// The absolute form of `p`, against the current directory.
Result<std::string> absPath(std::string_view p);

}  // namespace qlm
