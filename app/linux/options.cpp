/*
 * Reads the arguments once from left to right, starting from the environment's values, so the
 * command line wins over the environment and a repeated option over its earlier use. Arguments it
 * does not know go to passOn, and the data directory is settled last, when every source has had
 * its say. The version check shares no state with this: it compares plain numbers and returns
 * text, leaving printing and exiting to the caller.
 */
#include "app/linux/options.h"

#include "core/app/datadir.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm::ui {

// The toolkit versions the program is written for.
constexpr LibVersion kNeedGtk{4, 8, 0};
constexpr LibVersion kNeedAdw{1, 2, 0};

ParsedArgs parseArgs(const std::vector<std::string>& args, const ArgsEnv& env) {
  ParsedArgs out;
  out.opts.service = env.service;
  out.opts.dataDir = env.data;
  if (!args.empty()) out.passOn.push_back(args[0]);

  // "--name=value" or "--name value"; a bare "--name" at the end gives "".
  auto valueOf = [&](size_t& i, const std::string& name, std::string& value) -> bool {
    const std::string& a = args[i];
    if (a == name) {
      // i is the caller's loop index, moved past the value so that it is not read as an argument:
      // for "--data /x --background", i goes from 1 to 2 here and the loop goes on at 3.
      value = i + 1 < args.size() ? args[++i] : std::string();
      return true;
    }
    // The "=" is part of the match, so "--database=x" is not taken for "--data" and goes to
    // passOn.
    if (hasPrefix(a, name + "=")) {
      value = a.substr(name.size() + 1);
      return true;
    }
    return false;
  };

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--background") {
      out.opts.background = true;
    } else if (valueOf(i, "--service", value)) {
      out.opts.service = value;
    } else if (valueOf(i, "--data", value)) {
      out.opts.dataDir = value;
    } else if (valueOf(i, "--stun", value)) {
      std::vector<std::string> list;
      for (const std::string& s : splitString(value, ',')) {
        std::string t = trimSpace(s);
        if (!t.empty()) list.push_back(t);
      }
      // Set even when the list is empty: "--stun=" gives an empty list, which differs from no
      // value at all, and "a:1, ,b:2" gives two entries.
      out.opts.stun = std::move(list);
    } else if (a == "--no-port-map") {
      out.opts.noPortMap = true;
    } else if (a == "--no-beacons") {
      out.opts.noBeacons = true;
    } else if (a == "--no-birthday") {
      out.opts.noBirthday = true;
    } else if (a == "--version") {
      out.showVersion = true;
      // Returns before the data directory is settled, so showVersion must be tested before dataDir
      // is used.
      return out;
    } else {
      out.passOn.push_back(a);
    }
  }

  // An empty value counts as not given, also from "--data=".
  if (out.opts.dataDir.empty()) out.opts.dataDir = joinPath(env.userDataDir, "quillmoorplus");
  // Later path checks compare the folders against the data directory
  // lexically, so it must be absolute and clean.
  if (auto abs = absoluteDataDir(out.opts.dataDir); abs) out.opts.dataDir = abs.value();
  return out;
}

std::string versionText() { return strf("Quillmoor %s\n", kAppVersion); }

namespace {
bool atLeast(LibVersion v, LibVersion need) {
  // The first part that differs decides: 4.10.0 passes for 4.8.0 because 10 is above 8, whatever
  // the micro numbers.
  if (v.major != need.major) return v.major > need.major;
  if (v.minor != need.minor) return v.minor > need.minor;
  return v.micro >= need.micro;
}
}  // namespace

std::optional<std::string> libraryProblem(LibVersion gtk, LibVersion adw) {
  std::vector<std::string> found;
  // GTK's own check also refuses another major version.
  if (gtk.major != kNeedGtk.major || !atLeast(gtk, kNeedGtk)) {
    found.push_back(strf("GTK %u.%u.%u", gtk.major, gtk.minor, gtk.micro));
  }
  // The micro number plays no part and a later major version passes, unlike for GTK: 1.1.9 is
  // reported, 1.2.0 and 2.0.0 are not.
  if (adw.major == 0 || (adw.major == kNeedAdw.major && adw.minor < kNeedAdw.minor)) {
    found.push_back(strf("libadwaita %u.%u.%u", adw.major, adw.minor, adw.micro));
  }
  if (found.empty()) return std::nullopt;
  std::string has = found[0];
  if (found.size() > 1) has += " and " + found[1];
  return strf("Quillmoor needs GTK %u.%u and libadwaita %u.%u or newer; this system has %s.\n", kNeedGtk.major,
              kNeedGtk.minor, kNeedAdw.major, kNeedAdw.minor, has.c_str());
}

}  // namespace qlm::ui
