#include "protocol/decoders/checklist_readings.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "gamedata/checklist_metadata.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/caches.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kMaxU64ArrayCount = 1'024;

bool is_checklist_opcode(uint8_t first, uint8_t second) {
    switch (second) {
        case 0x8C: return first == 0x01 || first == 0x03;
        case 0xE3: return first == 0x0B || first == 0x24 || first == 0x2A;
        case 0x8D: return first == 0x1C || first == 0x8F;
        case 0xE2: return first == 0x56;
        case 0x56: return first == 0x83 || first == 0x84 || first == 0x8E;
        case 0xFF: return first == 0xA5 || first == 0xA6 || first == 0xA7 || first == 0xA9;
        default: return false;
    }
}

std::optional<uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// commands[id]["cap"], when present.
const Json* command_cap(const Json& metadata, uint64_t id) {
    if (!metadata.is_object()) return nullptr;
    const auto commands = metadata.find("commands");
    if (commands == metadata.end() || !commands->is_object()) return nullptr;
    const auto command = commands->find(std::to_string(id));
    if (command == commands->end() || !command->is_object()) return nullptr;
    const auto cap = command->find("cap");
    return cap == command->end() ? nullptr : &*cap;
}

}  // namespace

std::optional<std::vector<store::ReadingUpdate>> parse_checklist_counters(uint16_t, ByteView) { return std::nullopt; }

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> read_u64_array(ByteView payload, int64_t& position,
                                                                         uint32_t count) {
    if (count > kMaxU64ArrayCount || position < 0) return std::nullopt;
    PayloadCursor c(payload, static_cast<uint64_t>(position));
    if (c.remaining() < static_cast<int64_t>(count) * 8) return std::nullopt;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto low = c.read_u32_le();
        const auto high = c.read_u32_le();
        if (!low || !high) return std::nullopt;
        out.emplace_back(*low, *high);
    }
    position += static_cast<int64_t>(count) * 8;
    return out;
}

void handle_checklist_packet(store::ChecklistState& checklist, uint16_t opcode, ByteView payload, int64_t now_ms) {
    auto readings = parse_checklist_counters(opcode, payload);
    if (!readings) return;
    store::apply_checklist_update(
        checklist, store::ChecklistUpdate{store::ChecklistUpdate::Kind::Packet, std::move(*readings), opcode}, now_ms);
}

std::optional<std::vector<store::ReadingUpdate>> complete_shop_readings(store::StoreLock* store, ByteView p,
                                                                        std::vector<store::ReadingUpdate> readings,
                                                                        const Json& metadata) {
    const int64_t n = static_cast<int64_t>(p.size());
    if (n <= 2 || p[0] != 0 || p[1] != 0) return std::nullopt;
    const VarintRead entity = peek_varint(p, 2);
    if (!entity.ok() || (entity.length == 5 && p[6] >= 8) || entity.value == 0) return std::nullopt;

    const auto mob = store ? store::mob_code_of(*store, entity.value) : std::nullopt;
    if (!mob) return readings;
    if (!metadata.is_object()) return readings;
    const auto npcs = metadata.find("commandNpcs");
    if (npcs == metadata.end() || !npcs->is_object()) return readings;
    const auto npc = npcs->find(std::to_string(static_cast<int32_t>(*mob)));
    if (npc == npcs->end() || !npc->is_object()) return readings;
    const auto goods = npc->find("goods");
    if (goods == npc->end() || !goods->is_array()) return readings;

    int64_t v = 2 + entity.length;
    if (v >= n) return std::nullopt;
    const uint8_t count = p[static_cast<size_t>(v)];
    int64_t position = v + 1;
    const auto purchases = read_u64_array(p, position, count);
    if (!purchases) return std::nullopt;

    if (goods->empty()) return readings;
    for (const auto& purchase : *purchases) {
        const auto& [id, bought] = purchase;
        const auto wanted = id;  // clang 14 cannot capture a structured binding
        const bool listed = std::any_of(goods->begin(), goods->end(), [&](const Json& g) {
            const auto gid = non_negative_integer(g);
            return gid && *gid == wanted;
        });
        const Json* cap = command_cap(metadata, id);
        const auto cap_value = cap ? non_negative_integer(*cap) : std::nullopt;
        if (!listed || !cap_value || *cap_value < bought) return readings;
    }
    for (const Json& g : *goods) {
        const auto gid = non_negative_integer(g);
        if (!gid) return std::nullopt;
        std::string key = "shop_" + std::to_string(*gid);
        const bool present = std::any_of(readings.begin(), readings.end(),
                                         [&](const store::ReadingUpdate& r) { return r.key == key; });
        if (present) continue;
        std::optional<int64_t> cap;
        if (const Json* c = command_cap(metadata, *gid)) {
            if (c->is_number_integer() && !c->is_number_unsigned()) cap = c->get<int64_t>();
            if (c->is_number_unsigned() && c->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                cap = static_cast<int64_t>(c->get<uint64_t>());
            }
        }
        readings.push_back(store::ReadingUpdate{cap, std::move(key), 0, 0, true});
    }
    return readings;
}

void route_checklist_frame(StreamProcessor& processor, ByteView frame) {
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return;
    const uint8_t first = frame[static_cast<size_t>(d)];
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    if (!is_checklist_opcode(first, second) || !processor.store) return;
    const ByteView payload = frame.subspan(static_cast<size_t>(d + 2));
    const uint16_t opcode = static_cast<uint16_t>(first << 8 | second);
    const int64_t now = common::unix_time_ms();  // the checklist keeps wall time
    auto& checklist = processor.store->data.checklist;

    if (opcode != kShopPurchaseOpcode) {
        std::lock_guard lock(checklist.mutex);
        handle_checklist_packet(checklist.value, opcode, payload, now);
        return;
    }
    auto readings = parse_checklist_counters(opcode, payload);
    if (!readings) return;
    auto recorded =
        complete_shop_readings(processor.store.get(), payload, std::move(*readings), gamedata::load_checklist_metadata());
    if (!recorded) return;
    std::lock_guard lock(checklist.mutex);
    store::apply_checklist_update(
        checklist.value, store::ChecklistUpdate{store::ChecklistUpdate::Kind::Packet, std::move(*recorded), opcode}, now);
}

}  // namespace protocol
