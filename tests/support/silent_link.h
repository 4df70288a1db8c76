// A Link that never answers: no stream is ever accepted or opened, and it
// ends only when closed. Link-table tests use it as a link that is as good
// as dead.
#pragma once

#include <string>
#include <utility>

#include "core/base/sync.h"
#include "core/link/link.h"
#include "core/link/path.h"

namespace qlm::testing {

class SilentLink final : public Link {
 public:
  SilentLink(std::string peer, std::string id, Path p = pathFor(Path::Net::tcp, "192.168.1.9:1"))
      : peer_(std::move(peer)), id_(std::move(id)), path_(std::move(p)) {}
  Result<std::unique_ptr<Stream>> accept() override {
    done_.wait();
    return Error(kErrClosed);
  }
  void close() override { done_.fire(); }
  StopSignal& done() override { return done_; }
  const std::string& id() const override { return id_; }
  const std::string& initiator() const override { return peer_; }
  Result<std::unique_ptr<Stream>> open(Duration wait) override {
    done_.wait(wait);
    return Error(kErrTimeout);
  }
  const qlm::Path& path() const override { return path_; }
  const std::string& peer() const override { return peer_; }

 private:
  std::string peer_, id_;
  Path path_;
  StopSignal done_;
};

}  // namespace qlm::testing
