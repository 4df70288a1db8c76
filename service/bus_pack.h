// How the PostgreSQL mesh bus fits many messages into few notifications.
// Every notification costs the database a queue entry and each listener a
// protocol message and a wake-up, so the messages of one batch that go to
// the same channel share notifications: "+" followed by items
// "<decimal length>\n<message>", each notification below the inline limit.
// A lone message goes as itself, one too large for a notification on its
// own, and every message keeps its order among those of its channel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::svc {

struct BusNote {
  std::string channel;
  std::string payload;
};

// Folds `notes` (in sending order) into as few notifications as possible,
// each payload at most `limit` bytes unless it holds a single message that
// is larger (the caller moves such a one into a table).
std::vector<BusNote> packNotes(std::vector<BusNote> notes, size_t limit);

// The messages of one received payload, in order: a packed payload's
// items, or the payload itself. A malformed pack yields the items before
// the fault.
std::vector<std::string> unpackNote(std::string_view payload);

}  // namespace qlm::svc
