// Error values. An Error carries the message text shown to users or peers,
// an optional wrapped cause, an optional identity (an ErrorKind) and, for
// errors from the operating system, the errno value. "Is, or wraps" tests
// walk the chain of causes and compare identities, never texts.
//
// Errors are plain values: cheap to copy (the cause is shared and immutable)
// and safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qlm {

// The identity of a kind of error. Define one per kind as an `inline const`
// object and compare by address.
struct ErrorKind {
  const char* text;  // the default message of an error of this kind
};

class [[nodiscard]] Error {
 public:
  // An error with only a message and no identity.
  explicit Error(std::string message);
  // An error of a kind, with the kind's own text.
  explicit Error(const ErrorKind& kind);
  // An error of a kind with its own message.
  Error(const ErrorKind& kind, std::string message);

  // "prefix: cause", keeping `cause` in the chain (Go's "%s: %w").
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with the full text `message` that wraps `cause`.
  static Error wrapping(std::string message, const Error& cause);
  // The error of a failed system call: "op path: reason", where reason is the
  // lower-case system text ("no such file or directory"). errno is kept.
  static Error sys(std::string_view op, std::string_view path, int errnum);
  // The error of a failed system call without a path: "op: reason".
  static Error sys(std::string_view op, int errnum);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  // The errno of the innermost system error in the chain, or 0.
  int sysErrno() const;
  // This error or one it wraps has kind `k`.
  bool is(const ErrorKind& k) const;
  // This error or one it wraps has errno `e`.
  bool isErrno(int e) const;
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

  // The same error, now also carrying kind `k` (for callers that classify).
  Error withKind(const ErrorKind& k) const;

 private:
  Error() = default;
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The lower-case system text of errno `e`, as Go prints it
// ("permission denied", "no such file or directory").
std::string errnoText(int e);

// Common kinds.
inline const ErrorKind kErrNotExist{"file does not exist"};
inline const ErrorKind kErrTimeout{"i/o timeout"};
inline const ErrorKind kErrEOF{"EOF"};
inline const ErrorKind kErrUnexpectedEOF{"unexpected EOF"};
inline const ErrorKind kErrClosed{"use of closed network connection"};

}  // namespace qlm
