// Applying a peer's change to a folder: a deletion, a directory, or a file
// whose bytes arrive on a sync stream. Each step checks the folder's safety
// state again, looks at the path on disk again and compares with the peer's
// entry once more under the folder's lock, so that a change made here after
// the pull compared the indexes is never overwritten, a missing or replaced
// folder is never touched, and a local version is moved to the trash before
// it is deleted or replaced.
//
// Every path is reached beneath the folder's root without following links.
// Only the pull's task calls these, one path at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/sync/beneath.h"
#include "core/sync/entry.h"

namespace qlm {

class FolderState;

inline constexpr int64_t kMaxFileSize = 1099511627776;  // 1 TiB

// A path another computer may change here: a safe relative path that no
// scan would skip (no ".git" or other never-synced directory, no ignored
// name such as a temporary file).
bool acceptablePeerPath(std::string_view rel);

// The bytes of one file, exactly as many as announced. read() gives at
// least one byte, or an error (kErrEOF once everything was read).
class FileBody {
 public:
  virtual ~FileBody() = default;
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// A body already in memory.
class MemoryBody : public FileBody {
 public:
  explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  std::string_view bytes_;
};

Status applyDelete(FolderState& f, std::string_view rel, const Entry& peer);
Status applyDir(FolderState& f, std::string_view rel, const Entry& peer);
// Directories whose entries changed and still need an fsync. A pull
// collects them and syncs each once before it saves the index, instead of
// once per received file.
class DirSyncs {
 public:
  DirSyncs() = default;
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;
  ~DirSyncs() { syncAll(); }
  // Keeps a descriptor of the directory (dup'd) until syncAll.
  void add(int dirFd, const std::string& path);
  void syncAll();

 private:
  std::vector<std::pair<std::string, int>> dirs_;
};

// Whether a peer's file may be received at `rel` now: a path no scan
// skips, the folder's safety state allows writing, and nothing is in the
// way (a directory, a link or special file, a name that differs only in
// case). receive checks it again; a pull checks it before it asks the peer
// for the file, so that a file refused here never leaves its bytes unread
// on the stream.
Status checkReceivable(FolderState& f, std::string_view rel);

// A peer's file written to a temporary file next to its place, not yet
// synced or in place. Its temporary file is removed when it is destroyed
// unless placeReceived put it in place.
class ReceivedFile {
 public:
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;
  const std::string& rel() const { return rel_; }
  // Dates the temporary file as the peer's version, syncs it to disk and
  // closes it (once). Touches nothing but the file, so it may run on
  // another thread while the pull receives the next one; placeReceived runs
  // it itself if nobody did.
  void sync();

 private:
  ReceivedFile() = default;
  friend Result<std::unique_ptr<ReceivedFile>> receiveToTemp(FolderState&, std::string_view, FileBody&, const Entry&);
  friend Status placeReceived(FolderState&, ReceivedFile&, DirSyncs*);
  std::string rel_;
  Entry peer_;
  ParentDir parent_;
  std::string tmp_;  // the temporary file's name in parent_, "" once in place
  UniqueFd out_;
  bool synced_ = false;
  int syncErrno_ = 0;
  int closeErrno_ = 0;
};

// receive in two steps: the checks and the download into a temporary file,
// then the sync and, under the folder's lock, the checks again and the
// rename into place. Errors as for receive.
Result<std::unique_ptr<ReceivedFile>> receiveToTemp(FolderState& f, std::string_view rel, FileBody& body,
                                                    const Entry& peer);
Status placeReceived(FolderState& f, ReceivedFile& r, DirSyncs* syncs);

// `peer` carries the announced size and time with the peer's Origin and Base.
// The file is synced before it takes its place; its directory is synced at
// once, or later through `syncs` when one is given.
Status receive(FolderState& f, std::string_view rel, FileBody& body, const Entry& peer, DirSyncs* syncs = nullptr);

}  // namespace qlm
