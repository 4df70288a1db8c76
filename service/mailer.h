// Outgoing e-mail of the service. Two senders: SMTP (smtp_client.h) when a
// mail server is configured, and otherwise an outbox folder that receives
// one message file per e-mail (mode 0600), the way a local mail spool works.
// Message texts, and the codes in them, never go to the log.
//
// send() blocks until the message is handed over (SMTP) or written (outbox);
// call it from a worker thread. Both senders are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "service/clock.h"

namespace qlm::svc {

struct MailMessage {
  std::string to;  // one address, already checked to hold no line breaks
  std::string subject;
  std::string body;  // plain text, lines separated by "\n"
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Status send(const MailMessage& m) = 0;
};

struct SmtpSettings {
  std::string url;       // "smtps://host:465" or "smtp://host:587"
  std::string user;      // "" for none
  std::string password;  // "" for none; never logged
  std::string from;      // envelope and header sender address
  // Plain-text SMTP is refused unless the server is on loopback or this is set.
  bool allowInsecure = false;
};

// The whole message as sent: headers with CRLF line ends, then the body.
std::string composeMail(const std::string& from, const MailMessage& m, int64_t nowMs);

// Writes each message as "<dir>/<ms>-<sequence>-<random>.eml". Creates `dir` (0700).
Result<std::unique_ptr<Mailer>> makeOutboxMailer(const std::string& dir, const std::string& from,
                                                 const WallClock& clock);
// Sends each message through the SMTP server of `s`.
Result<std::unique_ptr<Mailer>> makeSmtpMailer(const SmtpSettings& s, const WallClock& clock);

}  // namespace qlm::svc
