/*
 * Writes time-stamped lines to a file, stderr and an optional sink. logLine, logf and debugf all
 * end in emit, which builds the line and then holds the mutex of the one shared LogState while it
 * rotates, writes and calls the sink, so lines from several threads do not mix. Opening, closing
 * and the setters change that state under the same lock.
 */
#include "core/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/base/mutex.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr off_t kRotateBytes = 4 * 1024 * 1024;

struct LogState {
  Mutex mu;
  int fd GUARDED_BY(mu) = -1;
  std::string path GUARDED_BY(mu);
  // Set from the real file by openAppend, then raised by each line, so emit needs no system call
  // to decide on rotation.
  off_t size GUARDED_BY(mu) = 0;
  bool mirror GUARDED_BY(mu) = false;
  std::function<void(const std::string&)> sink GUARDED_BY(mu);
};

LogState& state() {
  static LogState* s = new LogState;  // lives until exit; threads may log late
  return *s;
}

void rotateIfLarge(const std::string& path) {
  struct stat st;
  // The rename replaces an earlier ".old" file, so one old log is kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateBytes) {
    ::rename(path.c_str(), (path + ".old").c_str());
  }
}

int openAppend(const std::string& path, off_t* size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    struct stat st;
    *size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      // An interrupted write is retried; on other errors the rest of the line is dropped silently.
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void emit(const std::string& text) {
  std::string line = logTimestamp() + " " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  LogState& s = state();
  MutexLock lock(s.mu);
  if (s.fd >= 0) {
    // Tested before writing, so the line that crosses the limit stays in the old file and the next
    // one triggers the rotation.
    if (s.size > kRotateBytes) {
      ::close(s.fd);
      rotateIfLarge(s.path);
      s.fd = openAppend(s.path, &s.size);
    }
    if (s.fd >= 0) {
      writeAll(s.fd, line);
      s.size += static_cast<off_t>(line.size());
    }
    // When reopening failed, fd is negative, so this line and later ones go to stderr.
    if (s.mirror || s.fd < 0) writeAll(2, line);
  } else {
    writeAll(2, line);
  }
  // Runs with the mutex held, so a sink must not log or change log settings itself.
  if (s.sink) s.sink(line);
}

}  // namespace

std::string logTimestamp() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return buf;
}

Status openLogFile(const std::string& path) {
  rotateIfLarge(path);
  off_t size = 0;
  int fd = openAppend(path, &size);
  // Returning before the state is touched leaves the current descriptor in use when the new file
  // cannot be opened.
  if (fd < 0) return Error::sys("open", path, errno);
  LogState& s = state();
  MutexLock lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = path;
  s.size = size;
  return {};
}

void closeLogFile() {
  LogState& s = state();
  MutexLock lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void setLogMirror(bool on) {
  LogState& s = state();
  MutexLock lock(s.mu);
  s.mirror = on;
}

void setLogSink(std::function<void(const std::string&)> sink) {
  LogState& s = state();
  MutexLock lock(s.mu);
  s.sink = std::move(sink);
}

bool debugEnabled() {
  // The environment is read on the first call only; later changes have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QLM_DEBUG");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void logLine(const std::string& text) { emit(text); }

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrf(fmt, ap);
  va_end(ap);
  emit(text);
}

void debugf(const char* fmt, ...) {
  if (!debugEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrf(fmt, ap);
  va_end(ap);
  emit("debug: " + text);
}

}  // namespace qlm
