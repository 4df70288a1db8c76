// Texts and limits that the program and the account and mesh service both
// use and must agree on byte for byte: a text the service sends that the
// program recognises, and the rule for a computer's name that both apply
// before a rename. Constants and a pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qlm {

// The longest computer name, in bytes of UTF-8.
inline constexpr size_t kMaxDeviceName = 64;
// The refusal of a computer name that breaks validDeviceName.
inline constexpr const char* kBadDeviceName = "Use a name of 1 to 64 characters.";
// The service's refusal of a token whose device is no longer on the
// account; the program signs out when it reads this text.
inline constexpr const char* kSignedOut = "signed out";

// True for a computer name (already trimmed) of 1 to kMaxDeviceName bytes of
// valid UTF-8 without control characters.
bool validDeviceName(std::string_view name);

}  // namespace qlm
