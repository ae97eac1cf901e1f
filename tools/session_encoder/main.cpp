// session_encoder: writes a capture file of a synthetic game session, or the
// seed corpus of the frame splitter's fuzz target, or of the whole-road one.
//   session_encoder party|long|grind|counters|arena|cubes|field-bosses [--bundled] [--seconds N] [--hits N] [--actors N]
//                   [--seed N] [--start-ms N] --out FILE
//   session_encoder seeds DIR
//   session_encoder road-seeds DIR
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "session_encoder.h"

namespace {

int usage() {
    std::cerr << "usage: session_encoder party|long|grind|counters|arena|cubes|field-bosses [--bundled] [--seconds N] [--hits N] "
                 "[--actors N] [--seed N] [--start-ms N] "
                 "--out FILE\n"
                 "       session_encoder seeds DIR\n"
                 "       session_encoder road-seeds DIR\n";
    return 2;
}

bool write_file(const std::filesystem::path& path, const session_encoder::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// One seed per message the decoders read, plus a bundle of them and a slice
// of the party fight, both plain and bundled.
int write_seeds(const std::filesystem::path& dir) {
    namespace se = session_encoder;
    std::filesystem::create_directories(dir);
    const std::vector<std::pair<std::string, se::Bytes>> seeds = {
        {"own_character", se::own_character(1001, "Leader", 1001, 7, 45, 2'400)},
        {"other_character", se::other_character(1002, "Aster", 10)},
        {"client_sync", se::client_sync(1001)},
        {"npc_spawn", se::npc_spawn(se::kBossEntity, se::kBossCode)},
        {"npc_spawn_named", se::npc_spawn(se::kBossEntity, se::kBossCode, se::kBossName)},
        {"summon_spawn", se::summon_spawn(60'001, se::kSummonCode, 1004)},
        {"periodic_damage", se::periodic_damage(1005, se::kBossEntity, 15'210'000, 777)},
        {"damage", se::damage(1001, se::kBossEntity, 11'020'000, 12'345)},
        {"heal", se::heal(1003, 1001, 17'020'000, 2'000)},
        {"hp_update", se::hp_update(se::kBossEntity, 1'000, 3'000)},
        {"battle_state", se::battle_state(se::kBossEntity, true)},
        {"death", se::death(se::kBossEntity)},
        {"buff_apply", se::buff_apply(se::kBossEntity, 1, 180'100'010, 5'000, 1006)},
        {"buff_end", se::buff_end(se::kBossEntity, 1)},
    };
    std::vector<se::Bytes> all;
    for (const auto& [name, frame] : seeds) {
        // The fuzz target reads its first byte as the chunk size.
        se::Bytes input{0x03};
        se::put_bytes(input, frame);
        if (!write_file(dir / ("session_" + name), input)) return 1;
        all.push_back(frame);
    }
    se::Bytes bundled{0x05};
    se::put_bytes(bundled, se::bundle(all));
    if (!write_file(dir / "session_bundle", bundled)) return 1;
    se::PartyFightOptions fight;
    fight.duration_ms = 4'000;
    const se::Session session = se::party_fight(fight);
    for (const bool b : {false, true}) {
        se::Bytes input{0x40};
        se::put_bytes(input, se::stream_bytes(session, b));
        if (!write_file(dir / (b ? "session_fight_bundled" : "session_fight"), input)) return 1;
    }
    return 0;
}

// The whole-road target reads a mode-and-chunk byte and a clock byte before
// the stream: the party fight whole and in windows of its frames, plain and
// bundled, under the boss, automatic and last-hit modes.
int write_road_seeds(const std::filesystem::path& dir) {
    namespace se = session_encoder;
    std::filesystem::create_directories(dir);
    se::PartyFightOptions options;
    options.duration_ms = 8'000;
    const se::Session fight = se::party_fight(options);
    constexpr int64_t kWindowMs = 3'000;
    struct Seed {
        std::string name;
        se::Session session;
        uint8_t mode;
    };
    std::vector<Seed> seeds = {{"fight", fight, 1}};
    const int64_t start = fight.frames.empty() ? 0 : fight.frames.front().at_ms;
    for (int w = 0; w * kWindowMs < options.duration_ms; ++w) {
        se::Session window = fight;
        window.frames.clear();
        for (const auto& frame : fight.frames) {
            if ((frame.at_ms - start) / kWindowMs == w) window.frames.push_back(frame);
        }
        seeds.push_back({"window" + std::to_string(w), std::move(window), static_cast<uint8_t>(w % 2 == 0 ? 0 : 4)});
    }
    for (const auto& seed : seeds) {
        for (const bool b : {false, true}) {
            // Chunks of 234 bytes, 301 ms apart (about the fight's own pace);
            // a pass after every fourth chunk of the whole fight, after every
            // chunk of a window.
            const uint8_t period = seed.name == "fight" ? 0x40 : 0x00;
            se::Bytes input{static_cast<uint8_t>(seed.mode | (1 << 3)), static_cast<uint8_t>(period | 6)};
            se::put_bytes(input, se::stream_bytes(seed.session, b));
            if (!write_file(dir / ("road_" + seed.name + (b ? "_bundled" : "")), input)) return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view scenario = argv[1];
    if (scenario == "seeds") return write_seeds(argv[2]);
    if (scenario == "road-seeds") return write_road_seeds(argv[2]);
    if (scenario != "party" && scenario != "long" && scenario != "grind" && scenario != "counters" && scenario != "arena" &&
        scenario != "cubes" && scenario != "field-bosses") {
        return usage();
    }
    session_encoder::CaptureOptions capture;
    session_encoder::PartyFightOptions fight;
    session_encoder::LongSessionOptions session;
    session_encoder::GrindSessionOptions grind;
    std::string out_path;
    int64_t start_ms = 1'700'000'000'000;  // the session's first message (counters, arena, cubes, field bosses)
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto number = [&](int64_t& value) {
            if (i + 1 >= argc) return false;
            try {
                value = std::stoll(argv[++i]);
            } catch (...) {
                return false;
            }
            return value > 0;
        };
        int64_t value = 0;
        if (arg == "--bundled") {
            capture.bundled = true;
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (arg == "--seconds" && number(value)) {
            fight.duration_ms = value * 1000;
            session.duration_ms = value * 1000;
            grind.duration_ms = value * 1000;
        } else if (arg == "--start-ms" && number(value)) {
            start_ms = value;
        } else if (arg == "--hits" && number(value)) {
            session.hits = static_cast<uint64_t>(value);
        } else if (arg == "--actors" && number(value)) {
            session.actors = static_cast<uint32_t>(value);
            grind.party = static_cast<uint32_t>(value);
        } else if (arg == "--seed" && number(value)) {
            fight.seed = static_cast<uint32_t>(value);
            session.seed = static_cast<uint32_t>(value);
            grind.seed = static_cast<uint32_t>(value);
        } else {
            return usage();
        }
    }
    if (out_path.empty()) return usage();
    const session_encoder::Session s = scenario == "party"      ? session_encoder::party_fight(fight)
                                       : scenario == "grind"    ? session_encoder::grind_session(grind)
                                       : scenario == "counters" ? session_encoder::checklist_counters(start_ms)
                                       : scenario == "arena"    ? session_encoder::arena_fight(start_ms)
                                       : scenario == "cubes"    ? session_encoder::hidden_cubes(start_ms)
                                       : scenario == "field-bosses" ? session_encoder::field_boss_timer_session(start_ms)
                                                                : session_encoder::long_session(session);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    session_encoder::write_pcap(out, s, capture);
    out.flush();
    if (!out) {
        std::cerr << "session_encoder: cannot write " << out_path << "\n";
        return 1;
    }
    std::cout << "frames=" << s.frames.size() << " hits=" << s.hits << "\n";
    return 0;
}
