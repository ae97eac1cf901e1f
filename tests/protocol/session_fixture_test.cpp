// The whole decoding pipeline on a generated party fight: six players, a
// boss with three adds, hits, heals, buffs, HP readings, a death and the
// kills. Fed whole or in random chunks, plain or bundled, the store must end
// up holding the same facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "assist/combat_assist.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "session_encoder.h"
#include "store/data_storage.h"
#include "store/field_boss_timers.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

namespace se = session_encoder;

struct Pipeline {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<store::NpcNameTable> npcs = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<StreamProcessor> processor;

    Pipeline() {
        npcs->npcs[se::kBossCode] = {"Boss", true};
        npcs->npcs[se::kAddCode] = {"Add", false};
        processor = create_stream_processor(store, nullptr, npcs);
    }

    // Feeds the chunks, each at its time, cut at the given sizes (0: whole),
    // keeping what the splitter leaves for the next call.
    void feed(const std::vector<se::TimedFrame>& chunks, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> pending;
        for (const auto& chunk : chunks) {
            processor->replay_now = chunk.at_ms;
            size_t fed = 0;
            while (fed < chunk.frame.size()) {
                const size_t n = seed == 0 ? chunk.frame.size() : std::min<size_t>(1 + rng() % 700, chunk.frame.size() - fed);
                pending.insert(pending.end(), chunk.frame.begin() + static_cast<long>(fed),
                               chunk.frame.begin() + static_cast<long>(fed + n));
                fed += n;
                const uint64_t taken = split_frames(*processor, ByteView(pending.data(), pending.size()));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
            }
        }
        EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left";
    }

    // The facts decoding put in the store, times left out.
    std::string digest() const {
        std::shared_lock lock(store->mutex);
        const auto& s = store->data;
        std::ostringstream out;
        out << "local=" << s.local_player_id.value_or(0) << "\n";
        for (const auto& [e, n] : std::map(s.nicknames.begin(), s.nicknames.end())) out << "name " << e << " " << n << "\n";
        for (const auto& [e, c] : std::map(s.class_by_entity.begin(), s.class_by_entity.end())) {
            out << "class " << e << " " << int(c) << "\n";
        }
        for (const auto& [e, c] : std::map(s.mob_codes.begin(), s.mob_codes.end())) out << "mob " << e << " " << c << "\n";
        for (const auto& [e, h] : std::map(s.max_hp.begin(), s.max_hp.end())) out << "max_hp " << e << " " << h << "\n";
        for (const auto& [e, h] : std::map(s.current_hp.begin(), s.current_hp.end())) out << "hp " << e << " " << h << "\n";
        for (auto e : std::set(s.bosses.begin(), s.bosses.end())) out << "boss " << e << "\n";
        for (auto e : std::set(s.dead.begin(), s.dead.end())) out << "dead " << e << "\n";
        for (auto e : std::set(s.confirmed_kills.begin(), s.confirmed_kills.end())) out << "killed " << e << "\n";
        std::multiset<std::tuple<uint32_t, uint32_t, uint32_t, int32_t, int>> hits;
        for (const auto& [target, ledger] : s.hit_ledger) {
            for (const auto& h : ledger.hits) hits.insert({h.source_actor, target, h.skill_code, h.amount, h.resource_kind});
        }
        for (const auto& [a, t, k, v, r] : hits) out << "hit " << a << ">" << t << " " << k << " " << v << " " << r << "\n";
        return out.str();
    }

    size_t hits_on(uint32_t target) const {
        std::shared_lock lock(store->mutex);
        auto it = store->data.hit_ledger.find(target);
        return it == store->data.hit_ledger.end() ? 0 : it->second.hits.size();
    }
};

// The first line where two digests differ, with the other's line; empty
// when they are equal.
std::string first_difference(const std::string& got, const std::string& want) {
    std::istringstream a(got), b(want);
    std::string la, lb;
    while (true) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "";
        if (!ha || !hb || la != lb) return "got '" + (ha ? la : "<end>") + "' want '" + (hb ? lb : "<end>") + "'";
    }
}

const se::Session& fight() {
    static const se::Session session = se::party_fight();
    return session;
}

TEST(SessionFixture, ThePartyFightReachesTheStore) {
    Pipeline p;
    p.feed(se::stream_chunks(fight(), false), 0);
    EXPECT_EQ(store::local_player_id_copy(*p.store), 1001);
    for (const auto& [entity, name] : std::vector<std::pair<uint32_t, const char*>>{
             {1001, "Leader"}, {1002, "Aster"}, {1003, "Brisa"}, {1004, "Corin"}, {1005, "Dario"}, {1006, "Elowen"}}) {
        EXPECT_EQ(store::player_name_of(*p.store, entity), name) << entity;
    }
    EXPECT_EQ(store::mob_code_of(*p.store, se::kBossEntity), se::kBossCode);
    EXPECT_GT(p.hits_on(se::kBossEntity), 100u);
    EXPECT_GT(p.hits_on(se::kBossEntity + 1), 0u);
    std::shared_lock lock(p.store->mutex);
    const auto& s = p.store->data;
    EXPECT_TRUE(s.bosses.contains(se::kBossEntity));
    EXPECT_EQ(s.current_hp.at(se::kBossEntity), 0);
    EXPECT_EQ(s.class_by_entity.at(1003), 5) << "Cleric";
    // The healer's heals reach the rows of the fights.
    uint64_t healed = 0;
    for (const auto& [target, fight] : s.target_fights) {
        for (const auto& [actor, row] : fight.actors) healed += row.heal_amount;
    }
    EXPECT_GT(healed, 0u);
}

// The digest without mob codes and without the facts about entities that
// `plain` never mentions (hits are always kept).
std::string without_strays(const std::string& digest, const std::string& plain) {
    std::set<std::string> known;
    {
        std::istringstream in(plain);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, entity;
            if (words >> kind >> entity && kind != "hit" && kind != "mob") known.insert(entity);
        }
    }
    std::istringstream in(digest);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, entity;
        words >> kind >> entity;
        if (kind == "mob") continue;
        if (kind != "hit" && !entity.empty() && !known.contains(entity)) continue;
        out += line + "\n";
    }
    return out;
}

TEST(SessionFixture, WholeOrChunkedPlainOrBundledGiveTheSameStore) {
    std::string plain;
    for (const bool bundled : {false, true}) {
        Pipeline whole;
        whole.feed(se::stream_chunks(fight(), bundled), 0);
        const std::string expected = whole.digest();
        for (const uint32_t seed : {1u, 2u, 3u}) {
            Pipeline p;
            p.feed(se::stream_chunks(fight(), bundled), seed);
            EXPECT_EQ(first_difference(p.digest(), expected), "") << "bundled=" << bundled << " seed=" << seed;
        }
        // The raw scanners also read the compressed bytes of a bundle,
        // where a stray pattern can make up an entity that was never spawned
        // (a mob, a boss, an HP reading); every fact about the session's own
        // entities and every hit is the same either way.
        if (!bundled) plain = expected;
        else EXPECT_EQ(first_difference(without_strays(expected, plain), without_strays(plain, plain)), "");
    }
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// The own character's skill messages as the encoder writes them reach the
// assist's cooldowns: a use with its cooldown (and charges), the charged
// cooldown report and the server's cooldown report.
TEST(SessionFixture, SkillMessagesReachTheAssistCooldowns) {
    constexpr uint32_t kCharged = 13'050'010;  // two charges
    Pipeline p;
    std::vector<se::TimedFrame> frames;
    auto add = [&](se::Bytes frame) { frames.push_back({se::kBossEntity, std::move(frame)}); };
    add(se::own_character(1001, "Leader", 1001, 7, 45, 2'400));
    add(se::skill_use(1001, 11'020'000, 5, 9'000));
    add(se::skill_use(1001, kCharged, 5, 12'000, 1));
    add(se::charged_cooldown(kCharged, 2, 4'000));
    const std::pair<uint32_t, uint32_t> report[] = {{11'020'000, 3'000}};
    add(se::server_cooldowns(report));
    p.feed(frames, 0);

    auto& assist = assist::combat_assist_state();
    std::shared_lock lock(assist.mutex);
    const auto& own = assist.value.cooldowns.at(1001);
    const auto& plain = own.at(11'020'000);
    EXPECT_EQ(plain.duration_ms, 9'000);
    EXPECT_NEAR(static_cast<double>(plain.end_ms() - plain.updated_ms), 3'000, 1);
    const auto& charged = own.at(kCharged);
    EXPECT_EQ(charged.charges, 2);
    EXPECT_EQ(charged.max_charges, 2);
    EXPECT_EQ(assist.value.last_skill_target, (assist::LastSkillTarget{true, 1001, 5, assist.value.last_skill_target.at_ms}));
}

TEST(SessionFixture, TheFieldBossTimerTableReachesTheTimerStore) {
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        store::field_boss_timers() = store::FieldBossTimerStore{};
    }
    const int64_t start = 1'800'000'000'000;
    const int64_t table_at = start + 1'000;
    Pipeline pipeline;
    pipeline.feed(se::field_boss_timer_session(start).frames, 0);
    {
        std::shared_lock lock(pipeline.store->mutex);
        EXPECT_EQ(pipeline.store->data.map_visit, (store::MapVisit{se::kVerteronMap, start + 100}));
        EXPECT_EQ(pipeline.store->data.local_server_id, 1003);
    }
    std::lock_guard lock(store::field_boss_timers_mutex());
    auto& timers = store::field_boss_timers();
    const auto scope = timers.timers.find(store::timer_scope_key(timers));
    ASSERT_NE(scope, timers.timers.end());
    const std::map<int32_t, store::BossTimer> expected = {
        {2100003, {1010, table_at, table_at, false}},
        {2100040, {1010, table_at + 2'400'000, table_at, false}},
        {2100050, {1010, table_at + 10'800'000, table_at, false}},
        {2100076, {1010, 0, table_at, false}},
    };
    EXPECT_EQ(scope->second, expected);
    timers = store::FieldBossTimerStore{};
}

}  // namespace
}  // namespace protocol
