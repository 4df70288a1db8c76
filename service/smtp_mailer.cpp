// The SMTP sender: one SMTP session per message (smtp_client.h), TLS required
// unless the server is on loopback or plain text was allowed explicitly.
#include "core/base/text.h"
#include "service/mailer.h"
#include "service/smtp_client.h"

namespace qlm::svc {
namespace {

// The host part of an smtp:// or smtps:// URL.
std::string urlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string rest = url.substr(start);
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find_first_of(":/"));
}

bool loopbackHost(const std::string& h) { return h == "localhost" || h == "::1" || hasPrefix(h, "127."); }

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(SmtpSettings s, const WallClock& clock) : s_(std::move(s)), clock_(clock) {}

  Status send(const MailMessage& m) override {
    std::string data = composeMail(s_.from, m, clock_.nowMs());
    SmtpEnvelope env;
    env.url = s_.url;
    env.user = s_.user;
    env.password = s_.password;
    env.plainOk = s_.allowInsecure || loopbackHost(urlHost(s_.url));
    env.from = s_.from;
    env.to = m.to;
    return smtpSend(env, data);
  }

 private:
  const SmtpSettings s_;
  const WallClock& clock_;
};

}  // namespace

Result<std::unique_ptr<Mailer>> makeSmtpMailer(const SmtpSettings& s, const WallClock& clock) {
  if (!hasPrefix(s.url, "smtp://") && !hasPrefix(s.url, "smtps://")) {
    return Error("smtp: the server URL must begin with smtp:// or smtps://");
  }
  if (s.from.empty()) return Error("smtp: a sender address is needed");
  return std::unique_ptr<Mailer>(new SmtpMailer(s, clock));
}

}  // namespace qlm::svc
