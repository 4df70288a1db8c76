/*
 * Drives one punching session by inputs alone: each public call notes what happened in the fields
 * and then goes through step, which lets advance move the stages on, hands over the actions queued
 * by emit and works out the next wake-up. start and gathered take effect once each, in that order;
 * an input that does not fit the current stage is stored for later or acts as a plain tick.
 * Nothing here takes a lock, so the owner has to make its calls one at a time.
 */
#include "core/wan/punch_session.h"

#include <algorithm>

#include "core/base/text.h"

namespace qlm {

using namespace punch;

// sidText reads cfg_ because the parameter has been moved from by then, which relies on cfg_ being
// declared before sidStr_.
PunchSession::PunchSession(PunchConfig cfg) : cfg_(std::move(cfg)), sidStr_(sidText(cfg_.sid)) {}

SigMsg PunchSession::signal(std::string_view t) const {
  SigMsg m;
  m.t = std::string(t);
  m.sid = sidStr_;
  return m;
}

// A responder's remote side is filled from the offer here, so gathered can go straight to priming;
// an initiator gets it from the answer, in advance.
PunchStep PunchSession::start(Clock::time_point now, const SigMsg* offer) {
  if (stage_ != Stage::created) return step(now);
  if (offer) {
    remote_ = offer->c;
    rnat_ = offer->nat;
  }
  stage_ = Stage::gathering;
  emit(Gather{});
  return step(now);
}

PunchStep PunchSession::gathered(Clock::time_point now, std::vector<Cand> cands, NatInfo nat) {
  if (stage_ != Stage::gathering) return step(now);
  mine_ = std::move(nat);
  mineCands_ = std::move(cands);
  SigMsg m = signal(cfg_.initiator ? kSigOffer : kSigAnswer);
  if (cfg_.initiator) m.key = base64UrlEncode(cfg_.key);
  m.c = mineCands_;
  m.nat = mine_;
  emit(SendSignal{std::move(m)});
  if (cfg_.initiator) {
    stage_ = Stage::awaitAnswer;
    stageEnd_ = now + kAnswerWait;
  } else {
    enterPriming(now);
  }
  return step(now);
}

PunchStep PunchSession::signalSent(Clock::time_point now, std::string_view type, const Status& st) {
  // Only a lost offer or answer ends the session; "go" and "bday" are
  // hints whose loss the waits on the other side absorb.
  if (!st && !finished() && (type == kSigOffer || type == kSigAnswer)) return finish(now, st.error());
  return step(now);
}

// Signals are only stored here, and advance uses them when their stage comes. A "go" that arrives
// during priming is therefore not lost: it ends the responder's wait as soon as that stage begins.
PunchStep PunchSession::onSignal(Clock::time_point now, const SigMsg& m) {
  if (finished()) return step(now);
  if (m.t == kSigAnswer) {
    if (!answer_) answer_ = m;
  } else if (m.t == kSigGo) {
    go_ = true;
  } else if (m.t == kSigBday) {
    bday_ = true;
  }
  return step(now);
}

PunchStep PunchSession::onProbe(Clock::time_point now, const Probe& p, const Endpoint& from, SocketRef via) {
  // Only requests and replies mean anything; the MAC proved the sender.
  if (finished() || (p.kind != kProbeRequest && p.kind != kProbeReply)) return step(now);
  if (via != kMainSocket) {
    // Only the hard side has birthday sockets, and once one is claimed the
    // others are being closed and the claimed one belongs to its listener.
    if (role_ != BdayRole::hard || claimed_) return step(now);
  }
  if (p.kind == kProbeRequest) {
    emit(SendDatagram{from, probe(kProbeReply), via, via == kMainSocket ? 0 : kNormalHops});
  }
  if (via != kMainSocket) {
    claimed_ = via;
    emit(Claim{via, from});
    return step(now);
  }
  // While a dial runs, further probes start no other. After a failed one dialEnded clears
  // dialing_, so the next valid probe tries again, perhaps towards another address.
  if (dialingSide() && !dialing_ && !linked_) {
    dialing_ = true;
    dialTo_ = from;
    emit(DialQuic{from});
  }
  return step(now);
}

PunchStep PunchSession::dialEnded(Clock::time_point now, const Status& st) {
  if (!dialing_) return step(now);
  dialing_ = false;
  if (st) {
    linked_ = true;  // the dial registered a direct link
  } else if (!finished()) {
    emit(Log{
        strf("punch %s: QUIC to %s: %s", cfg_.peerName.c_str(), dialTo_.text().c_str(), st.error().message().c_str())});
  }
  return step(now);
}

PunchStep PunchSession::birthdayOpened(Clock::time_point now, const Status& st) {
  if (finished() || role_ != BdayRole::hard || birthdayOpen_ || stage_ != Stage::birthday) return step(now);
  if (!st) return finish(now, st.error());
  birthdayOpen_ = true;
  rounds_ = 0;
  // Due at once, so the advance below sends round one; that moves nextRound_ on, and the closing
  // step does not send it twice.
  nextRound_ = now;
  stageEnd_ = now + kBirthdaySpan;
  advance(now);  // the first round leaves before the peer hears "bday"
  // That advance may have ended the session, through a link or the deadline, and then no "bday"
  // must go out.
  if (!finished()) emit(SendSignal{signal(kSigBday)});
  return step(now);
}

PunchStep PunchSession::linked(Clock::time_point now) {
  linked_ = true;
  return step(now);
}

PunchStep PunchSession::tick(Clock::time_point now) { return step(now); }

PunchStep PunchSession::cancel(Clock::time_point now, Error why) { return finish(now, std::move(why)); }

void PunchSession::end(Status st) {
  if (stage_ == Stage::finished) return;
  stage_ = Stage::finished;
  result_ = std::move(st);
}

PunchStep PunchSession::finish(Clock::time_point now, Status st) {
  end(std::move(st));
  return step(now);
}

void PunchSession::sendToTargets(int hops) {
  const Bytes req = probe(kProbeRequest);
  for (const Endpoint& t : targets_) emit(SendDatagram{t, req, kMainSocket, hops});
}

void PunchSession::enterPriming(Clock::time_point now) {
  stage_ = Stage::priming;
  targets_ = udpTargets(remote_, cfg_.synth64);
  sendToTargets(kBirthdayHops);
  primeSent_ = 1;
  primeAt_ = now + kPrimeGap;
}

// TCP is dialled once per candidate, UDP probes repeat. With ticks exactly on time, batches leave
// at 0, 200, up to 8800 ms, 45 in all, because at 9000 ms the end of the stage is checked first.
void PunchSession::enterPunching(Clock::time_point now) {
  stage_ = Stage::punching;
  stageEnd_ = now + kPunchSpan;
  pingEnd_ = stageEnd_;
  nextPing_ = now;
  for (std::string& a : tcpTargets(remote_)) emit(DialTcp{std::move(a)});
}

void PunchSession::decideBirthday(Clock::time_point now) {
  const BdayRole role = birthdayRole(mine_, rnat_);
  // mayRunBirthday comes last so that it is not asked when there is no role or the method is off.
  // Past this line rnat_ is dereferenced unchecked, so birthdayRole has to give none when the peer
  // sent no description.
  if (role == BdayRole::none || cfg_.noBirthday || (cfg_.mayRunBirthday && !cfg_.mayRunBirthday())) {
    end(Error(kErrNoDirectPath));
    return;
  }
  role_ = role;
  emit(Log{strf("punch %s: trying the birthday method as the %s side", cfg_.peerName.c_str(),
                std::string(text(role)).c_str())});
  if (role == BdayRole::hard) {
    bdayTarget_ = birthdayTarget(*rnat_);
    if (!bdayTarget_) {
      end(Error(kErrNoDirectPath));
      return;
    }
    stage_ = Stage::birthday;
    stageEnd_ = Clock::time_point::max();  // the 28 s start once the sockets are open
    emit(OpenBirthday{});
    return;
  }
  auto ip = parseIP(rnat_->public4);
  if (!ip || !ip->v4) {
    end(Error(kErrNoDirectPath));
    return;
  }
  // Port 0 is a placeholder: each probe takes the address from here and its port from ports_.
  bdayTarget_ = Endpoint{*ip, 0};
  stage_ = Stage::awaitBday;
  stageEnd_ = now + kBdaySignalWait;
}

void PunchSession::enterBirthday(Clock::time_point now) {
  stage_ = Stage::birthday;
  ports_.emplace(cfg_.random);
  sprayed_ = 0;
  nextSpray_ = now;
  stageEnd_ = now + kBirthdaySpan;
}

// Repeats until a pass leaves the stage as it was, so a stage whose timer was set to now acts
// within the same call. Next times count from now, so a late tick sends one batch instead of
// catching up.
void PunchSession::advance(Clock::time_point now) {
  for (;;) {
    if (finished()) return;
    // Tested before the deadline, so a link reported at the last moment still counts as success.
    if (linked_) {
      end(okStatus());
      return;
    }
    if (now >= cfg_.deadline) {
      end(Error(kErrTimeout));
      return;
    }
    const Stage before = stage_;
    switch (stage_) {
      case Stage::created:
      case Stage::gathering:
      case Stage::finished:
        break;
      case Stage::awaitAnswer:
        if (answer_) {
          remote_ = std::move(answer_->c);
          rnat_ = std::move(answer_->nat);
          answer_.reset();
          enterPriming(now);
        } else if (now >= stageEnd_) {
          end(Error(kErrNoAnswer));
        }
        break;
      case Stage::priming:
        if (now < primeAt_) break;
        // Batches leave at 0 and 15 ms and the stage ends at 30 ms: the second batch gets a gap of
        // its own before "go".
        if (primeSent_ == 1) {
          sendToTargets(kBirthdayHops);
          primeSent_ = 2;
          primeAt_ = now + kPrimeGap;
          break;
        }
        stage_ = Stage::awaitGo;
        if (cfg_.initiator) {
          emit(SendSignal{signal(kSigGo)});
          stageEnd_ = now + kGoPause;
        } else {
          stageEnd_ = now + kGoWait;
        }
        break;
      case Stage::awaitGo:
        if (!cfg_.initiator && go_) {
          go_ = false;
          enterPunching(now);
        } else if (now >= stageEnd_) {
          enterPunching(now);
        }
        break;
      case Stage::punching:
        if (now >= stageEnd_) {
          decideBirthday(now);
        } else if (now >= nextPing_) {
          sendToTargets(0);
          nextPing_ = now + kPingEvery;
        }
        break;
      case Stage::awaitBday:
        if (bday_) {
          bday_ = false;
          enterBirthday(now);
        } else if (now >= stageEnd_) {
          end(Error(kErrNoDirectPath));
        }
        break;
      case Stage::birthday:
        if (now >= stageEnd_) {
          end(Error(kErrNoDirectPath));
          break;
        }
        if (role_ == BdayRole::hard && birthdayOpen_ && rounds_ < kHardRounds && now >= nextRound_) {
          emit(BirthdayRound{*bdayTarget_, probe(kProbeRequest)});
          ++rounds_;
          nextRound_ = now + kHardRoundEvery;
        }
        if (role_ == BdayRole::easy && sprayed_ < kEasyProbes && now >= nextSpray_) {
          // At one probe every 10 ms, 2048 take about 20.5 s and fit into the 28 s. When the ports
          // run out, the count is set to its limit, which stops this branch and its wake-ups while
          // the stage goes on waiting.
          if (auto port = ports_->next()) {
            emit(SendDatagram{Endpoint{bdayTarget_->ip, *port}, probe(kProbeRequest), kMainSocket, 0});
            ++sprayed_;
          } else {
            sprayed_ = kEasyProbes;
          }
          nextSpray_ = now + kEasyProbeEvery;
        }
        break;
    }
    if (stage_ == before) return;
  }
}

PunchStep PunchSession::step(Clock::time_point now) {
  advance(now);
  PunchStep s;
  s.actions = std::move(out_);
  out_.clear();
  if (finished()) return s;
  // The deadline bounds every wait, including the stages with no timer of their own and the hard
  // side's opening of sockets, where stageEnd_ is the maximum time.
  Clock::time_point wake = cfg_.deadline;
  auto consider = [&](Clock::time_point t) { wake = std::min(wake, t); };
  switch (stage_) {
    case Stage::awaitAnswer:
    case Stage::awaitGo:
    case Stage::awaitBday:
      consider(stageEnd_);
      break;
    case Stage::priming:
      consider(primeAt_);
      break;
    case Stage::punching:
      consider(stageEnd_);
      if (nextPing_ < pingEnd_) consider(nextPing_);
      break;
    case Stage::birthday:
      consider(stageEnd_);
      if (role_ == BdayRole::hard && birthdayOpen_ && rounds_ < kHardRounds) consider(nextRound_);
      if (role_ == BdayRole::easy && sprayed_ < kEasyProbes) consider(nextSpray_);
      break;
    default:
      break;
  }
  s.wakeAt = wake;
  return s;
}

}  // namespace qlm
