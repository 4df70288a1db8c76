// The serving side of a sync stream: the requests of a pulling computer,
// answered from a real folder on disk. A file next to the folder holds a
// marker that no answer may ever carry, whatever path is asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "core/sync/sync_stream.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::string_view kSecret = "QLM-FUZZ-OUTSIDE-THE-FOLDER";

void put(const std::string& path, const std::string& content) {
  if (!qlm::mkdirAll(qlm::dirName(path), 0755).ok()) std::abort();
  if (!qlm::writeFileAtomic(path, content, 0644).ok()) std::abort();
  // Old enough for the scan to take it at once.
  struct timespec ts[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Folder "f1" with a few files, scanned once for the whole run.
std::shared_ptr<qlm::FolderState> folder() {
  static std::shared_ptr<qlm::FolderState> f = [] {
    char tmpl[] = "/tmp/qlm-fuzz-serve-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    std::string base(d);
    std::string data = qlm::joinPath(base, "data"), root = qlm::joinPath(base, "Docs");
    if (!qlm::mkdirAll(data, 0700).ok() || !qlm::mkdirAll(root, 0755).ok()) std::abort();
    put(qlm::joinPath(root, "a.txt"), "alpha");
    put(qlm::joinPath(root, "d/b.txt"), "bravo");
    put(qlm::joinPath(root, "empty"), "");
    put(qlm::joinPath(base, "secret"), std::string(kSecret));
    put(qlm::joinPath(data, "secret"), std::string(kSecret));
    auto st = qlm::FolderState::newFolderState(
        data, "aaaaaaaaaaaaaaaa", [] {}, qlm::Folder{"f1", "Docs", root, ""});
    if (!st) std::abort();
    st.value()->scan();
    return st.value();
  }();
  return f;
}

// Keeps what the server writes, to look for the marker.
class Recording : public qlm::fuzz::BytesStream {
 public:
  using BytesStream::BytesStream;
  qlm::Status write(std::span<const uint8_t> data) override {
    if (out.size() < (1u << 20)) out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return BytesStream::write(data);
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = folder();
  qlm::fuzz::Input in(data, size);
  size_t chunk = 1 + in.u8();
  Recording s(in.rest(), chunk);
  qlm::serveSync(s, [&f](const std::string& id) { return id == "f1" ? f : nullptr; });
  if (s.out.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
