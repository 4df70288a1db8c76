// Collects the process log's lines while it lives, for tests that check
// what was logged and how often.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace qlm::testing {

struct LogCapture {
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that contain `part`.
  int count(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }

  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace qlm::testing
