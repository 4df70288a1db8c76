// The index file of a folder (read from disk at start) and a peer's whole
// index (the "files" of a sync stream). What decodes must encode to a text
// that decodes to the same index.
#include <cstdlib>

#include "core/sync/index_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = qlm::decodeIndex(text)) {
    auto again = qlm::decodeIndex(qlm::encodeIndex(f->gen, f->files));
    if (!again || again->gen != f->gen || again->files.size() != f->files.size()) std::abort();
  }
  (void)qlm::decodeFilesJson(text);
  return 0;
}
