// The tone of a one-line status: how a page colours what it reports.
// Pure; view models choose a tone, the status widget draws it.
#pragma once

#include <array>

namespace qlm::ui {

enum class Tone { Good, Busy, Waiting, Off, Problem };

inline constexpr std::array<Tone, 5> kTones = {Tone::Good, Tone::Busy, Tone::Waiting, Tone::Off, Tone::Problem};

// "good", "busy", "waiting", "off" or "problem": also the style class.
constexpr const char* toneName(Tone t) {
  switch (t) {
    case Tone::Good:
      return "good";
    case Tone::Busy:
      return "busy";
    case Tone::Waiting:
      return "waiting";
    case Tone::Off:
      return "off";
    case Tone::Problem:
      return "problem";
  }
  return "off";
}

}  // namespace qlm::ui
