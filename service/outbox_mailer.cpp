// The outbox sender and the message composer shared by both senders.
#include <atomic>
#include <ctime>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/fs.h"
#include "core/base/text.h"
#include "service/mailer.h"

namespace qlm::svc {

std::string composeMail(const std::string& from, const MailMessage& m, int64_t nowMs) {
  time_t secs = static_cast<time_t>(nowMs / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string domain = "quillmoor.invalid";
  if (auto at = from.rfind('@'); at != std::string::npos) domain = from.substr(at + 1);
  std::string out;
  out += "From: Quillmoor <" + from + ">\r\n";
  out += "To: <" + m.to + ">\r\n";
  out += "Subject: " + m.subject + "\r\n";
  out += std::string("Date: ") + date + "\r\n";
  out += "Message-ID: <" + hexEncode(randomBytes(12)) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  // The SMTP client escapes lines that begin with "." on the wire; files keep them as they are.
  for (const std::string& line : splitString(m.body, '\n')) out += line + "\r\n";
  return out;
}

namespace {

class OutboxMailer final : public Mailer {
 public:
  OutboxMailer(std::string dir, std::string from, const WallClock& clock)
      : dir_(std::move(dir)), from_(std::move(from)), clock_(clock) {}

  Status send(const MailMessage& m) override {
    int64_t now = clock_.nowMs();
    // Time, then a sequence number so that names sort in the order written
    // even within one millisecond, then a random part.
    std::string name = strf("%lld-%08llu-%s.eml", static_cast<long long>(now), static_cast<unsigned long long>(++seq_),
                            hexEncode(randomBytes(6)).c_str());
    return writeFileAtomic(dir_ + "/" + name, composeMail(from_, m, now), 0600);
  }

 private:
  const std::string dir_;
  const std::string from_;
  const WallClock& clock_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace

Result<std::unique_ptr<Mailer>> makeOutboxMailer(const std::string& dir, const std::string& from,
                                                 const WallClock& clock) {
  QLM_TRY(mkdirAll(dir, 0700));
  return std::unique_ptr<Mailer>(new OutboxMailer(dir, from, clock));
}

}  // namespace qlm::svc
