#pragma once
// The artifact-siege gate message (07 E3): the factions' next siege starts
// and the artifacts' states.

#include <optional>

#include "protocol/wire.h"
#include "store/artifact_siege.h"

namespace protocol {

// Strict: any field out of its rule, or no entry for faction 1001, gives none.
std::optional<store::ArtifactSiegeGate> read_artifact_siege_gate(ByteView payload);

}  // namespace protocol
