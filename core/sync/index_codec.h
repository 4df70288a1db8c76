// The JSON text of a folder index: the index file {"gen":G,"files":{...}}
// and the "files" object alone (one member per path, each an Entry with the
// keys s, m, d, dir, o, b), as the sync stream carries it.
//
// Encoding writes compact JSON directly. Decoding takes a fast path for text
// of the usual shape and falls back to the general JSON reader for anything
// else, with the same rules either way: unknown keys are ignored, keys match
// without regard to ASCII case, null leaves a field as it is, and a value of
// the wrong type fails the whole decode. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/sync/folder_index.h"

namespace qlm {

struct IndexFile {
  int64_t gen = 0;
  bool hasFiles = false;  // "files" was present and not null
  FolderIndex files;
};

std::string encodeIndex(int64_t gen, const FolderIndex& files);
Result<IndexFile> decodeIndex(std::string_view text);

// The "files" object alone.
void appendFilesJson(std::string& out, const FolderIndex& files);
Result<FolderIndex> decodeFilesJson(std::string_view text);

}  // namespace qlm
