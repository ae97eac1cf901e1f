/*
 * Keeps boss spawn times in memory per server scope and carries them over restarts in a JSON file.
 * At startup the file's text is parsed for shape, filtered for stale or misplaced entries, and
 * installed in one global store. After that a scope is bound, upserts land under its key and raise
 * the changed flag, and a save call writes all scopes out once that flag is set. File access
 * happens outside the mutex, so locked sections first copy what the disk step needs. Loading
 * replaces the whole store, binding included, so it has to come before binding.
 */
#include "store/field_boss_timers.h"

#include <charconv>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json.h"
#include "common/text.h"
#include "gamedata/field_boss.h"
#include "gamedata/region.h"
#include "logging/logger.h"
#include "store/identities.h"

namespace store {
namespace {

using common::json::Json;

constexpr const char* kFieldBossTimersLog = "store::field_boss_timers";
// 4u << 20 is 4,194,304 bytes. The same limit bounds both the file read and the strict parse, so
// raise them together.
constexpr std::size_t kMaxTimersFileBytes = 4u << 20;
constexpr std::size_t kMaxOpcodeFileBytes = 4096;

Result<BossTimer> parse_timer(const Json& value, const std::string& context) {
    if (!value.is_object()) return fail(context + " is not an object");
    common::json::ObjectReader reader(value, context);
    BossTimer timer;
    timer.mapId = reader.required<int32_t>("mapId");
    timer.spawnAtMs = reader.required<int64_t>("spawnAtMs");
    timer.seenAtMs = reader.required<int64_t>("seenAtMs");
    timer.shared = reader.optional<bool>("shared").value_or(false);
    // The reads above return plain values, so finish() is the single place where a missing or
    // mistyped field shows up; timer must not be used before it passes.
    if (auto done = reader.finish(); !done) return fail(done.error());
    return timer;
}

std::optional<int32_t> parse_boss_code(std::string_view key) {
    int32_t value = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x". A minus sign is accepted, a leading "+" is not.
    if (key.empty() || error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

bool timer_is_current(const BossTimer& t, int64_t now_ms) {
    // Both ends of each window are inclusive. With now_ms = 2,000,000,000,000, seenAtMs may run
    // from 1,998,790,400,000 to 2,000,000,120,000. The > 0 test still refuses an unset time when
    // now_ms is so small that the lower bound turns negative.
    const bool seen_ok = t.seenAtMs > 0 && t.seenAtMs >= now_ms - kTimerSeenMaxAgeMs &&
                         t.seenAtMs <= now_ms + kTimerSeenMaxAheadMs;
    const bool spawn_ok = t.spawnAtMs == 0 || (t.spawnAtMs >= now_ms - kTimerSpawnMaxAgeMs &&
                                               t.spawnAtMs <= now_ms + kTimerSpawnMaxAheadMs);
    return seen_ok && spawn_ok;
}

}  // namespace

std::mutex& field_boss_timers_mutex() {
    // A function-local static is built on first call, and the language makes that thread-safe, so
    // callers need no set-up order.
    static std::mutex mutex;
    return mutex;
}

FieldBossTimerStore& field_boss_timers() {
    static FieldBossTimerStore store;
    return store;
}

// Checks structure only; whether a scope, boss or time makes sense is left to
// filter_field_boss_timers. The first error ends the parse, and top-level keys other than "scopes"
// are ignored.
Result<TimerScopes> parse_field_boss_timers(std::string_view text) {
    auto parsed = common::json::parse_strict(text, kMaxTimersFileBytes);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    auto scopes = parsed->find("scopes");
    if (scopes == parsed->end()) return fail("\"scopes\" is missing");
    if (!scopes->is_object()) return fail("\"scopes\" is not an object");
    TimerScopes out;
    for (const auto& [scope_key, timers] : scopes->items()) {
        if (!timers.is_object()) return fail("scope " + scope_key + " is not an object");
        auto& scope = out[scope_key];
        for (const auto& [code_key, value] : timers.items()) {
            auto code = parse_boss_code(code_key);
            if (!code) return fail("boss code \"" + code_key + "\" is not a 32-bit number");
            auto timer = parse_timer(value, "timer " + scope_key + "/" + code_key);
            if (!timer) return fail(timer.error());
            scope[*code] = *timer;
        }
    }
    return out;
}

std::optional<uint16_t> parse_u16_decimal(std::string_view text) {
    // from_chars does not take a plus sign, so one is removed here: "+1301" gives 1301, while "+"
    // and "++5" fail. "65536" passes the digit loop but is refused by from_chars as out of range.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint16_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

TimerScopes filter_field_boss_timers(TimerScopes scopes, int64_t now_ms) {
    TimerScopes kept;
    for (auto& [key, timers] : scopes) {
        const auto colon = key.find(':');
        // Timers stored while no scope was bound sit under "unbound", which has no colon, so they
        // are dropped at the next load.
        if (colon == std::string::npos) continue;
        // "EU:1301" splits at index 2 into region "EU" and id 1301. Only the first colon splits,
        // so "EU:1:2" leaves "1:2", which is not a number.
        auto server_id = parse_u16_decimal(std::string_view(key).substr(colon + 1));
        if (!server_id || !gamedata::build_server_scope(std::string_view(key).substr(0, colon), *server_id)) continue;
        const bool global = gamedata::is_global_server_id(*server_id);
        std::map<int32_t, BossTimer> current;
        for (const auto& [code, timer] : timers) {
            if (gamedata::is_field_boss_of_map(code, timer.mapId, global) && timer_is_current(timer, now_ms)) {
                current.emplace(code, timer);
            }
        }
        if (!current.empty()) kept.emplace(key, std::move(current));
    }
    return kept;
}

uint16_t parse_field_boss_opcode(std::string_view text) {
    // Trimming lets a file ending in a newline through. The text is read as decimal, unlike the
    // hexadecimal in the log: "402" gives 402, but "0192" gives 192.
    auto value = parse_u16_decimal(common::trim_unicode_space(text));
    return (value && *value != 0) ? *value : kDefaultFieldBossTimerOpcode;
}

void load_field_boss_timers(const std::filesystem::path& data_folder, int64_t now_ms) {
    TimerScopes scopes;
    std::optional<std::filesystem::path> timers_file = data_folder / kFieldBossTimersFileName;
    std::optional<std::string> failure;
    if (auto text = common::read_file_bounded(*timers_file, kMaxTimersFileBytes); !text) {
        // A missing file is the normal first start, so it is not a failure and the path stays set
        // for later saves.
        if (text.error().kind != common::FileReadError::Kind::Missing) failure = text.error().text;
    } else if (auto parsed = parse_field_boss_timers(*text); !parsed) {
        failure = parsed.error();
    } else {
        scopes = filter_field_boss_timers(std::move(*parsed), now_ms);
    }
    // A file that is there but does not load is moved out of the way before
    // the first save could replace it; when it cannot be moved, nothing is
    // saved over it.
    if (failure) {
        if (auto kept = common::keep_aside(*timers_file)) {
            LOG_WARN(kFieldBossTimersLog, "[STARTUP_FILE] {} ignored: {}; kept as {}", kFieldBossTimersFileName,
                     *failure, kept->filename().string());
        } else {
            LOG_ERROR(kFieldBossTimersLog,
                      "[STARTUP_FILE] {} ignored: {}; not kept aside ({}), so timers are not saved",
                      kFieldBossTimersFileName, *failure, kept.error());
            // An empty path makes save_field_boss_timers return early, which protects the
            // unreadable file for the rest of the run.
            timers_file.reset();
        }
    }

    uint16_t opcode = kDefaultFieldBossTimerOpcode;
    if (auto text = common::read_file_bounded(data_folder / kFieldBossOpcodeFileName, kMaxOpcodeFileBytes)) {
        opcode = parse_field_boss_opcode(*text);
    }

    // Both files are already read, so the lock covers just the swap. Setting last_save_ms to
    // now_ms holds the first save back for 30 seconds.
    std::lock_guard lock(field_boss_timers_mutex());
    field_boss_timers() = FieldBossTimerStore{
        .initialised = true,
        .bound_scope = std::nullopt,
        .timers_file = std::move(timers_file),
        .data_folder = data_folder,
        .timers = std::move(scopes),
        .local_sightings = {},
        .last_save_ms = now_ms,
        .timer_opcode = opcode,
        .changed = false,
    };
}

std::string timer_scope_key(const FieldBossTimerStore& timers) {
    if (!timers.bound_scope) return "unbound";
    return timers.bound_scope->region + ":" + std::to_string(timers.bound_scope->server_id);
}

std::optional<gamedata::ServerScope> local_server_scope(StoreLock& store) {
    const auto server = store_server_id(store);
    if (!server) return std::nullopt;
    std::optional<std::string> region;
    // The region implied by the server id wins; the store's own region is consulted only when the
    // id implies none.
    if (const auto implied = gamedata::global_region_of_server(*server)) {
        region = std::string(*implied);
    } else {
        region = store_region_code(store);
    }
    if (!region) return std::nullopt;
    return gamedata::build_server_scope(*region, *server);
}

bool bind_field_boss_scope(std::optional<gamedata::ServerScope> scope) {
    std::lock_guard lock(field_boss_timers_mutex());
    auto& timers = field_boss_timers();
    timers.initialised = true;
    if (timers.bound_scope == scope) return false;
    timers.bound_scope = std::move(scope);
    // Sightings are keyed by boss code alone, so they would be mistaken for the new scope's. The
    // timers can stay because they are grouped by scope key.
    timers.local_sightings.clear();
    return true;
}

void remember_field_boss_timer_opcode(uint16_t opcode) {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(field_boss_timers_mutex());
        auto& timers = field_boss_timers();
        timers.initialised = true;
        // Repeated calls with the current opcode end here, without another log line or file write.
        if (timers.timer_opcode == opcode) return;
        timers.timer_opcode = opcode;
        folder = timers.data_folder;
    }
    LOG_WARN(kFieldBossTimersLog, "[FIELD_BOSS_TIMER] opcode moved to {:04X}", opcode);
    // Without a data folder the new opcode lasts only for this run.
    if (!folder) return;
    if (auto written = common::replace_file_atomically(*folder / kFieldBossOpcodeFileName, std::to_string(opcode));
        !written) {
        LOG_WARN(kFieldBossTimersLog, "[FIELD_BOSS_TIMER] opcode save: {}", written.error());
    }
}

bool upsert_field_boss_timer(FieldBossTimerStore& timers, int32_t code, const BossTimer& timer) {
    auto& scope = timers.timers[timer_scope_key(timers)];
    const auto it = scope.find(code);
    if (it != scope.end()) {
        const BossTimer& old = it->second;
        // With a local timer seen at 1000, one seen at 999 is refused and so is a shared one at
        // 1000; a shared one at 1001 replaces it.
        if (timer.seenAtMs < old.seenAtMs) return false;
        if (timer.seenAtMs == old.seenAtMs && !old.shared && timer.shared) return false;
    }
    // Worked out before the assignment below, which overwrites the old values being compared.
    const bool changed = it == scope.end() || it->second.spawnAtMs != timer.spawnAtMs || it->second.shared != timer.shared;
    scope[code] = timer;
    // Set even when the result is false: a repeat sighting with the same spawn time still moves
    // seenAtMs, and that must reach the file or the timer would age out at a later load.
    timers.changed = true;
    return changed;
}

void save_field_boss_timers(int64_t now_ms) {
    std::optional<std::filesystem::path> path;
    std::string text;
    {
        std::lock_guard lock(field_boss_timers_mutex());
        auto& timers = field_boss_timers();
        // With the last save at 100,000, a call at 129,999 returns and one at 130,000 writes.
        if (!timers.changed || !timers.timers_file || now_ms - timers.last_save_ms < 30'000) return;
        Json scopes = Json::object();
        for (const auto& [key, bosses] : timers.timers) {
            Json row = Json::object();
            for (const auto& [code, t] : bosses) {
                row[std::to_string(code)] =
                    Json{{"mapId", t.mapId}, {"spawnAtMs", t.spawnAtMs}, {"seenAtMs", t.seenAtMs}, {"shared", t.shared}};
            }
            scopes[key] = std::move(row);
        }
        text = Json{{"scopes", std::move(scopes)}}.dump();
        path = timers.timers_file;
        // Cleared before the write, under the same lock as the snapshot, so an upsert arriving
        // during the write sets it again and is not lost.
        timers.changed = false;
        timers.last_save_ms = now_ms;
    }
    if (auto written = common::replace_file_atomically(*path, text); !written) {
        LOG_WARN(kFieldBossTimersLog, "[FIELD_BOSS_TIMER] save: {}", written.error());
        std::lock_guard lock(field_boss_timers_mutex());
        // The data is still unsaved, so the flag goes back up. last_save_ms keeps its new value,
        // which spaces the retry by 30 seconds too.
        field_boss_timers().changed = true;
    }
}

}  // namespace store
