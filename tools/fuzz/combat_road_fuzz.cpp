// Arbitrary bytes as the game stream, down the whole road a live session
// takes: chunks at an advancing replay clock through the frame splitter into
// the store; every few chunks the meter snapshot and its JSON, the skill
// details of the targets it shows and their JSON, and the boss-fight records
// with their text, which must read back.
//
// Input: one byte for the target mode (low 3 bits) and the chunk size, one
// for the clock step and the pass period, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "analysis/target_details.h"
#include "analysis/target_details_builder.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "history/boss_snapshot.h"
#include "history/fight_record.h"
#include "i18n/lookup.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "session_encoder.h"
#include "store/registry.h"

namespace {

constexpr int64_t kStartMs = 1'700'000'000'000;
// The targets whose details one pass asks for; a page shows a few.
constexpr size_t kDetailTargets = 4;
constexpr size_t kMaxPasses = 6;

std::shared_ptr<store::NpcNameTable> npc_catalogue() {
    auto npcs = std::make_shared<store::NpcNameTable>();
    npcs->npcs[session_encoder::kBossCode] = {std::string(session_encoder::kBossName), true};
    npcs->npcs[session_encoder::kAddCode] = {"Add", false};
    return npcs;
}

// A few named skills, so that variants fold and embedded records count.
std::shared_ptr<i18n::SkillNameTable> skill_table() {
    auto skills = std::make_shared<i18n::SkillNameTable>();
    for (const int32_t code : {11'020'000, 15'210'000, 17'020'000, 12'010'000, 13'030'000}) {
        skills->names[code] = "Skill " + std::to_string(code);
    }
    return skills;
}

// What the pages and the fight save ask for, at the replay clock.
void run_views(analysis::DpsCalculator& calc, int64_t now_ms, bool last) {
    const common::NowOverride clock(now_ms);
    analysis::DpsSnapshot snapshot;
    analysis::compute_dps_snapshot(snapshot, calc);
    std::string json;
    analysis::serialize_dps_snapshot(snapshot, json);
    if (json.empty()) std::abort();

    std::vector<int32_t> targets = snapshot.all_target_ids;
    if (snapshot.target_id != 0) targets.insert(targets.begin(), snapshot.target_id);
    targets.resize(std::min(targets.size(), kDetailTargets));
    for (const int32_t target : targets) {
        const auto details = analysis::skill_details(calc, target, std::nullopt);
        if (common::json::to_text(details).empty()) std::abort();
        if (!snapshot.map.empty()) {
            const std::vector<int32_t> one{snapshot.map.begin()->second.actor_id};
            analysis::skill_details(calc, target, one);
        }
    }

    for (const auto& record : history::snapshot_boss_fights(calc, last)) {
        const std::string text = common::json::to_text(record);
        if (!history::parse_fight_record(text)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto mode = static_cast<uint8_t>(data[0] & 0x07);
    const size_t chunk = 1 + (data[0] >> 3) * 233u;
    const int64_t step_ms = 1 + (data[1] & 0x3F) * 50;
    const size_t period = 1 + (data[1] >> 6) * 3u;
    const protocol::ByteView bytes(data + 2, size - 2);

    const store::StoreHandle store = store::new_data_storage();
    const auto npcs = npc_catalogue();
    auto processor = protocol::create_stream_processor(store, skill_table(), npcs);
    auto calc = analysis::new_dps_calculator(store, nullptr, npcs, nullptr);
    calc->override_mode = mode;

    // Tiny chunks are the splitter target's work: here at most kMaxPasses
    // passes run however the stream is cut.
    const size_t total_chunks = (bytes.size() + chunk - 1) / chunk;
    const size_t every = std::max<size_t>(period, (total_chunks + kMaxPasses - 1) / kMaxPasses);

    int64_t now = kStartMs;
    std::vector<uint8_t> pending;
    size_t chunks = 0;
    for (size_t fed = 0; fed < bytes.size();) {
        const size_t n = std::min(chunk, bytes.size() - fed);
        pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(fed),
                       bytes.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        now += step_ms;
        processor->replay_now = now;
        const uint64_t taken = protocol::split_frames(*processor, pending);
        if (taken > pending.size() || common::NowOverride::current()) std::abort();
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        if (++chunks % every == 0) run_views(*calc, now, false);
    }
    run_views(*calc, now + 20'000, true);
    return 0;
}
