// The message framing every stream between two computers uses: a 4-byte
// big-endian length followed by one JSON object of at most 64 MiB, the Msg.
// The first message of every stream is {"t":"open","kind":...}; the sync
// conversation, the control stream and relaying are built on the same
// framing.
//
// readMsg and writeMsg read exactly one message and no byte more, so a
// stream can be handed on after its opening message. They are not
// synchronised: one thread reads a stream while at most one other writes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/link/peer_state.h"

namespace qlm {

// The largest message a writer sends, and a reader accepts where it takes
// the largest kind (an index reply).
inline constexpr uint32_t kMaxMsgSize = 64u << 20;

// What a reader accepts for one kind of message: its length and, for its
// JSON text, how deeply it nests and how many values it holds. A frame over
// `maxBytes` is refused before its body is read; a text over the other two
// before any of it is decoded. `withFiles` false leaves "files" undecoded
// (the index reply decodes it on its own).
struct MsgLimits {
  uint32_t maxBytes = 0;
  size_t maxDepth = 0;
  size_t maxValues = 0;
  bool withFiles = true;
};
// The opening message of a stream ({"t":"open","kind":...}).
inline constexpr MsgLimits kOpenMsgLimits{4u << 10, 8, 256, true};
// Every other message but the index reply: state announcements, ping and
// pong, the sync conversation's requests and file headers. The largest is
// a state at its acceptance limits: 500 folders of a 64-byte ID, a 200-byte
// label and a 1000-byte path, each byte escaped as \u00XX at worst (about
// 7.3 KB a folder, 3.7 MB in all), 200 reach IDs and a 64-byte name; about
// 2,700 values, 4 levels deep.
inline constexpr MsgLimits kCtlMsgLimits{4u << 20, 16, 32768, true};

inline const ErrorKind kErrMsgTooLarge{"message too large"};

struct Msg {
  std::string T;       // "t": the message type
  std::string F;       // "f": a folder ID
  std::string P;       // "p": a path inside the folder
  int64_t Size = 0;    // "size": bytes of the file that follows
  int64_t MTime = 0;   // "mtime": ns since 1970
  std::string Origin;  // "origin": origin device of the file that follows
  // "files": a whole folder index, an object of path to index entry; null
  // when absent. Kept as parsed JSON so the index owner decodes its entries.
  std::shared_ptr<const nlohmann::json> Files;
  std::string Err;                 // "err": the reason of an "err" reply
  std::string Kind;                // "kind": the stream kind of an "open" message
  std::string To;                  // "to": device to relay to
  std::string From;                // "from": device a relayed stream comes from
  std::optional<PeerState> Announced;  // "state": an announced state
};

// The JSON text of a message (keys in the order above, empty ones left out).
std::string encodeMsg(const Msg& m);
// Decodes the JSON text of one message within `lim` (its nesting and value
// count; the length is the reader's). Only the message's own keys are
// built into a tree: unknown keys and anything inside a value that must be
// a string or a number are skipped while parsing.
Result<Msg> decodeMsg(std::string_view text, const MsgLimits& lim = kCtlMsgLimits);

// Reads one message within `lim`. A length over lim.maxBytes is refused
// with "message too large" before anything more is read; stream errors are
// returned as they are (kErrEOF when the stream ends before a message
// starts).
Result<Msg> readMsg(Stream& s, const MsgLimits& lim = kCtlMsgLimits);
// Writes one message in a single write. A message whose JSON text is over
// 64 MiB is refused with "message too large" and nothing is written.
Status writeMsg(Stream& s, const Msg& m);

// The raw frame: one message's JSON text of at most `maxBytes`. For the
// few messages (a whole index) that are encoded or decoded without going
// through Msg. The body is read as it arrives, in chunks of at most 64 KiB:
// memory grows with the bytes received, not with the announced length.
Result<std::string> readFrame(Stream& s, uint32_t maxBytes = kMaxMsgSize);
// readFrame into `body` (cleared first); on an error `body` holds what
// arrived.
Status readFrameInto(Stream& s, std::string& body, uint32_t maxBytes);
Status writeFrame(Stream& s, std::string_view text);
// The bytes writeFrame writes: the length, then the text.
Result<std::string> encodeFrame(std::string_view text);

// The opening message of a stream of kind `kind`.
Msg openMsg(std::string kind);

}  // namespace qlm
