// One SMTP session that hands over one message: EHLO, STARTTLS (required
// unless plain text is allowed), AUTH PLAIN when a user is set, MAIL FROM,
// RCPT TO, DATA (dot-stuffed, CRLF line ends), QUIT. smtps:// starts with TLS.
// The server's certificate is checked against the system's trusted
// authorities and the host name. Replies are bounded (kMaxSmtpReply bytes);
// a reply code other than the expected one is an error with the server's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base/result.h"

namespace qlm::svc {

inline constexpr size_t kMaxSmtpReply = 64 * 1024;

struct SmtpEnvelope {
  std::string url;  // smtp://host[:port][/ehlo-name] or smtps://...
  std::string user, password;
  bool plainOk = false;  // carry on without TLS when the server offers no STARTTLS
  std::string from, to;  // bare addresses
  std::chrono::milliseconds connectLimit{15000};
  std::chrono::milliseconds totalLimit{30000};
};

// Sends `message` (headers and body; "\n" or "\r\n" line ends). Errors begin with "smtp: ".
Status smtpSend(const SmtpEnvelope& env, const std::string& message);

// `message` with CRLF line ends, lines that begin with "." doubled, and the final "." line.
std::string smtpDataBlock(const std::string& message);

}  // namespace qlm::svc
