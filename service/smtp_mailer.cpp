// The SMTP sender: one libcurl easy handle per message, TLS required unless
// the server is on loopback or plain text was allowed explicitly.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "core/base/text.h"
#include "service/mailer.h"

namespace qlm::svc {
namespace {

struct Payload {
  const std::string* data;
  size_t pos = 0;
};

size_t readPayload(char* buf, size_t size, size_t n, void* user) {
  auto* p = static_cast<Payload*>(user);
  size_t want = size * n;
  size_t left = p->data->size() - p->pos;
  size_t k = left < want ? left : want;
  std::memcpy(buf, p->data->data() + p->pos, k);
  p->pos += k;
  return k;
}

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
    CURL* c = curl_easy_init();
    if (!c) return Error("smtp: cannot start a transfer");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Payload p{&data};
    std::string from = "<" + s_.from + ">";
    std::string to = "<" + m.to + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(c, CURLOPT_URL, s_.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readPayload);
    curl_easy_setopt(c, CURLOPT_READDATA, &p);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    bool plainOk = s_.allowInsecure || loopbackHost(urlHost(s_.url));
    curl_easy_setopt(c, CURLOPT_USE_SSL, plainOk ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    if (!s_.user.empty()) curl_easy_setopt(c, CURLOPT_USERNAME, s_.user.c_str());
    if (!s_.password.empty()) curl_easy_setopt(c, CURLOPT_PASSWORD, s_.password.c_str());
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
      return Error(strf("smtp: %s", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    return {};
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
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::unique_ptr<Mailer>(new SmtpMailer(s, clock));
}

}  // namespace qlm::svc
