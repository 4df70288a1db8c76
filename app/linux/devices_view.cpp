/*
 * Computes the text, icons and tones of the computer list from a snapshot, with no widgets and no
 * state of its own. devicesView takes the list from sortedDevices, builds one row per entry, and
 * lets setStatus choose the status unless a removal is running. The time and the set of running
 * removals are passed in, so a caller must call again for "last seen" or the busy state to move
 * on.
 */
#include "app/linux/devices_view.h"

#include <algorithm>

#include "app/linux/format.h"
#include "core/base/text.h"

namespace qlm::ui {

// Splits at the first dash: "linux-laptop" gives "Linux laptop", plain "windows" gives "Windows".
// For "darwin" only the form "laptop" matters, so "darwin-desktop" is "Mac". Matching is
// case-sensitive.
std::string deviceKind(const std::string& platform) {
  size_t dash = platform.find('-');
  std::string system = platform.substr(0, dash);
  std::string form = dash == std::string::npos ? "" : platform.substr(dash + 1);
  auto with = [&form](const char* name) { return form.empty() ? std::string(name) : std::string(name) + " " + form; };
  if (system == "linux") return with("Linux");
  if (system == "windows") return with("Windows");
  if (system == "darwin") return form == "laptop" ? "MacBook" : "Mac";
  return "";
}

// Looks only at the ending, so a system deviceKind does not know still gets a fitting icon. The
// results are string literals, so a row can keep the pointer.
const char* deviceIcon(const std::string& platform) {
  if (hasSuffix(platform, "laptop")) return "computer-laptop-symbolic";
  if (hasSuffix(platform, "server")) return "network-server-symbolic";
  return "computer-symbolic";
}

std::vector<PeerStatus> sortedDevices(const Snapshot& s) {
  std::vector<PeerStatus> out = s.Devices;
  bool hasThis =
      std::any_of(out.begin(), out.end(), [](const PeerStatus& d) { return d.Reach == DeviceState::thisComputer; });
  // Needs a known device ID, because rows are keyed by it. Platform is left at its default in the
  // added entry.
  if (!hasThis && !s.DeviceID.empty()) {
    PeerStatus self;
    self.ID = s.DeviceID;
    self.Name = s.DeviceName;
    self.Reach = DeviceState::thisComputer;
    self.Text = "This computer";
    out.push_back(self);
  }
  // With this computer called "zed" and others "beta" and "Alpha", the order is zed, Alpha, beta.
  // Names are lowered only for comparing, and the stable sort keeps equal ones from swapping
  // between redraws.
  std::stable_sort(out.begin(), out.end(), [](const PeerStatus& a, const PeerStatus& b) {
    bool aThis = a.Reach == DeviceState::thisComputer, bThis = b.Reach == DeviceState::thisComputer;
    if (aThis != bThis) return aThis;
    return asciiLower(a.Name) < asciiLower(b.Name);
  });
  return out;
}

namespace {

// This computer's status follows its connection to the service and ignores d.Text. A Reach outside
// the listed cases leaves the row's defaults, Tone::Off and no text.
void setStatus(DeviceRowView& r, const PeerStatus& d, const Snapshot& s, int64_t nowMs) {
  switch (d.Reach) {
    case DeviceState::thisComputer:
      r.tone = s.ServiceState.Connected ? Tone::Good : Tone::Waiting;
      r.status = s.ServiceState.Connected ? "Online" : "Not connected to the service";
      return;
    case DeviceState::lan:
    case DeviceState::direct:
    case DeviceState::relay:
      r.tone = Tone::Good;
      r.status = d.Text;
      return;
    case DeviceState::connecting:
      r.tone = Tone::Busy;
      r.status = d.Text;
      return;
    case DeviceState::waiting:
      r.tone = Tone::Waiting;
      r.status = d.Text;
      return;
    case DeviceState::offline:
      r.tone = Tone::Off;
      // A LastSeen of 0 or less counts as unknown, and the snapshot's own text is shown instead of
      // an age.
      r.status = d.LastSeen > 0 ? "Offline · last seen " + ago(d.LastSeen, nowMs) : d.Text;
      return;
  }
}

}  // namespace

DevicesView devicesView(const Snapshot& s, const std::set<std::string>& removing, bool canRemove, int64_t nowMs) {
  DevicesView v;
  // A missing account and one without a display name both get the general sentence.
  if (s.account && !s.account->Display.empty()) {
    v.description = "Computers signed in as " + s.account->Display + ". Files go from one to another directly.";
  } else {
    v.description = "Computers signed in to your account. Files go from one to another directly.";
  }
  for (const PeerStatus& d : sortedDevices(s)) {
    DeviceRowView r;
    r.id = d.ID;
    r.title = d.Name;
    r.icon = deviceIcon(d.Platform);
    bool self = d.Reach == DeviceState::thisComputer;
    std::string kind = deviceKind(d.Platform);
    if (self) {
      r.subtitle = kind.empty() ? "This computer" : kind + " · This computer";
    } else {
      r.subtitle = kind;
    }
    bool busy = removing.count(d.ID) > 0;
    // This computer never gets the menu. For others it stays visible but disabled during a
    // removal.
    r.showMore = !self && canRemove;
    r.moreSensitive = !busy;
    // A running removal takes precedence over the connection state, so an online computer still
    // reads "Removing…".
    if (busy) {
      r.tone = Tone::Busy;
      r.status = "Removing…";
    } else {
      setStatus(r, d, s, nowMs);
    }
    v.rows.push_back(std::move(r));
  }
  return v;
}

std::string removeHeading(const std::string& name) { return "Remove " + name + " from your account?"; }

}  // namespace qlm::ui
