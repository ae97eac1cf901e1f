#pragma once
// Party member summary (02 97): a party room, or a list of party or roster
// rows found by their shape (server id, name length, name, job code). Each
// row's class, level, gear score, combat power and server tag go to the
// store by name; the list's names feed the local-name evidence.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// `payload` follows the opcode; shorter than 12 bytes, it is ignored.
void decode_party_member_summary(StreamProcessor& processor, ByteView payload);

}  // namespace protocol
