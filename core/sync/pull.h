// Pulling one folder from one peer: fetch the peer's whole index over a
// sync stream, compare it entry by entry with the local index, and apply
// what is wanted in three phases (case-only renames' old names first, then
// files and directories in path order, then deleted directories deepest
// first). Runs on the pull worker of that peer and folder; holds no engine
// lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/sync/entry.h"
#include "core/sync/folder_index.h"

namespace qlm {

class FolderState;
class TransferProgress;

// Whether `err` means the stream is gone: a time-out, a closed or broken
// connection, the end of the stream, or an error about a cut transfer.
bool isConnError(const Error& err);

struct PullContext {
  FolderState* folder = nullptr;
  std::string peerID;
  std::string peerName;  // for status and log lines
  // Opens a new stream to the peer (waiting at most 20 s).
  std::function<Result<std::unique_ptr<Stream>>()> openStream;
  // Sets the folder's pull status; "" clears it.
  std::function<void(const std::string&)> setStatus;
  // Wall clock in ns since 1970, for the clock check; empty: the system's.
  std::function<int64_t()> now;
  // Told the work list's files and bytes, each received byte and each file
  // done with; may be null.
  TransferProgress* progress = nullptr;
};

struct PullOutcome {
  Status result;    // the first error, or none
  int applied = 0;  // items applied without error
};

PullOutcome pull(const PullContext& ctx);

// One item of a pull's work list.
struct PullItem {
  std::string path;
  Entry peer;
};
// The order in which a pull applies its items (exposed for tests).
std::vector<PullItem> orderWork(std::vector<PullItem> items, const std::vector<std::string>& wantedLower);

}  // namespace qlm
