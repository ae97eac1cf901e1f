/*
 * Converts target mode bytes to names and back through one table, and compares meter rows for
 * equality. The snapshot's defaulted comparison reaches the row comparison through its row map,
 * which in turn checks each detail entry.
 */
#include "analysis/dps_snapshot.h"

#include <array>

namespace analysis {
namespace {

// Position is the mode's byte value, so the order must follow `TargetMode`; both lookups rely on
// it.
constexpr std::array<std::string_view, 8> kModeNames = {
    "autoTargets", "bossTargets", "mostDamage", "mostRecent", "lastHitByMe", "allTargets", "trainTargets", "pvpTargets",
};

bool same_detail(const DetailEntry& a, const DetailEntry& b) {
    if (a.code != b.code || a.text != b.text || a.value != b.value) return false;
    for (int i = 0; i < 11; ++i) {
        if (a.counters[i] != b.counters[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view target_mode_name(uint8_t mode) { return mode < kModeNames.size() ? kModeNames[mode] : ""; }

std::optional<TargetMode> target_mode_from_name(std::string_view name) {
    for (size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == name) return static_cast<TargetMode>(i);
    }
    return std::nullopt;
}

// The fields are listed by hand: one added to `DpsRow` but not here would let rows that differ
// only in it compare equal. Doubles are compared exactly, without tolerance.
bool DpsRow::operator==(const DpsRow& o) const {
    if (job != o.job || dps != o.dps || rdps != o.rdps || rdps_added != o.rdps_added ||
        rdps_reduced != o.rdps_reduced || other_healing != o.other_healing || self_healing != o.self_healing ||
        healing != o.healing || hps != o.hps || healing_percent != o.healing_percent ||
        healing_raw != o.healing_raw || heal_hits != o.heal_hits || amount != o.amount ||
        damage_contribution != o.damage_contribution || nickname != o.nickname || actor_id != o.actor_id ||
        cp != o.cp || gs != o.gs || deaths != o.deaths || server_id != o.server_id ||
        details.size() != o.details.size()) {
        return false;
    }
    // The sizes already match, so looking up one side's codes is enough: {1, 2} against {1, 3}
    // fails at 2.
    for (const auto& [code, entry] : details) {
        auto other = o.details.find(code);
        if (other == o.details.end() || !same_detail(entry, other->second)) return false;
    }
    return true;
}

DpsRow new_dps_row(int32_t actor_id, std::string nickname, std::string job) {
    DpsRow row;
    row.actor_id = actor_id;
    row.nickname = std::move(nickname);
    row.job = std::move(job);
    return row;
}

}  // namespace analysis
