/*
 * Reads the skill packets whose second opcode byte is 38 and turns them into cooldown, charge and
 * target updates for the combat assist. handle_skill_frame picks one of three handlers by the
 * first opcode byte, and two of them map raw skill numbers to known codes through
 * resolve_skill_code. A skill use carries its cooldown at the end of the frame, so
 * find_cooldown_tail works backwards from there. record_skill_aim is a separate entry point that
 * feeds the replay event list instead of the assist. Cooldowns are stamped with wall time, while
 * aim events and revivals use the processing clock.
 */
#include "protocol/decoders/skill_cooldowns.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assist/combat_assist.h"
#include "common/clock.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "protocol/decoders/boss_casts.h"
#include "protocol/decoders/damage.h"
#include "protocol/payload_readers.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/queries.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kSkillCooldownsLog = "protocol::stream_processor";
constexpr uint32_t kServerListLimit = 256;
constexpr int64_t kMaxListedRemainingMs = 600'000;
constexpr uint32_t kMaxCharges = 16;
constexpr uint32_t kMinCooldownMs = 500;
constexpr uint32_t kMaxCooldownMs = 600'000;

bool has_skill_name(const StreamProcessor& processor, int64_t code) {
    // The range test comes before the narrowing cast, so a candidate such as INT32_MAX + 1 is
    // refused instead of wrapping to another code. Without a name table no code counts as known.
    if (!processor.skill_name_table || code < INT32_MIN || code > INT32_MAX) return false;
    return i18n::skill_known(*processor.skill_name_table, static_cast<int32_t>(code));
}

bool in_player_range(uint32_t code) { return code >= 10'000'000 && code <= 99'999'999; }

// The local player, else the first id of the local entity list, else 0.
uint32_t own_actor(store::StoreLock& store, const std::vector<store::EntityId>& own_ids) {
    if (auto local = store::local_player_id_copy(store)) return static_cast<uint32_t>(*local);
    return own_ids.empty() ? 0 : own_ids.front();
}

std::string id_list(const std::vector<uint32_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

std::string tail_text(const std::optional<CooldownTail>& tail) {
    if (!tail) return "None";
    if (!tail->charges) return fmt::format("Some(({}, None))", tail->cooldown_ms);
    // The charge count is a uint8_t, which fmt prints as a number: a cooldown of 5000 with 2
    // charges becomes Some((5000, Some(2))).
    return fmt::format("Some(({}, Some({})))", tail->cooldown_ms, *tail->charges);
}

std::string code_text(const std::optional<uint32_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

void handle_cooldown_list(store::StoreLock& store, ByteView frame, int64_t p) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead count_read = peek_varint(frame, p);
    if (!count_read.ok()) return;
    const uint32_t count = std::min(count_read.value, kServerListLimit);
    std::vector<store::EntityId> ids = store::local_entity_ids(store);
    const uint32_t own = own_actor(store, ids);
    // The own id is removed and put back at the front, so it leads the list without appearing
    // twice. Id 0 is then added at the end unless the own id is already 0. With own id 7 and local
    // ids 3 and 7 the result is 7, 3, 0.
    std::erase(ids, own);
    ids.insert(ids.begin(), own);
    if (own != 0) ids.push_back(0);
    if (!is_assist_relevant(&store, own, 0)) return;

    // Cooldowns keep wall-clock times, also while a packet log is replayed.
    const int64_t now = common::unix_time_ms();
    auto& assist_state = assist::combat_assist_state();
    int64_t at = p + count_read.length;
    uint32_t applied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // An entry takes at least five bytes, a four-byte skill and a one-byte varint. A truncated
        // list ends here, and the entries already applied stay applied.
        if (n - at < 5) break;
        const uint32_t skill = peek_u32_le(frame, at);
        const VarintRead remaining_read = peek_varint(frame, at + 4);
        if (!remaining_read.ok()) break;
        // The position moves on before the value checks, so an entry rejected below does not
        // misalign those after it.
        at += 4 + remaining_read.length;
        // The varint is reinterpreted as signed, so 0xFFFFFFFF becomes -1 and is clamped to 0,
        // which is applied as a skill that is ready.
        const int64_t remaining = std::max<int64_t>(0, static_cast<int32_t>(remaining_read.value));
        if (static_cast<int32_t>(skill) <= 0 || remaining > kMaxListedRemainingMs) continue;
        assist::apply_server_cooldowns(assist_state, ids, skill, remaining, now);
        ++applied;
        if (remaining == 0) {
            LOG_DEBUG(kSkillCooldownsLog, "[SKILL_CD_READY] actor={} group={} own_ids={}", own, skill, id_list(ids));
        }
    }
    if (applied > 0) LOG_TRACE(kSkillCooldownsLog, "[SKILL_CD] 4738 actor={} entries={}/{}", own, applied, count);
}

void handle_charged_cooldown(StreamProcessor& processor, store::StoreLock& store, ByteView frame, int64_t p) {
    const auto n = static_cast<int64_t>(frame.size());
    // The first varint is read only for its length; the update is credited to the own actor, not
    // to an id from the frame.
    const VarintRead first = peek_varint(frame, p);
    if (!first.ok()) return;
    const int64_t skill_at = p + first.length;
    if (n - skill_at < 5) return;
    const uint32_t raw = peek_u32_le(frame, skill_at);
    const VarintRead charges = peek_varint(frame, skill_at + 4);
    if (!charges.ok()) return;
    const VarintRead remaining_read = peek_varint(frame, skill_at + 4 + charges.length);
    // A missing or unreadable remaining time counts as 0 and does not reject the packet, unlike an
    // unreadable charge count.
    const int64_t remaining =
        remaining_read.ok() ? std::max<int64_t>(0, static_cast<int32_t>(remaining_read.value)) : 0;
    const auto code = resolve_skill_code(processor, raw);
    if (!code) return;
    const int64_t now = common::unix_time_ms();
    const uint32_t actor = own_actor(store, store::local_entity_ids(store));
    if (logging::debug_logging_active()) {
        LOG_DEBUG(kSkillCooldownsLog, "[SKILL_CD_RAW] op=2238 raw={} code={} charges={} remaining={}ms", raw, *code,
                  charges.value, remaining);
    }
    if (is_assist_relevant(&store, actor, 0)) {
        // Charges are capped at 16 only for the assist; the debug line above shows the number as
        // received.
        assist::apply_charge_update(assist::combat_assist_state(), actor, *code, std::min(charges.value, kMaxCharges),
                                    remaining, now);
    }
}

// Layout 1 (a byte, then the code) or layout 2 (the code at once); an NPC
// may use a code of the boss range without a name.
struct SkillField {
    uint32_t raw = 0;
    std::optional<uint32_t> code;
    int64_t end = 0;
};

// The caller must guarantee five bytes from `at`, since layout 1 reads up to at + 4. Layout 1 wins
// if both layouts resolve. If neither does, the result holds layout 2's raw number, no code, and
// an end of at + 4.
SkillField read_skill_field(const StreamProcessor& processor, ByteView frame, int64_t at, bool is_npc) {
    auto try_at = [&](int64_t code_at) -> std::optional<uint32_t> {
        const uint32_t raw = peek_u32_le(frame, code_at);
        // The NPC range is tested before the skill table, so resolve_skill_code cannot rewrite a
        // boss code by its ×10 or /10 guesses.
        if (is_npc && raw >= 1'000'000 && raw <= 9'999'999) return raw;
        return resolve_skill_code(processor, raw);
    };
    if (auto code = try_at(at + 1)) return SkillField{peek_u32_le(frame, at + 1), code, at + 5};
    SkillField field{peek_u32_le(frame, at), try_at(at), at + 4};
    return field;
}

void handle_skill_use(StreamProcessor& processor, store::StoreLock& store, ByteView frame, int64_t p) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead actor_read = peek_varint(frame, p);
    if (!actor_read.ok() || actor_read.value < 1) return;
    const uint32_t actor = actor_read.value;
    const int64_t skill_at = p + actor_read.length;
    if (n - skill_at < 5) return;
    // Either a known mob code or a boss mark is enough to treat the actor as an NPC. This widens
    // the codes accepted below and keeps the actor out of the target and revive steps.
    const bool is_npc = store::mob_code_of(store, actor).has_value() || store::is_boss_entity(store, actor);
    const SkillField skill = read_skill_field(processor, frame, skill_at, is_npc);
    const int64_t now = common::current_time_ms();
    const auto tail = find_cooldown_tail(frame, skill.end);

    if (logging::debug_logging_active()) {
        LOG_DEBUG(kSkillCooldownsLog, "[SKILL_CD_RAW] op=0238 actor={} raw={} code={} tail={} len={} body={}", actor, skill.raw,
                  code_text(skill.code), tail_text(tail), n, hex_dump(frame, 0, 96));
    }
    // The target varint sits two bytes past the skill field. If it cannot be read, target is 0 for
    // the trace, and the last target is left unchanged.
    const VarintRead target_read = peek_varint(frame, skill.end + 2);
    const uint32_t target = target_read.ok() ? target_read.value : 0;
    if (logging::debug_logging_active() && logging::trace_category_on(logging::TraceCategory::Npc) &&
        (!skill.code || !in_player_range(*skill.code) || (static_cast<int32_t>(actor) >= 1 && store::mob_code_of(store, actor)))) {
        LOG_TRACE(kNpcEventsTarget, "[NPC_SKILL] {} raw={} code={} target=[{}] cd={} body={}",
                  describe_entity(&store, actor), skill.raw, code_text(skill.code), describe_entity(&store, target),
                  tail_text(tail), hex_dump(frame, 0, 96));
    }

    auto& assist_state = assist::combat_assist_state();
    const bool relevant = is_assist_relevant(&store, actor, 0);
    if (relevant && skill.code) {
        assist::finish_boss_cast(assist_state, actor, *skill.code);
        {
            std::unique_lock lock(assist_state.mutex);
            assist::note_seen_skill(assist_state.value, actor, *skill.code);
        }
        if (!is_npc && skill.end + 2 < n && target_read.ok()) assist::set_last_target(assist_state, actor, target, now);
    }
    // Both the cooldown and the revive step need a tail as well as a code, so a use without a
    // cooldown never revives its actor. The revive step does not depend on assist relevance.
    if (tail && skill.code) {
        if (relevant) {
            assist::start_skill_cooldown(assist_state, actor, *skill.code, tail->cooldown_ms, tail->charges.has_value(),
                                         tail->charges.value_or(0), common::unix_time_ms());
        }
        if (!is_npc) {
            std::unique_lock lock(store.mutex);
            store::revive_on_own_action(store.data, actor, now);
        }
    }
}

}  // namespace

// Candidates run from the exact number to the looser guesses, and the first one named in the table
// wins. Raw 1,234,567 is tried as itself, then 12,345,670, 12,345,671, 123,456 and 12,345. A raw
// number in the player range is returned even without a name, but only after every guess has
// failed.
std::optional<uint32_t> resolve_skill_code(const StreamProcessor& processor, uint32_t raw) {
    const int64_t value = static_cast<int32_t>(raw);
    // The product wraps at 32 bits before it is read as signed: 300,000,000 gives a negative
    // number, which the sign checks below reject.
    const int64_t times_ten = static_cast<int32_t>(raw * 10u);
    if (value >= 1 && has_skill_name(processor, value)) return raw;
    if (times_ten >= 1 && has_skill_name(processor, times_ten)) return static_cast<uint32_t>(times_ten);
    if (times_ten >= 0 && has_skill_name(processor, times_ten + 1)) return static_cast<uint32_t>(times_ten + 1);
    if (value >= 10 && has_skill_name(processor, value / 10)) return static_cast<uint32_t>(value / 10);
    if (value >= 100 && has_skill_name(processor, value / 100)) return static_cast<uint32_t>(value / 100);
    if (in_player_range(raw)) return raw;
    return std::nullopt;
}

std::optional<CooldownTail> find_cooldown_tail(ByteView frame, int64_t start) {
    const auto n = static_cast<int64_t>(frame.size());
    // The frame's very end is tried first; the second end exists only if the last byte is 0, and
    // -1 is dropped by the `end <= start` check.
    int64_t ends[2] = {n, -1};
    if (n >= 1 && frame[static_cast<size_t>(n - 1)] == 0) ends[1] = n - 1;
    for (int64_t end : ends) {
        if (end <= start) continue;
        std::optional<int64_t> accepted_at;
        uint32_t accepted = 0;
        // The scan keeps going after a match, so the longest varint within range wins. For a frame
        // ending 02 88 27, 27 alone is 39 and too small, 88 27 is 5000 and accepted, and 02 ends
        // its own varint too early to extend it. The 02 before the match then becomes the charge
        // count.
        for (int64_t s = end - 1; s >= std::max(start, end - 5); --s) {
            const VarintRead v = peek_varint(frame, s);
            if (!v.ok() || s + v.length != end) continue;
            if (v.value >= kMinCooldownMs && v.value <= kMaxCooldownMs) {
                accepted_at = s;
                accepted = v.value;
            }
        }
        if (!accepted_at) continue;
        CooldownTail tail{accepted, std::nullopt};
        const int64_t before = *accepted_at - 1;
        // The bound on `start` keeps bytes of the skill field from being taken as a charge count.
        if (before >= start && frame[static_cast<size_t>(before)] <= 3) tail.charges = frame[static_cast<size_t>(before)];
        return tail;
    }
    return std::nullopt;
}

void handle_skill_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const int d = frame_header_length(frame);
    const auto n = static_cast<int64_t>(frame.size());
    if (!store || d < 1 || d >= n) return;
    int64_t at = d;
    const uint8_t maybe_flag = frame[static_cast<size_t>(at)];
    // One optional byte in F0..FE may stand between the header and the opcode, and is stepped
    // over.
    if (maybe_flag >= 0xF0 && maybe_flag <= 0xFE) ++at;
    if (at + 2 > n || frame[static_cast<size_t>(at + 1)] != 0x38) return;
    const int64_t p = at + 2;
    switch (frame[static_cast<size_t>(at)]) {
        case 0x47: handle_cooldown_list(*store, frame, p); break;
        case 0x22: handle_charged_cooldown(processor, *store, frame, p); break;
        case 0x02: handle_skill_use(processor, *store, frame, p); break;
        default: break;  // 09 38 has an arm of its own
    }
}

void record_skill_aim(StreamProcessor& processor, ByteView frame, int64_t payload_offset) {
    store::StoreLock* store = processor.store.get();
    const auto n = static_cast<int64_t>(frame.size());
    if (!store) return;
    const VarintRead actor = peek_varint(frame, payload_offset);
    if (!actor.ok() || static_cast<int32_t>(actor.value) < 1) return;
    const int64_t p = payload_offset + actor.length;
    // Seven bytes must remain: a 0, the four-byte skill, one unchecked byte and a 2. The two fixed
    // values guard against frames of another shape.
    if (n - p < 7 || frame[static_cast<size_t>(p)] != 0 || frame[static_cast<size_t>(p + 6)] != 2) return;
    const uint32_t skill = peek_u32_le(frame, p + 1);
    if (skill < 1 || skill > 299'999'999) return;
    const VarintRead target = peek_varint(frame, p + 7);
    if (!target.ok() || static_cast<int32_t>(target.value) < 1) return;
    PayloadCursor c(frame, static_cast<uint64_t>(p + 7 + target.length));
    float values[4];
    for (float& v : values) {
        auto read = c.read_f32_le();
        // One missing, non-finite or oversized float drops the whole event, so no partly filled
        // aim reaches the replay.
        if (!read || !std::isfinite(*read) || std::fabs(*read) > kMaxCoordinate) return;
        v = *read;
    }
    const int64_t at_ms = processor.replay_now ? *processor.replay_now : common::current_time_ms();
    // The first float read is passed last, after the other three, which form the event's triple.
    store::push_replay_event_locked(
        *store, replay::AimEvent{at_ms, static_cast<int32_t>(actor.value), static_cast<int32_t>(target.value), skill,
                                 {values[1], values[2], values[3]}, values[0]});
}

}  // namespace protocol
