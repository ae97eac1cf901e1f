/*
 * Turns raw name bytes into a nickname fit to store, and judges the server tags and ids that come
 * with names. Reading a record checks only its layout and UTF-8; normalizing is a separate step
 * that callers apply to the text. Failures come back as empty results.
 */
#include "protocol/nickname.h"

#include "common/unicode_text.h"
#include "gamedata/game_servers.h"
#include "protocol/byte_util.h"
#include "store/identities.h"

namespace protocol {
namespace {

// Characters that make a nickname invalid: controls, bidi embeddings and
// isolates, zero-width space and word joiner, the byte-order mark and the
// replacement character (left behind by a lossy decode).
bool is_forbidden(int32_t c) {
    return in_range(c, 0x00, 0x1F) || in_range(c, 0x7F, 0x9F) || c == 0x200B || in_range(c, 0x202A, 0x202E) ||
           c == 0x2060 || in_range(c, 0x2066, 0x2069) || c == 0xFEFF || c == 0xFFFD;
}

// Joiners and variation selectors may appear inside a name, but a name made only of these and
// white space is refused.
bool is_invisible(int32_t c) {
    return common::is_white_space(c) || c == 0x200C || c == 0x200D || in_range(c, 0xFE00, 0xFE0F) ||
           in_range(c, 0xE0100, 0xE01EF);
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> normalize_nickname(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // Trimming comes after the zero bytes are gone, since they would shield white space in front
    // of them.
    text = common::trim_white_space(text);
    // A tag with an unknown code stays as part of the name. A known tag with nothing behind it
    // leaves empty text, hence no name.
    if (auto tag = server_tag_of(text); tag && gamedata::first_server_id_by_code(*tag)) {
        text = common::trim_white_space(text.substr(text.find(']') + 1));
    }
    if (text.empty()) return std::nullopt;

    bool visible = false;
    int64_t offset = 0;
    const auto size = static_cast<int64_t>(text.size());
    while (offset < size) {
        const int32_t c = common::next_code_point(text, offset);
        // Only trailing zeros were dropped above, so one inside the text is caught here as a
        // control character.
        if (c < 0 || is_forbidden(c)) return std::nullopt;  // ill-formed text is no name either
        visible |= !is_invisible(c);
    }
    if (!visible) return std::nullopt;
    return std::string(text);
}

std::optional<std::string_view> server_tag_of(std::string_view text) {
    text = common::trim_white_space(text.substr(0, text.find('\0')));
    if (text.empty() || text.front() != '[') return std::nullopt;
    const size_t close = text.find(']');
    // `close` is the tag length plus one: "[Ab12]" closes at 5 and holds four characters.
    if (close == std::string_view::npos || close < 2 || close > 9) return std::nullopt;
    std::string_view tag = text.substr(1, close - 1);
    for (char c : tag) {
        if (!is_ascii_alnum(c)) return std::nullopt;
    }
    return tag;
}

std::optional<NameRecord> read_name_record(ByteView bytes) {
    PayloadCursor cursor(bytes);
    const VarintRead id = peek_varint(bytes, 0);
    // Four bytes carry 28 bits, so a fifth may add only four more, at most 15.
    if (!id.ok() || (id.length == 5 && bytes[4] > 15)) return std::nullopt;
    if (static_cast<int32_t>(id.value) <= 0) return std::nullopt;
    cursor.pos = static_cast<uint64_t>(id.length);
    if (!cursor.skip(4)) return std::nullopt;
    auto flag = cursor.read_u8();
    if (!flag || (*flag & 0x01) == 0) return std::nullopt;
    auto name_length = cursor.read_u8();
    if (!name_length || *name_length == 0) return std::nullopt;
    auto name = cursor.read_bytes(*name_length);
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    // The 6 is four skipped bytes, the flag and the length byte: a three-byte id and a 12-byte
    // name give 21.
    return NameRecord{std::string_view(reinterpret_cast<const char*>(name->data()), name->size()), id.value,
                      static_cast<int64_t>(id.length) + 6 + *name_length};
}

bool is_valid_server_id(uint16_t id) {
    if ((id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018)) return true;
    const int last_two = id % 100;
    // So 1150 passes, while 1151 and 1200 do not.
    return last_two >= 1 && last_two <= 50 && ((id >= 1100 && id <= 1599) || (id >= 2100 && id <= 2599));
}

bool is_party_server_id(uint16_t id, store::StoreLock& store, std::optional<bool>& global) {
    if ((id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018)) return true;
    if (!is_valid_server_id(id)) return false;
    // The first global-service id fills the cache; a caller that keeps it keeps that answer, even
    // if the store learns the region later.
    if (!global) global = store::local_region_known(store);
    return *global;
}

}  // namespace protocol
