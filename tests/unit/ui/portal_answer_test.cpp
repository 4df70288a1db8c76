// The background portal's request path and command, and how its answer
// reads.
#include <glib.h>
#include <gtest/gtest.h>

#include "app/linux/portal_background.h"

namespace qlm::ui {
namespace {

TEST(PortalAnswer, RequestPathAndCommand) {
  EXPECT_EQ(backgroundRequestPath(":1.42", "qlm7"), "/org/freedesktop/portal/desktop/request/1_42/qlm7");
  EXPECT_EQ(backgroundRequestPath(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
  auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(handleToken(at), "qlm1700000000123456789");
  // The installed program's name, not the test's.
  EXPECT_EQ(backgroundCommandLine(), (std::vector<std::string>{"quillmoor", "--background"}));
}

TEST(PortalAnswer, OnlyAClearGrantIsSuccess) {
  struct {
    const char* params;  // GVariant text; null for none
    bool asked;
    bool ok;
  } cases[] = {
      {"(uint32 0, @a{sv} {})", true, true},
      {"(uint32 0, {'autostart': <true>})", true, true},
      {"(uint32 0, {'autostart': <false>, 'background': <true>})", false, true},
      {"(uint32 0, {'background': <true>})", false, true},
      // Refused, cancelled, or failed at the portal.
      {"(uint32 1, @a{sv} {})", true, false},
      {"(uint32 2, {'autostart': <true>})", true, false},
      // Granted, but not the login state asked for.
      {"(uint32 0, {'autostart': <false>})", true, false},
      {"(uint32 0, {'autostart': <true>})", false, false},
      // Short or malformed answers.
      {nullptr, true, false},
      {"(uint32 0,)", true, false},
      {"@() ()", true, false},
      {"('granted', @a{sv} {})", true, false},
      {"(0, @a{sv} {})", true, false},
      {"(uint32 0, {'autostart': <'yes'>})", true, false},
      {"(uint32 0, @a{sv} {}, 'more')", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(none)");
    GVariant* v = c.params ? g_variant_ref_sink(g_variant_new_parsed(c.params)) : nullptr;
    Status st = decodeBackgroundAnswer(v, c.asked);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "Starting at login was not allowed.");
    }
    if (v) g_variant_unref(v);
  }
}

}  // namespace
}  // namespace qlm::ui
