/*
 * Builds the JSON document the streaming page fetches and puts it where the server thread picks it
 * up. On each tick refresh_obs_snapshot gathers the ping, the account resources and the display
 * choices, has build_obs_snapshot_text turn them and the meter snapshot into one string, and swaps
 * that string in. The write helpers each append one nested object to the same growing string. The
 * server, display and text locks are taken one after another, never nested, and none is held while
 * the text is built.
 */
#include "publish/obs_source.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/dps_snapshot.h"
#include "capture/ping_tracker.h"
#include "common/json_text.h"
#include "publish/obs_server.h"
#include "store/account_resources.h"

namespace publish {
namespace {

using namespace common::json_text;

// A missing reading becomes null rather than a dropped key, so the document keeps the same keys
// either way. The first member goes through append_key and the later ones through append_member,
// because nothing here writes a comma itself. A new key that sorts first has to swap those calls.
void write_resource(std::string& out, const std::optional<store::ResourceReading>& reading) {
    if (!reading) {
        append_null(out);
        return;
    }
    out += '{';
    append_key(out, "base");
    append_int(out, static_cast<int32_t>(reading->base));
    append_member(out, "bonus");
    append_int(out, static_cast<int32_t>(reading->bonus));
    append_member(out, "cap");
    append_int(out, static_cast<int32_t>(reading->cap));
    append_member(out, "total");
    append_int(out, static_cast<int32_t>(reading->total));
    out += '}';
}

void write_display(std::string& out, const Display& d) {
    out += '{';
    append_key(out, "descending");
    append_bool(out, d.descending);
    append_member(out, "limit");
    append_uint(out, d.limit);
    append_member(out, "mode");
    append_string(out, d.mode);
    append_member(out, "pinOwn");
    append_bool(out, d.pinOwn);
    append_member(out, "rowHeight");
    append_uint(out, d.rowHeight);
    append_member(out, "stat");
    append_string(out, d.stat);
    out += '}';
}

// Some keys differ from the field they carry: "damage" is row.amount and "percent" is
// row.damage_contribution. The calls stand in byte order, so "deaths" comes before "dps"; a new
// key belongs at its sorted place, not at the end.
void write_row(std::string& out, int32_t id, const analysis::DpsRow& row, bool own) {
    out += '{';
    append_key(out, "cp");
    append_int(out, row.cp);
    append_member(out, "damage");
    append_double(out, row.amount);
    append_member(out, "deaths");
    append_uint(out, row.deaths);
    append_member(out, "dps");
    append_double(out, row.dps);
    append_member(out, "gs");
    append_int(out, row.gs);
    append_member(out, "healing");
    append_double(out, row.healing);
    append_member(out, "hps");
    append_double(out, row.hps);
    append_member(out, "id");
    append_int(out, id);
    append_member(out, "job");
    append_string(out, row.job);
    append_member(out, "nickname");
    append_string(out, row.nickname);
    append_member(out, "own");
    append_bool(out, own);
    append_member(out, "percent");
    append_double(out, row.damage_contribution);
    append_member(out, "rdps");
    append_double(out, row.rdps);
    out += '}';
}

// A dps written as null (not finite) ranks as 0.
double rank_of(double dps) { return std::isfinite(dps) ? dps : 0.0; }

}  // namespace

// Texts are compared exactly, so "DPS" is unknown and gives "rdps". A limit of 3 becomes 5 and 100
// becomes 30; a rowHeight of 10 becomes 20. The two booleans pass through unchanged.
Display normalise_display(Display raw) {
    if (raw.mode != "dps" && raw.mode != "rdps" && raw.mode != "hps") raw.mode = "rdps";
    if (raw.stat != "gs" && raw.stat != "cp" && raw.stat != "none") raw.stat = "gs";
    raw.limit = std::clamp<uint64_t>(raw.limit, 5, 30);
    raw.rowHeight = std::clamp<uint32_t>(raw.rowHeight, 20, 60);
    return raw;
}

// The returned pointer keeps its text alive, so a reader can finish with the old document after
// replace has put in a new one.
std::shared_ptr<const std::string> ObsSnapshotText::copy() const {
    std::shared_lock guard(lock);
    return text;
}

// The new text is allocated before the lock is taken. The swap leaves the old one in `shared`,
// which is declared before the guard and so is released after the unlock; readers wait only for a
// pointer swap.
void ObsSnapshotText::replace(std::string next) {
    auto shared = std::make_shared<const std::string>(std::move(next));
    std::unique_lock guard(lock);
    text.swap(shared);
}

// Defined here because the header only declares ObsServer, and the unique_ptr member needs the
// complete type to destroy it.
ObsSourceState::ObsSourceState() = default;
ObsSourceState::~ObsSourceState() = default;

std::string build_obs_snapshot_text(const analysis::DpsSnapshot& snapshot, const Display& display,
                                    std::optional<uint32_t> ping_ms, const store::AccountResourcesSnapshot& resources) {
    struct Entry {
        int32_t id;
        const analysis::DpsRow* row;
    };
    // Entries point into snapshot.map instead of copying rows, so they are good only while the
    // snapshot is unchanged, which holds for this call.
    std::vector<Entry> rows;
    rows.reserve(snapshot.map.size());
    double total = 0;
    for (const auto& [id, row] : snapshot.map) {
        rows.push_back({static_cast<int32_t>(id), &row});
        total += row.amount;
    }
    // Comparing through rank_of keeps NaN out of the sort, which needs a consistent order. Dps
    // values 300, NaN, 500 come out as 500, 300, NaN. The display's mode, limit and direction have
    // no effect here: every row is written in this order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Entry& a, const Entry& b) { return rank_of(a.row->dps) > rank_of(b.row->dps); });

    std::string out;
    // A size guess to save reallocations: 8 rows reserve 2016 bytes. A longer text still grows as
    // usual.
    out.reserve(256 + rows.size() * 220);
    out += '{';
    append_key(out, "bossDead");
    append_bool(out, snapshot.boss_dead);
    append_member(out, "bossHp");
    append_int(out, snapshot.boss_hp);
    append_member(out, "bossMaxHp");
    append_int(out, snapshot.boss_max_hp);
    append_member(out, "display");
    write_display(out, display);
    append_member(out, "durationMs");
    append_int(out, snapshot.battle_time);
    append_member(out, "invasion");
    auto invasion = resources.tickets.find("invasion");
    write_resource(out, invasion == resources.tickets.end() ? std::nullopt
                                                            : std::optional<store::ResourceReading>(invasion->second));
    append_member(out, "odyle");
    write_resource(out, resources.odyle);
    append_member(out, "pingMs");
    // No ping is written as null, which keeps it distinct from a measured 0.
    if (ping_ms) {
        append_double(out, static_cast<double>(*ping_ms));
    } else {
        append_null(out);
    }
    append_member(out, "rows");
    out += '[';
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        // Without a known local player no row is marked as own.
        const bool own = snapshot.local_player_id && *snapshot.local_player_id == rows[i].id;
        write_row(out, rows[i].id, *rows[i].row, own);
    }
    out += ']';
    append_member(out, "target");
    append_string(out, snapshot.target_name);
    append_member(out, "targetMode");
    append_string(out, snapshot.target_mode);
    append_member(out, "totalDamage");
    append_double(out, total);
    out += '}';
    return out;
}

void refresh_obs_snapshot(ObsSourceState& obs, const analysis::DpsSnapshot& snapshot, capture::PingTracker* ping,
                          store::StoreLock* store) {
    // Returning early leaves the previous document in place; it is not cleared.
    if (snapshot.target_mode == "pvpTargets") return;
    const std::optional<uint32_t> ping_ms = ping ? ping->current_ping() : std::nullopt;
    store::AccountResourcesSnapshot resources;
    if (store) resources = store::snapshot_account_resources(*store);
    {
        // The lock covers only the check. If the server stops right after it, the replace below
        // still works, since the text belongs to the state and not to the server.
        std::lock_guard guard(obs.server_lock);
        if (!obs.server) return;
    }
    Display display;
    {
        // Copying the choices lets the text be built without making a page that changes them wait.
        std::shared_lock guard(obs.display_lock);
        display = obs.display;
    }
    obs.snapshot->replace(build_obs_snapshot_text(snapshot, display, ping_ms, resources));
}

}  // namespace publish
