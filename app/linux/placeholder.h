// The page shown where a page of the window is not part of this version
// yet: a status page that says so, with the page's own icon and title. It
// shows no data.
#pragma once

#include <memory>
#include <string>

#include "app/linux/page.h"

namespace qlm::ui {

std::unique_ptr<Page> newPlaceholderPage(const std::string& icon, const std::string& title,
                                         const std::string& description);

}  // namespace qlm::ui
