// The App's browser sign-in: at most one flow at a time, a newer one
// cancelling the one still waiting; each flow has a waiting thread that,
// with an ID token, completes the sign-in through the account session.
#include "core/account/account_session.h"
#include "core/account/sign_in_flow.h"
#include "core/app/app.h"
#include "core/base/text.h"

namespace qlm {

namespace {
// Caps signResults_: once eight newer results have been stored, waitSignIn can no longer find an
// older flow's result and runs to its deadline.
constexpr size_t kRememberedResults = 8;
}

Result<std::string> App::beginSignIn(const std::string& id) {
  const Provider* p = nullptr;
  for (const Provider& cand : providers_) {
    if (cand.ID == id) p = &cand;
  }
  if (!p) return Error(strf("sign-in with %s is not set up in this build", id.c_str()));
  auto made = account_->startSignIn(*p);
  if (!made) return made.error();
  std::shared_ptr<SignInFlow> flow = std::move(made.value());
  std::shared_ptr<SignInFlow> old;
  {
    MutexLock lock(mu_);
    old = std::move(flow_);
    flow_ = flow;
    signing_ = p->Name;
    signErr_.clear();
  }
  // Finished outside the lock; its own thread drops it.
  if (old) old->finish("", Error(kSignInCancelled));
  old.reset();
  const std::string providerID = p->ID;
  if (!signIns_.spawn([this, flow, providerID] {
        FlowResult r = flow->wait(CallContext::within(kSignInLimit));
        Status st = r.err ? Status(*r.err) : Status();
        // The exchange at the account service gets a fresh kSignInLimit, not what the wait for the
        // browser left over.
        if (!r.err)
          st = account_->providerSignIn(CallContext::within(kSignInLimit), providerID, r.token, flow->code(), true);
        {
          MutexLock lock(mu_);
          // A newer beginSignIn may have put its own flow here, and then signing_ and signErr_
          // belong to that one and must stay as they are.
          if (flow_ == flow) {
            flow_.reset();
            signing_.clear();
            if (!st && st.error().message() != kSignInCancelled) signErr_ = st.error().message();
          }
          // Stored for a replaced flow too, so a waitSignIn on its URL ends with the flow's own
          // error rather than at the deadline.
          signResults_.emplace_back(flow->url(), st ? "" : st.error().message());
          if (signResults_.size() > kRememberedResults) signResults_.pop_front();
        }
        signDone_.notifyAll();
        notify();
      })) {
    // With no thread to clear flow_ and signing_, they are undone here, unless another call has
    // replaced the flow meanwhile.
    flow->finish("", Error("cannot start a thread for the sign-in"));
    MutexLock lock(mu_);
    if (flow_ == flow) {
      flow_.reset();
      signing_.clear();
    }
    return Error("cannot start a thread for the sign-in");
  }
  notify();
  return flow->url();
}

void App::cancelSignIn() {
  std::shared_ptr<SignInFlow> flow;
  {
    MutexLock lock(mu_);
    flow = flow_;
  }
  // Only ends the wait: flow_ stays set until the flow's thread has recorded the result and
  // cleared it.
  if (flow) flow->finish("", Error(kSignInCancelled));
}

Status App::waitSignIn(const std::string& url, Duration limit) {
  Clock::time_point deadline = deadlineIn(limit);
  MutexLock lock(mu_);
  for (;;) {
    // Results are looked up before the clock is checked, so a sign-in already finished is reported
    // even with a limit of zero.
    for (const auto& [u, err] : signResults_) {
      if (u == url) return err.empty() ? Status() : Status(Error(err));
    }
    if (Clock::now() >= deadline) return Error(kErrTimeout, "context deadline exceeded");
    signDone_.waitUntil(lock, deadline);
  }
}

}  // namespace qlm
