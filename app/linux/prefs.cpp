#include "app/linux/prefs.h"

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/paths.h"

namespace qlm::ui {

UiPrefs loadPrefs(const std::string& dataDir) {
  UiPrefs p;
  p.path = joinPath(dataDir, "linux-ui.json");
  auto text = readFile(p.path);
  if (!text) return p;
  auto j = parseJson(text.value());
  if (!j || !j->is_object()) return p;
  // Each field on its own: a value of the wrong type keeps its default
  // and leaves the other field alone.
  (void)readBool(j.value(), "autostart", p.Autostart);
  (void)readBool(j.value(), "background_noticed", p.BackgroundNoticed);
  return p;
}

std::string UiPrefs::encode() const {
  OrderedJson j;
  j["autostart"] = Autostart;
  j["background_noticed"] = BackgroundNoticed;
  return dumpJson(j, 2);
}

void UiPrefs::save() const {
  if (path.empty()) return;
  (void)writeFileAtomic(path, encode(), 0600);
}

}  // namespace qlm::ui
