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

// The largest message a reader accepts and a writer sends.
inline constexpr uint32_t kMaxMsgSize = 64u << 20;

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
  std::string Err;     // "err": the reason of an "err" reply
  std::string Kind;    // "kind": the stream kind of an "open" message
  std::string To;      // "to": device to relay to
  std::string From;    // "from": device a relayed stream comes from
  std::optional<PeerState> State;  // "state": an announced state
};

// The JSON text of a message (keys in the order above, empty ones left out).
std::string encodeMsg(const Msg& m);
// Decodes the JSON text of one message.
Result<Msg> decodeMsg(std::string_view text);

// Reads one message. A length over 64 MiB is refused with "message too
// large" before anything more is read; stream errors are returned as they
// are (kErrEOF when the stream ends before a message starts).
Result<Msg> readMsg(Stream& s);
// Writes one message in a single write. A message whose JSON text is over
// 64 MiB is refused with "message too large" and nothing is written.
Status writeMsg(Stream& s, const Msg& m);

// The raw frame: one message's JSON text, with the same limit. For the
// few messages (a whole index) that are encoded or decoded without going
// through Msg.
Result<std::string> readFrame(Stream& s);
Status writeFrame(Stream& s, std::string_view text);

// The opening message of a stream of kind `kind`.
Msg openMsg(std::string kind);

}  // namespace qlm
