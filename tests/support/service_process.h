// Starts the quillmoor-service program for tests and benchmarks and reads
// its first line of output ("listening on http://127.0.0.1:PORT") to learn
// the port it chose. The caller owns the process: stop it with SIGTERM and
// wait for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qlm::testing {

struct SpawnedService {
  pid_t pid = -1;     // -1 when it could not be started
  uint16_t port = 0;  // 0 when the first line named no port
  std::string firstLine;
};

// Runs `binary` with `args` (standard output read for the first line,
// standard error inherited). Waits at most 60 s for that line.
SpawnedService spawnService(const std::string& binary, const std::vector<std::string>& args);

}  // namespace qlm::testing
