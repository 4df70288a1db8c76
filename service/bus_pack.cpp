#include "service/bus_pack.h"

#include <unordered_map>

namespace qlm::svc {
namespace {

// Bytes an item takes in a pack: its length, a newline and the message.
size_t itemSize(const std::string& m) { return std::to_string(m.size()).size() + 1 + m.size(); }

void appendItem(std::string& pack, const std::string& m) {
  pack += std::to_string(m.size());
  pack += '\n';
  pack += m;
}

}  // namespace

std::vector<BusNote> packNotes(std::vector<BusNote> notes, size_t limit) {
  std::vector<BusNote> out;
  out.reserve(notes.size());
  // channel -> index in `out` of its open notification, which may grow
  std::unordered_map<std::string, size_t> open;
  // Which entries of `out` are packs already (the rest hold one message).
  std::vector<bool> packed;
  packed.reserve(notes.size());
  for (BusNote& n : notes) {
    auto it = open.find(n.channel);
    if (it != open.end()) {
      BusNote& o = out[it->second];
      size_t grown = packed[it->second] ? o.payload.size() + itemSize(n.payload)
                                        : 1 + itemSize(o.payload) + itemSize(n.payload);
      if (grown <= limit) {
        if (!packed[it->second]) {
          std::string pack;
          pack.reserve(limit);
          pack += '+';
          appendItem(pack, o.payload);
          o.payload = std::move(pack);
          packed[it->second] = true;
        }
        appendItem(o.payload, n.payload);
        continue;
      }
      // Full: later messages of this channel go after this one.
      open.erase(it);
    }
    if (n.payload.size() < limit) open[n.channel] = out.size();
    out.push_back(std::move(n));
    packed.push_back(false);
  }
  return out;
}

std::vector<std::string> unpackNote(std::string_view payload) {
  if (payload.empty() || payload[0] != '+') return {std::string(payload)};
  std::vector<std::string> items;
  size_t at = 1;
  while (at < payload.size()) {
    size_t nl = payload.find('\n', at);
    if (nl == std::string_view::npos || nl == at || nl - at > 9) break;
    size_t len = 0;
    bool digits = true;
    for (size_t i = at; i < nl; ++i) {
      char c = payload[i];
      digits = digits && c >= '0' && c <= '9';
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (!digits || len > payload.size() - nl - 1) break;
    items.emplace_back(payload.substr(nl + 1, len));
    at = nl + 1 + len;
  }
  return items;
}

}  // namespace qlm::svc
