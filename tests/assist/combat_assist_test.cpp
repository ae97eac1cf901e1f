/*
 * Feeds skill uses, server reports, charge updates and abnormals at fixed times into the assist
 * and compares the resulting state field by field, adding the log lines where they tell which
 * branch ran. The cooldown tests each use a SharedCombatAssist of their own and read its value
 * without a lock, since one thread does everything. The abnormal tests go through the process-wide
 * combat_assist_state() together with a store, so their fixture empties that state around each
 * test. Time is passed in as an argument, and a cooldown's end is its start plus its duration,
 * which is how most expected numbers are derived.
 */
#include "assist/combat_assist.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fixture_support.h"
#include "logging/logger.h"
#include "store/buffs.h"
#include "store/data_storage.h"

namespace assist {
namespace {

constexpr uint32_t kActor = 40;
constexpr uint32_t kSkill = 11'010'000;  // no charges, its own group

// Keeps the captured lines that carry the tag and cuts off whatever precedes it, so expectations
// do not depend on the logger's prefix.
std::vector<std::string> skill_cd_lines(const logging::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.matching("[SKILL_CD]")) out.push_back(line.substr(line.find("[SKILL_CD]")));
    return out;
}

// Both limits are inclusive: 500 ms and 1,800,000 ms are kept, one millisecond beyond either is
// dropped. A dropped use must leave neither a cooldown nor a seen skill, not even an empty entry
// for the actor.
TEST(SkillCooldowns, SkillUseDurationBounds) {
    const struct {
        int64_t duration;
        bool kept;
    } cases[] = {{499, false}, {500, true}, {1'800'000, true}, {1'800'001, false}};
    for (const auto& c : cases) {
        SharedCombatAssist assist;
        start_skill_cooldown(assist, kActor, kSkill, c.duration, false, 0, kNow);
        EXPECT_EQ(assist.value.cooldowns.contains(kActor), c.kept) << c.duration;
        EXPECT_EQ(assist.value.seen_skills.contains(kActor), c.kept) << c.duration;
        // Indexing with [] would insert a default entry, so the fields are compared only where one
        // is expected.
        if (c.kept) {
            // The fields are skill, start, duration, last update, charges and maximum charges, in
            // that order. Without a charge byte the last two stay 0.
            EXPECT_EQ(assist.value.cooldowns[kActor][kSkill],
                      (SkillCooldown{kSkill, kNow, c.duration, kNow, 0, 0}));
        }
    }
}

// The second use is judged against the predicted rest, old duration minus elapsed. A report more
// than 1,000 ms below it moves the end and keeps the longer duration: 20,000 against 25,000 gives
// a start of 20,000 - 30,000 = -10,000 from now. A report near the prediction is ignored, while
// one far above it, such as 10,000 against 5,000, starts afresh.
TEST(SkillCooldowns, RestartRebaseAndIgnoredRestart) {
    const struct {
        const char* name;
        int64_t old_duration;
        int64_t elapsed;
        int64_t reported;
        int64_t start_offset;  // expected start - now
        int64_t duration;
        std::vector<std::string> lines;
    } cases[] = {
        {"a full-length report half way: restart", 10'000, 5'000, 10'000, 0, 10'000,
         {"[SKILL_CD] actor=40 skill=11010000 started 10000ms"}},
        {"a repeat of the running cooldown", 10'000, 500, 10'000, -500, 10'000,
         {"[SKILL_CD] actor=40 skill=11010000 restart ignored: 10000ms vs predicted 9500ms"}},
        {"a shorter report: rebase", 30'000, 5'000, 20'000, -10'000, 30'000,
         {"[SKILL_CD] actor=40 skill=11010000 rebased on start packet: 20000ms vs predicted 25000ms",
          "[SKILL_CD] actor=40 skill=11010000 started 20000ms"}},
        {"ended 1 ms ago: restart whatever the length", 10'000, 10'001, 3'000, 0, 3'000,
         {"[SKILL_CD] actor=40 skill=11010000 started 3000ms"}},
        {"1,001 ms short: rebase", 10'000, 2'000, 6'999, -3'001, 10'000,
         {"[SKILL_CD] actor=40 skill=11010000 rebased on start packet: 6999ms vs predicted 8000ms",
          "[SKILL_CD] actor=40 skill=11010000 started 6999ms"}},
        {"1,000 ms short: ignored", 10'000, 2'000, 7'000, -2'000, 10'000,
         {"[SKILL_CD] actor=40 skill=11010000 restart ignored: 7000ms vs predicted 8000ms"}},
    };
    for (const auto& c : cases) {
        SharedCombatAssist assist;
        const int64_t start = kNow - c.elapsed;
        // Started before the capture exists, so only the lines of the second use are compared.
        start_skill_cooldown(assist, kActor, kSkill, c.old_duration, false, 0, start);
        logging::LogCapture capture(logging::Level::Trace);
        start_skill_cooldown(assist, kActor, kSkill, c.reported, false, 0, kNow);
        const SkillCooldown& cd = assist.value.cooldowns[kActor][kSkill];
        EXPECT_EQ(cd.started_ms - kNow, c.start_offset) << c.name;
        EXPECT_EQ(cd.duration_ms, c.duration) << c.name;
        // An ignored restart still refreshes the update time, so this holds for each row.
        EXPECT_EQ(cd.updated_ms, kNow) << c.name;
        EXPECT_EQ(skill_cd_lines(capture), c.lines) << c.name;
        // Two uses of one skill leave a single entry in the seen list.
        EXPECT_EQ(assist.value.seen_skills[kActor], std::vector<uint32_t>{kSkill}) << c.name;
    }
}

// The flag says whether the packet had a charge byte and the number after it is that byte. The
// maximum comes from the catalogue, not from the packet.
TEST(SkillCooldowns, ChargeReportsOfSkillUses) {
    constexpr uint32_t kCharged = 9007;  // capacity 3
    SharedCombatAssist assist;
    logging::LogCapture capture(logging::Level::Trace);
    start_skill_cooldown(assist, kActor, kCharged, 5'000, true, 2, kNow);
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].charges, 2);
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].max_charges, 3);
    EXPECT_EQ(skill_cd_lines(capture).back(), "[SKILL_CD] actor=40 skill=9007 started 5000ms charges=2");

    // More than the capacity, or without a charge byte: the charges stay.
    start_skill_cooldown(assist, kActor, kCharged, 5'000, true, 4, kNow + 6'000);
    // Like the call before it, this comes 6,000 ms after the previous start, past the 5,000 ms
    // end, so the cooldown restarts and only the charges are carried over.
    start_skill_cooldown(assist, kActor, kCharged, 5'000, false, 0, kNow + 12'000);
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].charges, 2);
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].started_ms, kNow + 12'000);
    // A charge byte even on an ignored restart is believed.
    start_skill_cooldown(assist, kActor, kCharged, 5'000, true, 1, kNow + 12'100);
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].charges, 1);
    // At 100 ms into the cooldown 4,900 ms are predicted, so a report of 5,000 is ignored as a
    // restart and the start does not move, although the charges did.
    EXPECT_EQ(assist.value.cooldowns[kActor][kCharged].started_ms, kNow + 12'000);

    // Not a charge-bearing skill; over the capacity on a new entry.
    start_skill_cooldown(assist, kActor, 21'000'000, 5'000, true, 1, kNow);
    start_skill_cooldown(assist, kActor, 5005, 5'000, true, 2, kNow);
    // A refused charge byte does not discard the use: the cooldown is kept with 0 charges and a
    // maximum of 0.
    EXPECT_EQ(assist.value.cooldowns[kActor][21'000'000], (SkillCooldown{21'000'000, kNow, 5'000, kNow, 0, 0}));
    EXPECT_EQ(assist.value.cooldowns[kActor][5005], (SkillCooldown{5005, kNow, 5'000, kNow, 0, 0}));
}

// A server report names a group and applies to its tracked members under all the given actors. The
// entries are planted directly so that one member runs, one has finished, one belongs to an alias
// and one is of another group.
TEST(SkillCooldowns, ServerReportsOverAGroup) {
    // Skills 10000001 and 10000002 share group 10000000.
    constexpr uint32_t kA = 10'000'001, kB = 10'000'002, kGroup = 10'000'000;
    constexpr uint32_t kAlias = 41;
    // The trailing 0 stands for an absent alias and must not gain an entry of its own, which is
    // checked further down.
    const std::vector<uint32_t> actors{kActor, kAlias, 0};
    SharedCombatAssist assist;
    auto& cds = assist.value.cooldowns;
    cds[kActor][kA] = SkillCooldown{kA, kNow - 2'000, 10'000, kNow - 2'000, 0, 0};  // running
    cds[kActor][kB] = SkillCooldown{kB, kNow - 9'000, 5'000, kNow - 9'000, 0, 0};   // finished
    cds[kAlias][kB] = SkillCooldown{kB, kNow - 1'000, 4'000, kNow - 1'000, 0, 0};   // running
    cds[kActor][kSkill] = SkillCooldown{kSkill, kNow - 1'000, 60'000, kNow - 1'000, 0, 0};  // another group

    apply_server_cooldowns(assist, actors, kGroup, 0, kNow);
    // A report of 0 ends a running cooldown at now by shortening its duration to the time already
    // elapsed: started 2,000 ms ago, so 10,000 becomes 2,000.
    EXPECT_EQ(cds[kActor][kA], (SkillCooldown{kA, kNow - 2'000, 2'000, kNow, 0, 0}));
    // This one ended 4,000 ms ago, so its times stay as they are and only the update time moves.
    // Stretching it to now would make it end later than it did.
    EXPECT_EQ(cds[kActor][kB], (SkillCooldown{kB, kNow - 9'000, 5'000, kNow, 0, 0}));
    EXPECT_EQ(cds[kAlias][kB], (SkillCooldown{kB, kNow - 1'000, 1'000, kNow, 0, 0}));
    EXPECT_EQ(cds[kActor][kSkill].duration_ms, 60'000);
    // Members were found, so no separate entry is made for the group itself.
    EXPECT_FALSE(cds[kActor].contains(kGroup));

    // Nothing of group 16154100 is tracked: r = 0 makes nothing, r > 0 an
    // entry keyed by the group under the first actor.
    apply_server_cooldowns(assist, actors, 16'154'100, 0, kNow);
    EXPECT_FALSE(cds[kActor].contains(16'154'100));
    apply_server_cooldowns(assist, actors, 16'154'100, 5'000, kNow);
    EXPECT_EQ(cds[kActor][16'154'100], (SkillCooldown{16'154'100, kNow, 5'000, kNow, 0, 0}));
    EXPECT_FALSE(cds.contains(0));
    // The planted cooldowns bypassed the seen list, so the group's new entry is the only one in
    // it.
    EXPECT_EQ(assist.value.seen_skills[kActor], std::vector<uint32_t>{16'154'100});
    // The group id is its own group (the catalogue's 16154100 -> 16153100
    // is not followed): a later report for it reaches the entry.
    apply_server_cooldowns(assist, actors, 16'154'100, 4'100, kNow + 1'000);
    // After 1,000 ms the prediction is 4,000, and a report of 4,100 is within the tolerance. The
    // end therefore stays, while the update time shows that the report arrived.
    EXPECT_EQ(cds[kActor][16'154'100].end_ms(), kNow + 5'000);
    EXPECT_EQ(cds[kActor][16'154'100].updated_ms, kNow + 1'000);

    // Over 30 minutes, or no actors: nothing.
    apply_server_cooldowns(assist, actors, 99, 1'800'001, kNow);
    apply_server_cooldowns(assist, {}, 99, 1'000, kNow);
    EXPECT_FALSE(cds[kActor].contains(99));
}

// With 10,000 ms cooldowns the prediction is 10,000 minus elapsed. A tiny rest reported soon after
// the start is taken as stale and changes nothing, not even the update time. Otherwise a
// difference under 250 ms only refreshes that time, and a larger one moves the end to now plus the
// report.
TEST(SkillCooldowns, ServerReportPlausibilityAndTolerance) {
    const struct {
        const char* name;
        int64_t elapsed;  // of a 10,000 ms cooldown
        int64_t reported;
        int64_t end_offset;  // expected end - now
        bool touched;
        bool logged;
    } cases[] = {
        {"nearly done 2,000 ms after the start: stale", 2'000, 1'000, 8'000, false, false},
        {"the same 3,000 ms after the start: believed", 3'000, 1'000, 1'000, true, true},
        {"249 ms off", 3'000, 7'249, 7'000, true, false},
        {"250 ms off", 3'000, 7'250, 7'250, true, true},
        {"longer than the whole cooldown", 3'000, 12'000, 12'000, true, true},
    };
    for (const auto& c : cases) {
        SharedCombatAssist assist;
        const int64_t start = kNow - c.elapsed;
        assist.value.cooldowns[kActor][kSkill] = SkillCooldown{kSkill, start, 10'000, start, 0, 0};
        logging::LogCapture capture(logging::Level::Trace);
        apply_server_cooldowns(assist, {kActor}, kSkill, c.reported, kNow);
        const SkillCooldown& cd = assist.value.cooldowns[kActor][kSkill];
        EXPECT_EQ(cd.end_ms() - kNow, c.end_offset) << c.name;
        EXPECT_EQ(cd.updated_ms, c.touched ? kNow : start) << c.name;
        // A correction keeps the longer of the old duration and the report. With 12,000 reported
        // the duration grows to 12,000 and the start becomes now; with 1,000 it stays 10,000 and
        // the start moves back instead.
        EXPECT_EQ(cd.duration_ms, std::max<int64_t>(10'000, c.logged ? c.reported : 0)) << c.name;
        EXPECT_EQ(skill_cd_lines(capture).size(), c.logged ? 1u : 0u) << c.name;
    }
    // The believed row once more, this time for the exact wording, which differs from the rebase
    // line of a skill use.
    SharedCombatAssist assist;
    assist.value.cooldowns[kActor][kSkill] = SkillCooldown{kSkill, kNow - 3'000, 10'000, 0, 0, 0};
    logging::LogCapture capture(logging::Level::Trace);
    apply_server_cooldowns(assist, {kActor}, kSkill, 1'000, kNow);
    EXPECT_EQ(skill_cd_lines(capture),
              std::vector<std::string>{"[SKILL_CD] actor=40 skill=11010000 rebased: server 1000ms, predicted 7000ms"});
}

// Charge updates set the charges and the remaining time together. The steps build on one another,
// so each expected entry depends on the calls before it.
TEST(SkillCooldowns, ChargedCooldownReports) {
    constexpr uint32_t kCharged = 19'350'050;  // capacity 2
    SharedCombatAssist assist;
    auto& cds = assist.value.cooldowns;

    // Not in the catalogue, or over its capacity: nothing at all.
    apply_charge_update(assist, kActor, 21'000'000, 1, 5'000, kNow);
    apply_charge_update(assist, kActor, kCharged, 3, 5'000, kNow);
    apply_charge_update(assist, kActor, kCharged, 1, 1'800'001, kNow);
    // Checked on the whole map, so a rejected update may not leave an empty entry for the actor
    // either.
    EXPECT_TRUE(cds.empty());
    EXPECT_TRUE(assist.value.seen_skills.empty());

    // r = 0 for a skill never tracked: the seen skill and an empty map.
    apply_charge_update(assist, kActor, kCharged, 2, 0, kNow);
    // Uses at() because [] would create the actor's map and hide that the update had not.
    EXPECT_TRUE(cds.at(kActor).empty());
    EXPECT_EQ(assist.value.seen_skills[kActor], std::vector<uint32_t>{kCharged});

    apply_charge_update(assist, kActor, kCharged, 1, 20'000, kNow);
    EXPECT_EQ(cds[kActor][kCharged], (SkillCooldown{kCharged, kNow, 20'000, kNow, 1, 2}));
    // Within 250 ms of the prediction: only the charges and the time move.
    apply_charge_update(assist, kActor, kCharged, 0, 14'751, kNow + 5'000);
    // 15,000 ms are predicted at this point and 14,751 is 249 off, so start and duration stay.
    EXPECT_EQ(cds[kActor][kCharged], (SkillCooldown{kCharged, kNow, 20'000, kNow + 5'000, 0, 2}));
    // 250 ms off: the longer duration kept, ending at now + r.
    apply_charge_update(assist, kActor, kCharged, 0, 15'250, kNow + 5'000);
    // The new end is kNow + 5,000 + 15,250 = kNow + 20,250. Keeping the duration of 20,000 puts
    // the start at kNow + 250.
    EXPECT_EQ(cds[kActor][kCharged], (SkillCooldown{kCharged, kNow + 250, 20'000, kNow + 5'000, 0, 2}));
    // r = 0 ends it at now.
    apply_charge_update(assist, kActor, kCharged, 2, 0, kNow + 6'000);
    // The duration is cut to what has elapsed since the moved start: 6,000 - 250 = 5,750.
    EXPECT_EQ(cds[kActor][kCharged], (SkillCooldown{kCharged, kNow + 250, 5'750, kNow + 6'000, 2, 2}));
}

TEST(SeenLists, NoRepeatsAcrossTheScanSteps) {
    std::vector<uint32_t> list;
    // With multiples of three, a code divided by three is its position, so the repeats below hit
    // positions 0, 7, 8, 16 and 18, the last being the end of the list.
    for (uint32_t code = 0; code < 19; ++code) note_seen_code(list, code * 3);
    for (uint32_t code : {0u, 21u, 24u, 48u, 54u}) note_seen_code(list, code);  // present, in and after the steps
    EXPECT_EQ(list.size(), 19u);
    // A code absent from the list is appended at the back, so the order of first sighting is kept.
    note_seen_code(list, 1);
    EXPECT_EQ(list.size(), 20u);
    EXPECT_EQ(list.back(), 1u);
}

// --- Buffs and debuffs ---

constexpr uint32_t kBound = 11;  // merged into the local player
constexpr uint32_t kMob = 60;
constexpr uint32_t kOther = 77;
constexpr uint32_t kBuffSkill = 13;    // "B"
constexpr uint32_t kDebuffSkill = 17;  // "D"
constexpr uint32_t kUntyped = 18;
constexpr int64_t kAt = 5'000'000;

// Gives each test a fresh store with a known local player, one bound entity and a current target.
// The assist state is shared by the whole process, so it is emptied before and after each test.
class AbnormalTracking : public ::testing::Test {
protected:
    store::StoreHandle store = store::new_data_storage();
    void SetUp() override {
        // Runs before the store lock is taken, so the two locks are not held together here.
        reset();
        std::unique_lock lock(store->mutex);
        store->data.local_player_id = kLocal;
        // Maps the bound entity to the local player, which makes effects on it or by it count as
        // the player's own.
        store->data.self_aliases[kBound] = kLocal;
        store->data.current_target_id = kTarget;
    }
    void TearDown() override { reset(); }
    static void reset() {
        std::unique_lock lock(combat_assist_state().mutex);
        combat_assist_state().value = {};
    }
    // Returns a snapshot taken under the shared lock, so the checks run without it and later calls
    // can lock the state exclusively.
    static CombatAssistState copy() {
        std::shared_lock lock(combat_assist_state().mutex);
        return combat_assist_state().value;
    }
};

// Effects on the player are sorted into buffs and debuffs. The player's own effects on others
// count only when they are debuffs or untyped, and those also set the last target. Effects by
// others count only on the current target, where buffs get a list of their own and debuffs join
// the common one. Permanent effects are not recorded by the assist.
TEST_F(AbnormalTracking, Classification) {
    using Codes = std::vector<uint32_t>;
    const struct {
        const char* name;
        uint32_t target, caster, skill;
        int64_t duration;
        Codes buffs, debuffs, target_buffs;
        bool last_target;
    } cases[] = {
        {"another player's buff on the local player", kLocal, kOther, kBuffSkill, 10'000, {kBuffSkill}, {}, {}, false},
        {"a debuff on an entity bound to the local player", kBound, kOther, kDebuffSkill, 10'000, {kDebuffSkill}, {},
         {}, false},
        {"a debuff by a bound entity on a mob", kMob, kBound, kDebuffSkill, 10'000, {}, {kDebuffSkill}, {}, true},
        {"a buff by the local player on a mob", kMob, kLocal, kBuffSkill, 10'000, {}, {}, {}, false},
        {"an untyped effect by the local player on its target", kTarget, kLocal, kUntyped, 10'000, {}, {kUntyped}, {},
         true},
        {"a buff by the local player on its target", kTarget, kLocal, kBuffSkill, 10'000, {}, {}, {}, false},
        {"a buff by a third party on the target", kTarget, kOther, kBuffSkill, 10'000, {}, {}, {kBuffSkill}, false},
        {"a debuff by a third party on the target", kTarget, kOther, kDebuffSkill, 10'000, {}, {kDebuffSkill}, {},
         false},
        {"an untyped effect without caster on the target", kTarget, 0, kUntyped, 10'000, {}, {}, {kUntyped}, false},
        {"a third party on an unrelated entity", kMob, kOther, kDebuffSkill, 10'000, {}, {}, {}, false},
        {"no end", kLocal, kOther, kBuffSkill, kPermanentDurationMs, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        // Lists would otherwise carry over from the row before, and a row expecting nothing would
        // fail.
        reset();
        apply_abnormal_to_assist(*store, c.target, 3, c.skill, c.caster, kAt, c.duration);
        const CombatAssistState state = copy();
        EXPECT_EQ(state.seen_buffs, c.buffs) << c.name;
        EXPECT_EQ(state.seen_debuffs, c.debuffs) << c.name;
        EXPECT_EQ(state.seen_target_buffs, c.target_buffs) << c.name;
        EXPECT_EQ(state.last_skill_target.present, c.last_target) << c.name;
        if (c.last_target) {
            // The pair holds the caster as reported: in the bound entity's row that is kBound, not
            // the player it is merged into.
            EXPECT_EQ(state.last_skill_target, (LastSkillTarget{true, c.caster, c.target, kAt})) << c.name;
        }
        // The store side is kept whatever the assist records.
        const auto effects = store::collect_active_effects(*store, {c.target});
        // Must stop the test when empty, because back() on an empty list is undefined. The store
        // is not reset between rows, so the last effect is the one compared.
        ASSERT_FALSE(effects.empty()) << c.name;
        EXPECT_EQ(effects.back().effect.skill_code, c.skill) << c.name;
    }
}

// With no local player, an effect on kLocal is merely one on an unrelated entity and is dropped.
// The current target is set separately, so effects on it are still recorded.
TEST_F(AbnormalTracking, WithoutALocalPlayerOnlyTheTargetRuleApplies) {
    {
        // The inner block releases the store before apply_abnormal_to_assist is called on it.
        std::unique_lock lock(store->mutex);
        store->data.local_player_id.reset();
    }
    apply_abnormal_to_assist(*store, kLocal, 1, kBuffSkill, kOther, kAt, 10'000);
    apply_abnormal_to_assist(*store, kTarget, 1, kBuffSkill, kOther, kAt, 10'000);
    const CombatAssistState state = copy();
    EXPECT_TRUE(state.seen_buffs.empty());
    EXPECT_EQ(state.seen_target_buffs, std::vector<uint32_t>{kBuffSkill});
}

// The times grow by 1 ms per round, so the lists prove that repeats are dropped while the last
// target proves that the newest repeat still updates its time, to kAt + 2.
TEST_F(AbnormalTracking, RepeatsGrowNothingAndPairsAreKept) {
    for (int i = 0; i < 3; ++i) {
        apply_abnormal_to_assist(*store, kLocal, 1, kBuffSkill, kOther, kAt + i, 10'000);
        apply_abnormal_to_assist(*store, kMob, 2, kDebuffSkill, kLocal, kAt + i, 10'000);
        remember_skill_abnormal(combat_assist_state(), kBuffSkill, 131);
    }
    // One abnormal is kept per skill, and a later one replaces it: 132 overwrites 131.
    remember_skill_abnormal(combat_assist_state(), kBuffSkill, 132);
    const CombatAssistState state = copy();
    EXPECT_EQ(state.seen_buffs, std::vector<uint32_t>{kBuffSkill});
    EXPECT_EQ(state.seen_debuffs, std::vector<uint32_t>{kDebuffSkill});
    EXPECT_EQ(state.skill_abnormals, (std::map<uint32_t, uint32_t>{{kBuffSkill, 132}}));
    EXPECT_EQ(state.last_skill_target, (LastSkillTarget{true, kLocal, kMob, kAt + 2}));

    // A target of 0, or the caster itself, keeps the previous pair.
    set_last_target(combat_assist_state(), kLocal, 0, kAt + 9);
    set_last_target(combat_assist_state(), kLocal, kLocal, kAt + 9);
    // An id with the top bit set, negative when read as a signed 32-bit number, is refused as a
    // target like the two before it.
    set_last_target(combat_assist_state(), kLocal, 0x8000'0000u, kAt + 9);
    EXPECT_EQ(copy().last_skill_target, (LastSkillTarget{true, kLocal, kMob, kAt + 2}));
}

// The arguments are skill, caster and target. A catalogue type settles the matter even when the
// caster is 0. Only an untyped effect is judged by its caster: a valid one other than the target
// makes it a debuff.
TEST(DebuffEffects, CatalogueTypeThenCaster) {
    EXPECT_TRUE(is_debuff_effect(kDebuffSkill, 0, kTarget));
    EXPECT_FALSE(is_debuff_effect(kBuffSkill, kOther, kTarget));
    EXPECT_FALSE(is_debuff_effect(32, kOther, kTarget));  // "P"
    EXPECT_TRUE(is_debuff_effect(kUntyped, kOther, kTarget));
    EXPECT_FALSE(is_debuff_effect(kUntyped, kTarget, kTarget));
    // Differing from the target is not enough: a caster id with the top bit set does not count as
    // a real caster.
    EXPECT_FALSE(is_debuff_effect(kUntyped, 0x8000'0000u, kTarget));
    EXPECT_TRUE(effect_catalogue_has_id(100));
    EXPECT_FALSE(effect_catalogue_has_id(102));
}

}  // namespace
}  // namespace assist
