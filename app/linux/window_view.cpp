#include "app/linux/window_view.h"

#include <charconv>
#include <climits>

namespace qlm::ui {

int sidebarIndex(std::string_view key) {
  for (size_t i = 0; i < kSidebar.size(); ++i) {
    if (key == kSidebar[i].key) return static_cast<int>(i);
  }
  return -1;
}

const char* topView(const Snapshot& s) { return s.SignedIn ? "main" : "welcome"; }

Badge recoveredBadge(const Snapshot& s) {
  if (s.Recovered <= 0) return {};
  return {true, std::to_string(s.Recovered)};
}

namespace {
// A decimal integer with an optional sign and nothing else around it.
// Negative sizes and numbers too large for GTK count as 0, like text that
// is no number at all: GTK takes neither.
int sizePart(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  if (v < 0 || v > INT_MAX) return 0;
  return static_cast<int>(v);
}
}  // namespace

WindowSize windowSize(const char* qlmSize) {
  WindowSize size;
  if (!qlmSize) return size;
  std::string_view t(qlmSize);
  size_t x = t.find('x');
  if (x == std::string_view::npos) return size;
  size.width = sizePart(t.substr(0, x));
  size.height = sizePart(t.substr(x + 1));
  return size;
}

std::string startPage(const char* qlmPage) {
  if (qlmPage && *qlmPage && sidebarIndex(qlmPage) >= 0) return qlmPage;
  return "folders";
}

}  // namespace qlm::ui
