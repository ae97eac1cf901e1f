/*
 * Turns a 33 36 frame into the local player's identity. The record is read and its name normalised
 * first, and the processor and store are touched only when both succeed. The store is then
 * switched to the character, the entity becomes the local player, and nickname, level and class
 * are recorded for it. A nonzero character number also switches the bonuses, and a gear score in
 * range is recorded last.
 */
#include "protocol/decoders/own_character.h"

#include <algorithm>
#include <string>

#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/damage.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/character_switch.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/local_player.h"

namespace protocol {
namespace {

constexpr const char* kOwnCharacterLog = "protocol::own_character";

constexpr uint32_t kMaxJobId = 60;

// Records the class both by entity and by name; entity_first picks which of the two is written
// first. A job id that maps to no known class leaves both records as they were.
void bind_class(store::StoreLock& store, uint32_t entity, std::string_view nickname, uint32_t job, bool entity_first) {
    const store::ClassIndex class_index = store::class_of_job_id(job);
    if (class_index == store::kUnknownClass) return;
    if (entity_first) store::set_entity_class(store, entity, class_index);
    store::record_class_by_name(store, nickname, class_index, true);
    if (!entity_first) store::set_entity_class(store, entity, class_index);
}

}  // namespace

std::optional<OwnCharacterRecord> read_own_character(ByteView payload) {
    const auto record = read_name_record(payload);
    if (!record) return std::nullopt;
    const int64_t r = record->length;
    const auto size = static_cast<int64_t>(payload.size());
    // The level occupies r + 7 to r + 10, so r + 11 bytes are the least that covers the fixed
    // fields. The gear score needs two more and stays empty on a shorter payload.
    if (size < r + 11) return std::nullopt;
    if (record->entity_id < 1 || record->entity_id > kMaxEntityId) return std::nullopt;
    OwnCharacterRecord out;
    out.entity = record->entity_id;
    out.raw_name = record->name;
    out.record_length = r;
    // The record is the id's varint, six fixed bytes and the name, so the varint's width follows
    // by subtraction: a 14-byte record with a 6-byte name has a 2-byte id, and char_no is then
    // read at offset 2.
    out.id_width = r - 6 - static_cast<int64_t>(record->name.size());
    out.char_no = static_cast<int32_t>(peek_u32_le(payload, out.id_width));
    out.server_id = u16_at(payload, r);
    out.job_code = peek_u32_le(payload, r + 2);
    out.level = peek_u32_le(payload, r + 7);
    if (size >= r + 13) out.gear_score = u16_at(payload, r + 11);
    return out;
}

void decode_own_character(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return;
    if (frame[static_cast<size_t>(d)] != 0x33 || frame[static_cast<size_t>(d) + 1] != 0x36) return;
    const ByteView payload = frame.subspan(static_cast<size_t>(d + 2));
    const auto own = read_own_character(payload);
    if (!own) return;
    const auto nickname = normalize_nickname(own->raw_name);
    if (!nickname) return;

    const uint32_t entity = own->entity;
    processor.own_entity_id = entity;
    processor.wait_for_own_character = false;
    const bool server_valid = is_valid_server_id(own->server_id);
    // An invalid server id is passed on as absent, not as a number, so it cannot be taken for the
    // character's server.
    store::switch_character(*store, entity, *nickname,
                            server_valid ? std::optional<store::ServerId>(own->server_id) : std::nullopt);
    store::set_local_player_id(*store, entity);
    store::bind_nickname_locked(*store, entity, *nickname);
    store::record_level_by_name(*store, *nickname, static_cast<int32_t>(own->level));
    bind_class(*store, entity, *nickname, own->job_code, true);
    store::refresh_own_combat_power(*store);
    LOG_INFO(kOwnCharacterLog, "[OWN_CHAR] entity={} name='{}' bound local_player_id", entity, *nickname);
    if (server_valid) store::record_local_server(*store, own->server_id);

    if (logging::debug_logging_active()) {
        const int64_t after_id = own->id_width;
        const int64_t k = std::min<int64_t>(24, static_cast<int64_t>(payload.size()) - after_id);
        LOG_DEBUG(kOwnCharacterLog, "[OWN_CHAR_RAW] char_no_read={} marker_pos={} name_len={} prefix[0..{}]={}", own->char_no,
                  4, own->raw_name.size(), k, hex_dump(payload, after_id, after_id + k));
    }

    if (own->char_no != 0) {
        // Server 0 remains when the record's id is invalid and the store holds none either.
        store::ServerId server = 0;
        if (server_valid) {
            server = own->server_id;
        } else if (const auto local = store::store_server_id(*store)) {
            server = *local;
        }
        // Job codes above 60 become 0 for the identity and the second class binding; the first
        // bind_class call above received the code unchanged.
        const uint32_t job_id = own->job_code <= kMaxJobId ? own->job_code : 0;
        store::CharIdentity identity;
        identity.nickname = *nickname;
        identity.char_no = static_cast<uint32_t>(own->char_no);
        identity.server_id = server;
        identity.job_id = job_id;
        store::switch_bonuses_character(*store, identity);
        bind_class(*store, entity, *nickname, job_id, false);
    }

    // Zero, values above 9,999 and an absent score are skipped, so they do not overwrite anything
    // recorded earlier.
    if (own->gear_score && *own->gear_score >= 1 && *own->gear_score <= 9'999) {
        const int64_t gs = *own->gear_score;
        store::record_gear_score_named(*store, entity, gs);
        store::record_gear_score(*store, entity, gs);
        store::record_gear_score_by_name(*store, *nickname, gs);
    }
}

}  // namespace protocol
