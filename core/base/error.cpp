/*
 * Builds Error values and answers questions about them by walking the cause_ chain from the
 * outermost error inwards. Wrapping copies the cause into a shared immutable object and leaves the
 * new outer layer without kind or errno, so the tests have to look deeper for them. The sys
 * functions record the errno and also mark ENOENT as kErrNotExist, so a missing file can be
 * recognized by kind.
 */
#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace qlm {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind) : message_(kind.text), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message_;
  return wrapping(std::move(text), cause);
}

Error Error::wrapping(std::string message, const Error& cause) {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  std::string text(s ? s : "unknown error");
  // Lowers the first letter only when the second is not a capital: "Permission denied" becomes
  // "permission denied", while a text starting with an abbreviation such as "RPC" keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
  Error e;
  e.message_ = std::string(op) + " " + std::string(path) + ": " + errnoText(errnum);
  e.errno_ = errnum;
  if (errnum == ENOENT) e.kind_ = &kErrNotExist;
  return e;
}

Error Error::sys(std::string_view op, int errnum) {
  Error e;
  e.message_ = std::string(op) + ": " + errnoText(errnum);
  e.errno_ = errnum;
  if (errnum == ENOENT) e.kind_ = &kErrNotExist;
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::is(const ErrorKind& k) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == &k) return true;
  }
  return false;
}

bool Error::isErrno(int want) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->errno_ == want) return true;
  }
  return false;
}

Error Error::withKind(const ErrorKind& k) const {
  // The old error becomes the cause instead of being altered, so its earlier kind and errno are
  // still found through the chain.
  Error e = wrapping(message_, *this);
  e.kind_ = &k;
  return e;
}

}  // namespace qlm
