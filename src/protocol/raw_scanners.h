#pragma once
// Scanners that recover key records from raw bytes wherever they appear
// (embedded in larger messages, misaligned after capture loss, inside
// bundles that cannot be walked).

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void scan_raw_summon_owner(StreamProcessor& processor, ByteView span);
void scan_raw_own_character(StreamProcessor& processor, ByteView span);
void scan_raw_local_player_id(StreamProcessor& processor, ByteView span);
void scan_raw_id_samples(StreamProcessor& processor, ByteView span);
void scan_raw_embedded_spawn(StreamProcessor& processor, ByteView span);
void scan_raw_gear_score(StreamProcessor& processor, ByteView span);

}  // namespace protocol
