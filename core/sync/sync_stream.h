// The conversation on a stream of kind "sync". The pulling computer asks
// for a folder's whole index and then for the contents of single files;
// the serving computer answers each request in turn. Exactly "size" raw
// bytes follow every "file" reply, so both ends stay in step without any
// framing of the body.
//
// Every wait is bounded: 20 s for the opening message, 60 s for the index
// exchange, 30 s for each file request and for each read or write of file
// data, 120 s between requests on the serving side, 2 s for the goodbye.
//
// A SyncSession belongs to one thread (the pull's task); serveSync runs on
// the stream dispatcher's thread for that stream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/stream.h"
#include "core/sync/apply.h"
#include "core/sync/folder_index.h"

namespace qlm {

class FolderState;

inline const ErrorKind kErrUnexpectedReply{"unexpected reply"};
// The peer does not serve the folder asked for, now: it does not sync it,
// or it is paused there.
inline const ErrorKind kErrNotServed{"unknown folder"};

struct FileHeader {
  int64_t size = 0;
  int64_t mtime = 0;  // ns since 1970
  std::string origin;
};

// The puller's end of a sync stream.
class SyncSession {
 public:
  // `peer` is the other computer's device ID; `s` must outlive the session.
  SyncSession(Stream& s, std::string peer) : s_(s), peer_(std::move(peer)) {}
  const std::string& peer() const { return peer_; }

  // Sends the opening message of a sync stream.
  Status open();
  // The peer's whole index of folder `folder` (tombstones included).
  Result<FolderIndex> getIndex(const std::string& folder);
  // Fetches file `path` and hands it to `receiver`, which reads from a body
  // that yields exactly the announced bytes. A receiver that fails with
  // bytes still unread ends the stream: the error then begins "transfer: ".
  using Receiver = std::function<Status(const FileHeader&, FileBody&)>;
  Status getFile(const std::string& folder, const std::string& path, const Receiver& receiver);
  // getFile in two halves, so that requests can go out ahead of the files
  // still being received: the peer answers requests in the order they were
  // sent, and receiveFile takes the answer to the oldest one not yet taken.
  // A receiver that fails with at most `skipUpTo` bytes unread has them
  // read and dropped instead, so the stream stays usable and the error is
  // the receiver's own.
  Status requestFile(const std::string& folder, const std::string& path);
  Status receiveFile(const Receiver& receiver, int64_t skipUpTo = 0);
  // Says goodbye and closes the stream.
  void close();

 private:
  Stream& s_;
  std::string peer_;
};

// Finds a folder synced here by its ID, or null.
using FolderLookup = std::function<std::shared_ptr<FolderState>(const std::string& id)>;

// Serves one sync stream (after its opening message) until the puller says
// goodbye, stops asking for 120 s, or the stream fails. The caller closes
// the stream.
void serveSync(Stream& s, const FolderLookup& find);

// Answers one "get" for `path` of `folder`. An error means the stream can
// no longer be used.
Status sendFile(Stream& s, FolderState& folder, const std::string& path);

}  // namespace qlm
