// What the Account page shows for a Snapshot, without GTK: who is signed
// in and how, and how this computer can be reached (service, router, port
// mapping, ports, computer ID). Pure.
#pragma once

#include <string>

#include "core/app/snapshot.h"

namespace qlm::ui {

struct AccountView {
  std::string who;       // the account's display text, or "Signed in"
  std::string provider;  // "Signed in with Google", …, or ""
  std::string service;   // "Connected", "Not connected (…)", "Not connected"
  std::string router;
  std::string portMap;
  std::string ports;  // see portsText
  std::string deviceId;
  std::string netTitle;  // "Offline", "Reachable directly", "Behind a strict router"
};

AccountView accountView(const Snapshot& s);

// The sentence for a router type (easy, hard, open, else not measured),
// with the NAT64 note.
std::string routerText(NatClass nat, bool nat64);
// The sentence for the port mapper's status.
std::string portMapText(const NetworkInfo& n);
// The open ports: "UDP 47782, TCP 47781"; a socket that is not open (port
// 0) is left out; "None" when neither is open.
std::string portsText(int udpPort, int tcpPort);

// The computer name the "Name" row shows: it takes a snapshot's name only
// when that name changed, so that a snapshot never undoes what the user is
// typing or a failed rename's restored text.
class SavedName {
 public:
  // Remembers `name`; true when it differs from the one remembered.
  bool take(const std::string& name) {
    if (name == saved_) return false;
    saved_ = name;
    return true;
  }
  const std::string& saved() const { return saved_; }

 private:
  std::string saved_;
};

}  // namespace qlm::ui
