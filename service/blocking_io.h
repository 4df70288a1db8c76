// Blocking network steps on Asio with one deadline: each step starts one
// asynchronous operation and runs the io_context until it completes or the
// deadline passes; at the deadline the caller's abort closes the socket, which
// completes the operation with an error, and the step reports a time-out.
// Used by the outbound clients (HTTPS GET, SMTP); one thread, no locks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

namespace qlm::svc {

using Deadline = std::chrono::steady_clock::time_point;

// Starts an operation through `start(handler)` and waits for it until
// `deadline`. Returns false on a time-out (after `abort` ran and the
// operation finished); otherwise `ec` holds the operation's result.
template <class Start>
bool runStep(boost::asio::io_context& ioc, Deadline deadline, const std::function<void()>& abort,
             boost::system::error_code& ec, Start start) {
  bool done = false;
  start([&done, &ec](boost::system::error_code e, auto&&...) {
    ec = e;
    done = true;
  });
  ioc.restart();
  ioc.run_until(deadline);
  if (done) return true;
  abort();
  ioc.restart();
  ioc.run();  // the aborted operation completes with an error
  return false;
}

}  // namespace qlm::svc
