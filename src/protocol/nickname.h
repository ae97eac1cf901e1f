#pragma once
// How a player nickname read from a packet becomes the nickname that is
// stored and compared, the bracketed server tag in front of a name, and the
// name record that heads the other-character and own-character payloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
}

namespace protocol {

// Drops trailing U+0000, trims white space, drops a leading server tag when
// it names a known server, and rejects names with control, bidi-override,
// zero-width or replacement characters or without a visible character.
std::optional<std::string> normalize_nickname(std::string_view text);

// "[" 1..8 ASCII letters or digits "]" at the start of the trimmed text
// before its first U+0000: the characters between the brackets.
std::optional<std::string_view> server_tag_of(std::string_view text);

struct NameRecord {
    std::string_view name;  // view into the bytes handed in
    uint32_t entity_id = 0;
    int64_t length = 0;  // varint width + 6 + name length
};

// Entity varint (a fifth byte above 15 fails; positive as signed 32-bit),
// four uninterpreted bytes, a flag byte with bit 0 set, a one-byte name
// length n >= 1 and n bytes of valid UTF-8.
std::optional<NameRecord> read_name_record(ByteView bytes);

// Home ids 1001..1018 and 2001..2018, and global-service ids 1100..1599 and
// 2100..2599 whose last two digits are 01..50.
bool is_valid_server_id(uint16_t id);

// A server id that party rows carry: a home id, or a global-service id while
// the store knows the local region. The store is asked only for the second
// kind, once per `global` cache.
bool is_party_server_id(uint16_t id, store::StoreLock& store, std::optional<bool>& global);

}  // namespace protocol
