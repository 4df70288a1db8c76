#include "core/sync/sync_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base/codec.h"
#include "core/base/heap.h"
#include "core/base/json.h"
#include "core/base/json_raw.h"
#include "core/base/paths.h"
#include "core/link/msg.h"
#include "core/sync/beneath.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_codec.h"
#include "core/sync/names.h"

namespace qlm {
namespace {

constexpr auto kOpenWrite = std::chrono::seconds(20);
constexpr auto kIndexExchange = std::chrono::seconds(60);
constexpr auto kFileRequest = std::chrono::seconds(30);
constexpr auto kDataIdle = std::chrono::seconds(30);
constexpr auto kServerIdle = std::chrono::seconds(120);
constexpr auto kBye = std::chrono::seconds(2);
constexpr size_t kChunk = 256 << 10;
// Files up to this size are read whole and sent with their header.
constexpr int64_t kJoinedFile = 8 << 10;
// The index reply is the one large message (up to 64 MiB). Its index is
// decoded by the index codec; the rest of it is small.
constexpr MsgLimits kIndexReplyLimits{kMaxMsgSize, 64, SIZE_MAX, false};

// The bytes of one file body: exactly `left` bytes, each read with a fresh
// 30-second deadline so that only a stall, not a long transfer, fails.
class StreamBody : public FileBody {
 public:
  StreamBody(Stream& s, int64_t size) : s_(s), left_(size) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    if (left_ == 0) return Error(kErrEOF);
    if (static_cast<int64_t>(out.size()) > left_) out = out.first(static_cast<size_t>(left_));
    s_.setReadDeadline(Clock::now() + kDataIdle);
    auto n = s_.read(out);
    if (!n) {
      failed_ = true;
      return n.error().is(kErrEOF) ? Error(kErrUnexpectedEOF) : n.error();
    }
    left_ -= static_cast<int64_t>(n.value());
    return n;
  }
  int64_t left() const { return left_; }
  // Whether a read from the stream failed.
  bool failed() const { return failed_; }
  Status drain() {
    if (left_ == 0) return {};
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(left_, 64 << 10)));
    while (left_ > 0) {
      auto n = read(buf);
      if (!n) return n.error();
    }
    return {};
  }

 private:
  Stream& s_;
  int64_t left_;
  bool failed_ = false;
};

Msg errMsg(const char* text) {
  Msg m;
  m.T = "err";
  m.Err = text;
  return m;
}

// An index reply, written straight from the index without a JSON document.
Status writeIndexReply(Stream& s, const FolderIndex& files) {
  std::string text = R"({"t":"index")";
  if (!files.empty()) {
    text += R"(,"files":)";
    appendFilesJson(text, files);
  }
  text += '}';
  return writeFrame(s, text);
}

}  // namespace

Status SyncSession::open() {
  s_.setWriteDeadline(Clock::now() + kOpenWrite);
  Status st = writeMsg(s_, openMsg("sync"));
  s_.setWriteDeadline(kNoDeadline);
  return st;
}

Result<FolderIndex> SyncSession::getIndex(const std::string& folder) {
  s_.setDeadline(Clock::now() + kIndexExchange);
  Msg req;
  req.T = "index";
  req.F = folder;
  QLM_TRY(writeMsg(s_, req));
  auto frame = readFrame(s_);
  s_.setDeadline(kNoDeadline);
  if (!frame) return frame.error();
  const std::string& text = frame.value();
  // The usual shape is decoded straight into an index; anything else goes
  // through the general message reader.
  constexpr std::string_view kHead = R"({"t":"index","files":)";
  if (text.size() > kHead.size() && std::string_view(text).substr(0, kHead.size()) == kHead && text.back() == '}') {
    return decodeFilesJson(std::string_view(text).substr(kHead.size(), text.size() - kHead.size() - 1));
  }
  // Anything else: the message without its index, then the index from its
  // own text, so that no general tree of the index is ever built.
  auto m = decodeMsg(text, kIndexReplyLimits);
  if (!m) return m.error();
  if (m->T == "err") return m->Err == kErrNotServed.text ? Error(kErrNotServed) : Error(m->Err);
  if (m->T != "index") return Error(kErrUnexpectedReply);
  auto files = rawMember(text, "files");
  if (!files || *files == "null") return FolderIndex();
  return decodeFilesJson(*files);
}

Status SyncSession::getFile(const std::string& folder, const std::string& path, const Receiver& receiver) {
  QLM_TRY(requestFile(folder, path));
  return receiveFile(receiver);
}

Status SyncSession::requestFile(const std::string& folder, const std::string& path) {
  s_.setWriteDeadline(Clock::now() + kFileRequest);
  Msg req;
  req.T = "get";
  req.F = folder;
  req.P = path;
  Status st = writeMsg(s_, req);
  s_.setWriteDeadline(kNoDeadline);
  return st;
}

Status SyncSession::receiveFile(const Receiver& receiver, int64_t skipUpTo) {
  s_.setReadDeadline(Clock::now() + kFileRequest);
  auto reply = readMsg(s_);
  s_.setReadDeadline(kNoDeadline);
  if (!reply) return reply.error();
  if (reply->T == "err") return Error(reply->Err);
  if (reply->T != "file" || reply->Size < 0) return Error(kErrUnexpectedReply);
  FileHeader hdr{reply->Size, reply->MTime, reply->Origin};
  StreamBody body(s_, hdr.size);
  Status st = receiver(hdr, body);
  if (st) return body.drain();
  if (body.left() == 0) return st;  // the stream is still in step
  if (body.left() <= skipUpTo && !body.failed()) {
    QLM_TRY(body.drain());
    return st;
  }
  s_.close();
  if (st.error().message().rfind("transfer: ", 0) == 0) return st;
  return Error::wrap("transfer", st.error());
}

void SyncSession::close() {
  s_.setWriteDeadline(Clock::now() + kBye);
  Msg bye;
  bye.T = "bye";
  (void)writeMsg(s_, bye);
  s_.close();
}

Status sendFile(Stream& s, FolderState& folder, const std::string& path) {
  std::optional<Entry> entry;
  {
    MutexLock lock(folder.mutex());
    entry = folder.entryLocked(path);
  }
  if (!entry || entry->Deleted || entry->Dir) {
    (void)writeMsg(s, errMsg("no such file"));
    return {};
  }
  // Opened beneath the folder without following any link.
  UniqueFd file;
  struct stat st;
  if (auto parent = openParentBeneath(folder.path(), path, false); parent) {
    int fd = ::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) file = UniqueFd(fd);
  }
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)writeMsg(s, errMsg("cannot read file"));
    return {};
  }
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (st.st_size != entry->Size || !sameMTime(mtime, entry->MTime)) {
    // The index is behind the disk.
    folder.requestScan();
    (void)writeMsg(s, errMsg("file changed, try again"));
    return {};
  }
  // Registered with the folder while its bytes go out: pausing the folder
  // closes the stream, which ends the transfer at once.
  if (!folder.addStream(&s)) {
    (void)writeMsg(s, errMsg("unknown file"));
    return {};
  }
  struct Unregister {
    FolderState& f;
    Stream* s;
    ~Unregister() { f.removeStream(s); }
  } unregister{folder, &s};
  Msg hdr;
  hdr.T = "file";
  hdr.Size = st.st_size;
  hdr.MTime = entry->MTime;
  hdr.Origin = entry->Origin;
  auto head = encodeFrame(encodeMsg(hdr));
  if (!head) return head.error();
  // Exactly `want` bytes of the file, however the reads split them.
  auto readInto = [&](uint8_t* to, size_t want) -> Status {
    for (size_t got = 0; got < want;) {
      ssize_t n = ::read(file.get(), to + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::sys("read", joinPath(folder.path(), path), errno);
      if (n == 0) return Error("short read");
      got += static_cast<size_t>(n);
    }
    return {};
  };
  s.setWriteDeadline(Clock::now() + kFileRequest);
  if (st.st_size <= kJoinedFile) {
    // A small file goes out with its header in one write.
    std::string& out = head.value();
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(st.st_size));
    QLM_TRY(readInto(reinterpret_cast<uint8_t*>(out.data()) + at, static_cast<size_t>(st.st_size)));
    QLM_TRY(s.write(asBytes(out)));
  } else {
    QLM_TRY(s.write(asBytes(head.value())));
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(st.st_size, static_cast<int64_t>(kChunk))));
    for (int64_t left = st.st_size; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      QLM_TRY(readInto(buf.data(), want));
      s.setWriteDeadline(Clock::now() + kDataIdle);
      QLM_TRY(s.write(std::span<const uint8_t>(buf.data(), want)));
      left -= static_cast<int64_t>(want);
    }
  }
  s.setWriteDeadline(kNoDeadline);
  return {};
}

void serveSync(Stream& s, const FolderLookup& find) {
  for (;;) {
    s.setDeadline(Clock::now() + kServerIdle);
    auto m = readMsg(s);
    if (!m || m->T == "bye") return;
    if (m->T == "index") {
      std::shared_ptr<FolderState> f = find(m->F);
      if (!f) {
        (void)writeMsg(s, errMsg(kErrNotServed.text));
        continue;
      }
      const bool sent = writeIndexReply(s, f->snapshot()).ok();
      // The copy of the index and its text are freed now.
      releaseFreeMemory();
      if (!sent) return;
    } else if (m->T == "get") {
      std::shared_ptr<FolderState> f = find(m->F);
      if (!f || !safeRel(m->P)) {
        (void)writeMsg(s, errMsg("unknown file"));
        continue;
      }
      if (!sendFile(s, *f, m->P)) return;
    } else {
      (void)writeMsg(s, errMsg("unknown request"));
    }
  }
}

}  // namespace qlm
