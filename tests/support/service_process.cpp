/*
 * Spawns a program with its standard output on a pipe, reads until the first line is complete, and
 * takes the port from that line. The pipe is closed before returning, while the process keeps
 * running. A process that started but printed no usable line still has its pid in the result with
 * port 0, so the caller must stop it in that case too.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <regex>

extern char** environ;

namespace qlm::testing {

SpawnedService spawnService(const std::string& binary, const std::vector<std::string>& args) {
  SpawnedService s;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it a copy as
  // descriptor 1, without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must not change until the spawn has
  // returned.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end, a child that exited early would never show as end of
  // file on the read end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return s;
  }
  s.pid = pid;
  // Allow a slow, loaded machine.
  std::string out;
  pollfd p{fds[0], POLLIN, 0};
  while (out.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  s.firstLine = out.substr(0, out.find('\n'));
  static const std::regex portRe("^listening on https?://127\\.0\\.0\\.1:([0-9]+)$");
  std::smatch m;
  if (std::regex_match(s.firstLine, m, portRe)) s.port = static_cast<uint16_t>(std::stoi(m[1]));
  return s;
}

}  // namespace qlm::testing
