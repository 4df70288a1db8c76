// quillmoor-service: the Quillmoor account and mesh service in one program.
//
//   quillmoor-service --listen 127.0.0.1:PORT --data DIR
//
// Prints "listening on http://HOST:PORT" (or https) on standard output once
// it accepts connections, so that scripts started with port 0 can find the
// port, and runs until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "service/server.h"
#include "service/settings.h"

using namespace qlm;
using namespace qlm::svc;

int main(int argc, char** argv) {
  auto parsed = parseServiceArgs(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "quillmoor-service: %s\n\n%s", parsed.error().message().c_str(), kServiceUsage);
    return 2;
  }
  if (parsed.value().help) {
    std::fputs(kServiceUsage, stdout);
    return 0;
  }
  if (parsed.value().version) {
    std::printf("quillmoor-service %s\n", QLM_VERSION);
    return 0;
  }
  for (const std::string& w : parsed.value().warnings) std::fprintf(stderr, "quillmoor-service: %s\n", w.c_str());
  ServiceSettings s = parsed.value().settings;
  if (Status st = finishSettings(s); !st) {
    std::fprintf(stderr, "quillmoor-service: %s\n", st.error().message().c_str());
    return 2;
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every session holds a socket: allow as many as the system lets this user have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }

  if (Status st = mkdirAll(s.dataDir, 0700); !st) {
    std::fprintf(stderr, "quillmoor-service: %s\n", st.error().message().c_str());
    return 1;
  }
  if (s.logFile != "-") {
    if (Status st = openLogFile(s.logFile); !st) {
      std::fprintf(stderr, "quillmoor-service: log: %s\n", st.error().message().c_str());
      return 1;
    }
    setLogMirror(true);
  }

  SystemClock clock;
  auto server = Server::start(s, clock);
  if (!server) {
    logf("quillmoor-service: %s", server.error().message().c_str());
    std::fprintf(stderr, "quillmoor-service: %s\n", server.error().message().c_str());
    closeLogFile();
    return 1;
  }
  std::string host = s.listenHost.find(':') != std::string::npos ? "[" + s.listenHost + "]" : s.listenHost;
  std::string where =
      strf("%s://%s:%u", server.value()->tls() ? "https" : "http", host.c_str(), server.value()->port());
  logf("quillmoor-service %s listening on %s (data %s, mail %s)", QLM_VERSION, where.c_str(), s.dataDir.c_str(),
       s.smtp.url.empty() ? "to the outbox" : "by SMTP");
  std::printf("listening on %s\n", where.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logf("quillmoor-service stopping (%s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  server.value()->stop();
  server.value().reset();
  logf("quillmoor-service stopped");
  closeLogFile();
  return 0;
}
