/*
 * Tests length and UTF-8 validity first, then scans the bytes for ASCII control characters.
 */
#include "core/proto/contract.h"

#include "core/base/text.h"

namespace qlm {

bool validDeviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeviceName || !validUtf8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace qlm
