#include "app/linux/format.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm::ui {

namespace {

constexpr int64_t kHourMs = 3600LL * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kMonthMs = 30 * kDayMs;

// Fixed English names: strftime's %b and %p follow the locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local calendar time of `ms`, rounded down to the second.
std::tm localTm(int64_t ms) {
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool sameDay(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// The local date one calendar day before `today`. Noon keeps a change to
// or from summer time from moving the result into another day.
std::tm dayBefore(const std::tm& today) {
  std::tm t{};
  t.tm_year = today.tm_year;
  t.tm_mon = today.tm_mon;
  t.tm_mday = today.tm_mday - 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  time_t secs = mktime(&t);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

std::string plural(int64_t n, const char* unit) { return thousands(n) + " " + unit + (n == 1 ? "" : "s") + " ago"; }

}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string thousands(int64_t n) {
  // The magnitude as unsigned, so that the smallest int64 has one too.
  uint64_t mag = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(mag);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fmtBytes(int64_t n) {
  if (n < 1000) return thousands(n) + " bytes";
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1000 && unit < 4) {
    v /= 1000;
    ++unit;
  }
  // One decimal, rounded to nearest from the exact binary value with ties
  // to even, as printf's "%.1f" does, but without the locale's decimal point.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0.0");
  if (hasSuffix(text, ".0")) text.resize(text.size() - 2);
  return text + " " + kUnits[unit];
}

std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = items[0];
  for (size_t i = 1; i < items.size(); ++i) {
    out += (i + 1 == items.size()) ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string ago(int64_t ms, int64_t now) {
  int64_t d = now - ms;
  if (d < kHourMs) return "within the last hour";
  if (d < kDayMs) return plural(d / kHourMs, "hour");
  if (d >= kMonthMs) {
    std::tm tm = localTm(ms);
    return strf("%d %s %d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
  }
  return plural(d / kHourMs / 24, "day");
}

std::string ago(int64_t ms) { return ago(ms, nowMs()); }

std::string aboutDuration(int64_t seconds) {
  if (seconds < 0) return "";
  if (seconds < 60) return "less than a minute";
  auto about = [](int64_t n, const char* unit) { return "about " + thousands(n) + " " + unit + (n == 1 ? "" : "s"); };
  const int64_t minutes = (seconds + 30) / 60;
  // Under 10 minutes to the minute, then to 5 minutes.
  if (minutes < 10) return about(minutes, "minute");
  if (minutes < 58) return about((minutes + 2) / 5 * 5, "minute");
  const int64_t hours = (seconds + 1800) / 3600;
  if (hours < 36) return about(hours, "hour");
  return about((seconds + 43200) / 86400, "day");
}

std::string when(int64_t ms, int64_t now) {
  std::tm tm = localTm(ms);
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string clock = strf("%d:%02d %s", hour, tm.tm_min, tm.tm_hour < 12 ? "am" : "pm");
  std::tm today = localTm(now);
  if (sameDay(tm, today)) return "today " + clock;
  if (sameDay(tm, dayBefore(today))) return "yesterday " + clock;
  return strf("%d %s, ", tm.tm_mday, kMonths[tm.tm_mon]) + clock;
}

std::string when(int64_t ms) { return when(ms, nowMs()); }

std::string tildePath(const std::string& path, const std::string& home) {
  if (home.empty()) return path;
  if (path == home) return "~";
  auto rel = relPath(home, path);
  if (!rel) return path;
  const std::string& r = rel.value();
  if (r == ".") return "~";  // the home directory written another way
  if (r == ".." || hasPrefix(r, "../")) return path;
  return "~/" + r;
}

std::string tildePath(const std::string& path) { return tildePath(path, homeDir()); }

std::string expandTilde(std::string_view text, const std::string& home) {
  std::string t = trimSpace(text);
  if (t != "~" && !hasPrefix(t, "~/")) return t;
  if (home.empty()) return t;
  return joinPath(home, t.substr(1));
}

std::string expandTilde(std::string_view text) { return expandTilde(text, homeDir()); }

Error errString(std::string text) { return Error(std::move(text)); }

}  // namespace qlm::ui
