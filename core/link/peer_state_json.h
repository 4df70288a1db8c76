// JSON form of PeerState, for the message and cache codecs. Include only
// from .cpp files (it pulls in the JSON library).
#pragma once

#include "core/base/json.h"
#include "core/link/peer_state.h"

namespace qlm {

OrderedJson peerStateToJson(const PeerState& st);
// Decodes a state object; unknown keys are ignored, null or missing keys
// leave the field empty, a value of the wrong type is an error.
Result<PeerState> peerStateFromJson(const Json& j);

}  // namespace qlm
