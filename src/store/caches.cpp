// Hidden-cube sightings, merchant skins and the disk caches.

#include "store/caches.h"

#include "store/internal.h"

#include <algorithm>
#include <cmath>

#include <filesystem>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json_reader.h"
#include "common/unicode_text.h"
#include "gamedata/hidden_cubes.h"
#include "gamedata/region.h"
#include "logging/logger.h"
#include "store/cache_records.h"

namespace store {

using namespace internal;

namespace {

// Reaching this count empties the whole sighting map instead of evicting one entry.
constexpr size_t kSightingLimit = 512;
constexpr size_t kReportedCellLimit = 512;
// Counted from the moment a cell was reported. Further sightings in that cell do not extend it, so
// a cube that stays in view can be reported again after five minutes.
constexpr int64_t kReportMemoryMs = 300'000;
constexpr int64_t kOwnPositionMaxAgeMs = 60'000;
// Both the stock filter and the pending capture use this limit, and an age of exactly 60,000 ms
// still passes.
constexpr int64_t kUnboundSkinMaxAgeMs = 60'000;

// Turns a world coordinate into a cell of 100 units, rounded to the nearest: 149 gives 1, 250
// gives 3 and -250 gives -3. NaN becomes 0, and infinities or huge values are clamped first,
// because casting a double outside the int32_t range is undefined.
int32_t grid_coordinate(float value) {
    if (std::isnan(value)) return 0;
    const double cell = std::round(static_cast<double>(value) / 100.0);  // halves away from zero
    if (cell >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (cell <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(cell);
}

// The character label: the own identity's stable key when keyed, else the
// local player id; nothing without either.
std::optional<std::string> character_label(const DataStorage& s) {
    // The job id is part of the label, so a change of job also changes the session key built from
    // it.
    if (s.own_identity && s.own_identity->server_id != 0 && !s.own_identity->nickname.empty()) {
        return fmt::format("{}:{}:{}", s.own_identity->server_id, s.own_identity->nickname, s.own_identity->job_id);
    }
    if (s.local_player_id && *s.local_player_id > 0) return fmt::format("session:{}", *s.local_player_id);
    return std::nullopt;
}

}  // namespace

// Takes no lock itself, so the caller must hold the store mutex for reading, as
// update_hidden_cube_session does. An unset map and map 0 both give no context.
std::optional<HiddenCubeContext> hidden_cube_context(const DataStorage& s) {
    auto label = character_label(s);
    if (!label) return std::nullopt;
    HiddenCubeContext context;
    context.map_id = s.current_map.value_or(0);
    if (context.map_id == 0) return std::nullopt;
    // The time the map was entered, not the time the position was last seen:
    // the session must outlast the character's moves.
    const int64_t entered = s.map_visit && s.map_visit->map_id == context.map_id ? s.map_visit->entered_at_ms
                                                                                  : s.map_switch_ms;
    // With the entry time in the key, leaving a map and coming back starts a new session even
    // though character and map are the same.
    context.key = fmt::format("{}:{}:{}", *label, context.map_id, entered);
    context.position = s.own_position;
    return context;
}

// Both fields are cleared first, so each early return leaves a marker without distance or bearing
// rather than with old values. A position stamped later than now_ms is refused like one that is 60
// seconds old.
void place_hidden_cube_marker(HiddenCubeMarker& marker, float x, float y, const OwnPosition& own, int64_t now_ms) {
    marker.distance.reset();
    marker.bearing_degrees.reset();
    const int64_t age = saturating_sub(now_ms, own.time_ms);
    if (!own.present || age < 0 || age >= kOwnPositionMaxAgeMs) return;
    const double dx = static_cast<double>(x) - own.x;
    const double dy = static_cast<double>(y) - own.y;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    // Distance uses the same 100-unit scale as the grid cells: an offset of 300 by 400 gives 5.
    const double d = std::sqrt(dx * dx + dy * dy) / 100.0;
    const double rounded = std::round(d);
    marker.distance = rounded >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(rounded);
    // The test uses the unrounded distance. At 0.7 the marker shows distance 1 but gets no
    // bearing, since a direction this close means little.
    if (d >= 1.0) {
        // Degrees run from 0 at negative y through 90 at positive x. An offset of dx = -500, dy =
        // 0 gives -90, which the next line turns into 270.
        double bearing = std::fmod(std::atan2(dx, -dy) * 57.29578, 360.0);
        if (bearing < 0) bearing += 360.0;
        marker.bearing_degrees = static_cast<float>(bearing);
    }
}

// Takes three locks one after another, never nested: the store mutex to copy the context, the
// session mutex to update sightings and build the event, then the event lock to queue it. Keep
// them separate, so that no lock order arises between them. An event leaves here only for a cube
// in a cell not reported recently.
void update_hidden_cube_session(StoreLock& store, const ObjectSighting& sighting, int64_t now_ms) {
    auto& s = store.data;
    std::optional<HiddenCubeContext> context;
    {
        ReadLock lock(store.mutex);
        context = hidden_cube_context(s);
    }
    // Without a character label or a map the sighting is dropped and the existing session stays
    // untouched.
    if (!context) return;
    std::optional<WorldEventSpawn> event;
    {
        std::lock_guard lock(s.hidden_cube_session.mutex);
        HiddenCubeSession& session = s.hidden_cube_session.value;
        // The key is set after the reset, because the reset clears it too. This runs before the
        // removal check, so even a removal can start the new session.
        if (session.key != context->key) {
            reset_hidden_cube_session(session);
            session.key = context->key;
        }
        // Only the sighting goes. The reported cell is kept, so a cube that vanishes and reappears
        // in the same place is not announced twice within the memory time.
        if (sighting.kind == ObjectSighting::Kind::Remove) {
            session.sightings.erase(sighting.entity_id);
            return;
        }
        const auto color = gamedata::hidden_cube_color(sighting.object_code);
        // An object code without a colour is no hidden cube. Erasing covers an entity id that
        // earlier stood for one.
        if (!color) {
            session.sightings.erase(sighting.entity_id);
            return;
        }
        HiddenCubeSighting next{sighting.object_code, grid_coordinate(sighting.x), grid_coordinate(sighting.y),
                                grid_coordinate(sighting.z), sighting.x, sighting.y, sighting.z};
        // Movement inside the same cell updates the exact position and stops there, without a new
        // generation or event. For example, x going from 120 to 140 stays in cell 1.
        if (auto known = session.sightings.find(sighting.entity_id);
            known != session.sightings.end() && known->second.object_code == next.object_code &&
            known->second.gx == next.gx && known->second.gy == next.gy && known->second.gz == next.gz) {
            known->second.x = next.x;
            known->second.y = next.y;
            known->second.z = next.z;
            return;
        }
        // Clearing does not bring old reports back, since reported_cells is kept apart and still
        // suppresses cells it remembers.
        if (session.sightings.size() >= kSightingLimit) session.sightings.clear();
        session.sightings.insert_or_assign(sighting.entity_id, next);
        s.appearance_generation += 1;

        // Expired cells must go before the lookup below, or a cube seen again after the memory
        // time would still count as reported.
        erase_if(session.reported_cells,
                       [&](const auto& cell) { return saturating_sub(now_ms, cell.second) >= kReportMemoryMs; });
        // Keyed by object code and cell, not by entity id, so the same kind of cube returning
        // under another id in the same cell is not reported again.
        const auto cell = std::make_tuple(next.object_code, next.gx, next.gy, next.gz);
        if (session.reported_cells.contains(cell)) return;
        if (session.reported_cells.size() >= kReportedCellLimit) {
            // The map is ordered by cell, not by time, so finding the oldest report takes a full
            // scan.
            auto oldest = std::min_element(session.reported_cells.begin(), session.reported_cells.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            session.reported_cells.erase(oldest);
        }
        session.reported_cells.emplace(cell, now_ms);

        HiddenCubeMarker marker;
        marker.entity = sighting.entity_id;
        marker.object = sighting.object_code;
        marker.color = std::string(*color);
        marker.map_id = context->map_id;
        // Without a recent own position the marker stays without distance and bearing, but the
        // event is still sent.
        place_hidden_cube_marker(marker, sighting.x, sighting.y, context->position, now_ms);
        event = WorldEventSpawn{"hiddenCube", "", sighting.object_code, std::move(marker)};
    }
    // Every path without an event has returned by now, so the dereference below is valid. At the
    // limit the oldest queued event makes room.
    std::unique_lock lock(s.world_event_lock);
    if (s.world_events.size() >= kWorldEventLimit) s.world_events.erase(s.world_events.begin());
    s.world_events.push_back(std::move(*event));
}

// The caller must hold the session mutex. With the key empty, the next sighting that has a context
// begins a fresh session.
void reset_hidden_cube_session(HiddenCubeSession& session) {
    session.key.reset();
    session.sightings = {};
    session.reported_cells = {};
}

namespace {

// Applies to writing as well as reading, so a file saved here is not refused for its size at the
// next load. The character limit below works the same way.
constexpr size_t kMerchantSkinFileLimit = 4'194'304;
constexpr size_t kMerchantCharacterLimit = 64;
constexpr const char* kMerchantFile = "merchant_skins_v1.json";

// Identification times are read as unsigned: a negative one counts as the
// latest possible time.
int64_t capped_identity_ms(int64_t ms) { return ms < 0 ? INT64_MAX : ms; }

// The file the load ignored goes aside once, before anything replaces it.
Status keep_ignored_skins_file(MerchantSkinCache& state, const std::filesystem::path& path) {
    // The flag is cleared only when the copy succeeded or there is no file to keep. After a failed
    // copy it stays set, so the save is refused and the next one tries the copy again.
    if (!state.keep_ignored_file) return {};
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        state.keep_ignored_file = false;
        return {};
    }
    const auto aside = path.parent_path() / fmt::format("merchant_skins_v1.corrupt-{}.json", store_now_ms());
    // A copy rather than a move: the original stays in place until the atomic replacement.
    if (!std::filesystem::copy_file(path, aside, std::filesystem::copy_options::overwrite_existing, error)) {
        return tl::unexpected("the file ignored at start could not be kept aside: " + error.message());
    }
    LOG_WARN(kTarget, "[MERCHANT_SKINS_CACHE] the file ignored at start is kept as {}", aside.filename().string());
    state.keep_ignored_file = false;
    return {};
}

// Drops saved characters until both the count and the text size fit, then replaces the file.
// Dropped characters also leave state.chars, so memory and file agree. The path must be set before
// the call, since it is dereferenced unchecked.
Status write_merchant_skins_cache(MerchantSkinCache& state) {
    std::string text = common::json::to_text(SkinCache{1, state.chars});
    while (state.chars.size() > kMerchantCharacterLimit || text.size() > kMerchantSkinFileLimit) {
        // The oldest other character goes; on a tie the first in key order.
        auto oldest = state.chars.end();
        for (auto it = state.chars.begin(); it != state.chars.end(); ++it) {
            // The bound character is never dropped, since its skins are what is being saved.
            // Without a bound key this matches nobody.
            if (it->first == state.bound_key) continue;
            if (oldest == state.chars.end() || it->second.captured_at_ms < oldest->second.captured_at_ms) oldest = it;
        }
        // Nothing is left to drop except the bound character, so the save fails and the file on
        // disk stays as it was.
        if (oldest == state.chars.end()) return tl::unexpected(std::string("skin cache exceeds bound"));
        state.chars.erase(oldest);
        text = common::json::to_text(SkinCache{1, state.chars});
    }
    const std::filesystem::path path(*state.path);
    // Must come before the replacement, which would otherwise destroy the ignored file's content.
    if (auto kept = keep_ignored_skins_file(state, path); !kept) return kept;
    return common::replace_file_atomically(path, text);
}

}  // namespace

// Moves the merchant state to another character or identification time, and to no character when
// the key is empty. A pending capture survives the change, and each path ends by trying to assign
// it, because a new identification may be the one it was waiting for.
void rescope_merchant_state(MerchantSkinCache& state, std::optional<std::string> key, int64_t identity_ms) {
    // Nothing changed, but a capture may have become pending since the last call.
    if (key == state.bound_key && identity_ms == state.bound_identity_ms) {
        maybe_save_merchant_skins_cache(state);
        return;
    }
    state.memo.reset();
    // Same character identified at a new time: stock and confirmed skins still belong to it and
    // stay.
    if (key == state.bound_key) {
        state.bound_identity_ms = identity_ms;
        maybe_save_merchant_skins_cache(state);
        return;
    }
    if (!state.bound_key) {
        // Stock seen shortly before the character was named is its stock.
        const int64_t identified = capped_identity_ms(identity_ms);
        // With identification at 100,000, stock seen at 40,000 stays, while stock seen at 39,999
        // or 100,001 goes. Stock without a recorded time goes too, since nothing ties it to this
        // character.
        std::erase_if(state.stock, [&](const auto& entry) {
            auto seen = state.unscoped_stock_ms.find(entry.first);
            if (seen == state.unscoped_stock_ms.end()) return true;
            return seen->second > identified || saturating_sub(identified, seen->second) > kUnboundSkinMaxAgeMs;
        });
    } else {
        // The stock belonged to the previous character and must not show under the new one.
        state.stock.clear();
    }
    state.unscoped_stock_ms.clear();
    state.bound_key = std::move(key);
    state.bound_identity_ms = identity_ms;
    state.confirmed_skins.reset();
    state.captured_ms.reset();
    state.restored = false;
    // Saved skins are restored only when no capture is waiting, so that older values do not stand
    // in for newer ones.
    if (!state.pending_capture && state.bound_key) {
        if (auto saved = state.chars.find(*state.bound_key); saved != state.chars.end()) {
            state.confirmed_skins = saved->second.skins;
            state.captured_ms = saved->second.captured_at_ms;
            state.restored = true;
        }
    }
    maybe_save_merchant_skins_cache(state);
}

// Gives the pending capture to the bound character when its identification came at or up to 60
// seconds after the capture. An identification before the capture leaves it pending; one later
// than that discards it.
void maybe_save_merchant_skins_cache(MerchantSkinCache& state) {
    if (!state.bound_key || !state.pending_capture) return;
    const int64_t identified = capped_identity_ms(state.bound_identity_ms);
    const int64_t captured = state.pending_capture->captured_at_ms;
    if (identified < captured) return;  // stays pending for a later identification
    // Taken out before the age check, so a capture that is too old is consumed and not tried
    // again.
    SavedSkins capture = std::move(*state.pending_capture);
    state.pending_capture.reset();
    if (saturating_sub(identified, captured) > kUnboundSkinMaxAgeMs) return;
    state.confirmed_skins = std::move(capture.skins);
    state.captured_ms = captured;
    state.restored = false;
    save_merchant_skins_cache(state);
}

// Memory is updated even when no path is set or the write fails. Each write covers the whole map,
// so a later successful save also brings in what an earlier one missed.
void save_merchant_skins_cache(MerchantSkinCache& state) {
    if (!state.bound_key || !state.confirmed_skins || !state.captured_ms) return;
    state.chars.insert_or_assign(*state.bound_key, SavedSkins{*state.captured_ms, *state.confirmed_skins});
    if (!state.path) return;
    if (auto written = write_merchant_skins_cache(state); !written) {
        LOG_WARN(kTarget, "[MERCHANT_SKINS_CACHE] save failed: {}", written.error());
    }
}

namespace {

constexpr size_t kOwnNameFileLimit = 4096;
constexpr size_t kIdentityFileLimit = 65'536;
constexpr size_t kBonusesFileLimit = kMaxCacheRecordTextBytes;
constexpr size_t kMerchantSkinLimit = 8192;
constexpr int64_t kEarliestCaptureMs = 1'600'000'000'000;
constexpr int64_t kLatestCaptureMs = 2'500'000'000'000;

// The file's text; a missing file is nothing, any other failure (too
// large included) is logged and the file left as it is.
std::optional<std::string> read_cache_file(const std::filesystem::path& path, size_t limit) {
    auto bytes = common::read_file_bounded(path, limit);
    if (bytes) return std::move(*bytes);
    if (bytes.error().kind != common::FileReadError::Kind::Missing) {
        LOG_WARN(kTarget, "[CACHE] {} not read: {}", path.filename().string(), bytes.error().text);
    }
    return std::nullopt;
}

// Names the first value out of range, or returns nothing when all fit. One bad entry refuses the
// whole file, not just its character. Both ends of each range are allowed.
std::optional<std::string> skins_limit_broken(const SkinCache& cache) {
    // Must match the version that write_merchant_skins_cache puts in the file; changing one alone
    // makes saved files unreadable here.
    if (cache.v != 1) return fmt::format("version {}", cache.v);
    if (cache.chars.size() > kMerchantCharacterLimit) return fmt::format("{} characters", cache.chars.size());
    for (const auto& [key, saved] : cache.chars) {
        if (saved.captured_at_ms < kEarliestCaptureMs || saved.captured_at_ms > kLatestCaptureMs) {
            return fmt::format("captured_at_ms {}", saved.captured_at_ms);
        }
        if (saved.skins.size() > kMerchantSkinLimit) return fmt::format("{} skins", saved.skins.size());
        for (const auto& [skin, value] : saved.skins) {
            if (skin < 1'000'000 || skin > 999'999'999) return fmt::format("skin {}", skin);
            if (value > 1'000'000) return fmt::format("skin value {}", value);
        }
    }
    return std::nullopt;
}

// The saved characters of the skins file. `ignored` tells that a file was
// there but not taken (too large, unreadable, malformed, out of range).
std::optional<SavedSkinsMap> read_merchant_skins(const std::filesystem::path& path, bool& ignored) {
    ignored = false;
    auto bytes = common::read_file_bounded(path, kMerchantSkinFileLimit);
    if (!bytes) {
        // A missing file is the normal first start: no warning, and `ignored` stays false, so
        // later saves have nothing to set aside.
        if (bytes.error().kind == common::FileReadError::Kind::Missing) return std::nullopt;
        LOG_WARN(kTarget, "[CACHE] {} not read: {}", kMerchantFile, bytes.error().text);
        ignored = true;
        return std::nullopt;
    }
    auto cache = deserialize_skin_cache(*bytes);
    if (!cache) {
        LOG_WARN(kTarget, "[CACHE] {} not loaded: {}", kMerchantFile, cache.error());
        ignored = true;
        return std::nullopt;
    }
    if (auto broken = skins_limit_broken(*cache)) {
        LOG_WARN(kTarget, "[CACHE] {} not loaded: {} past its limit", kMerchantFile, *broken);
        ignored = true;
        return std::nullopt;
    }
    return std::move(cache->chars);
}

// Replaces everything held before rather than merging, under one write lock, so readers do not see
// a half-filled map.
void assign_bonuses(StoreLock& store, const BonusesMap& chars) {
    WriteLock lock(store.mutex);
    store.data.bonuses_by_character.clear();
    for (const auto& [key, bonuses] : chars) store.data.bonuses_by_character.insert_or_assign(key, bonuses);
}

// The bonuses cache: the current form as it stands; the older bare map is
// rekeyed (one entry) or backed up and reduced to identities (several) and
// rewritten in the current form. Nothing is written over a file that did not
// parse.
namespace {

// The old form stays on disk when the rewrite fails; the next load tries again.
void write_rewritten_bonuses(const std::filesystem::path& path, const std::string& text) {
    if (auto written = common::replace_file_atomically(path, text); !written) {
        LOG_WARN(kTarget, "[CACHE] could not rewrite {}: {}", path.string(), written.error());
    }
}

}  // namespace

// Tries the current form first and the older one only if that fails. When neither parses, the
// store's bonuses are left unchanged.
void load_bonuses_cache(StoreLock& store, const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kBonusesFile;
    auto text = read_cache_file(path, kBonusesFileLimit);
    if (!text) return;
    auto current = deserialize_bonuses_cache_file(*text);
    if (current) {
        LOG_INFO(kTarget, "[CACHE] loaded genus/pets for {} character(s) from disk", current->chars.size());
        assign_bonuses(store, current->chars);
        return;
    }
    auto older = deserialize_bonuses_map(*text);
    if (!older) {
        LOG_WARN(kTarget, "[CACHE] genus_pets_cache.json parse failed: {}", current.error());
        // The next save replaces the file: keep what it held aside first.
        const std::filesystem::path aside = folder / fmt::format("genus_pets_cache.corrupt-{}.json", store_now_ms());
        // The original file stays where it is, and a failed copy is only logged.
        if (auto copied = common::replace_file_atomically(aside, *text); copied) {
            LOG_WARN(kTarget, "[CACHE] unreadable genus_pets_cache.json copied to {}", aside.string());
        } else {
            LOG_WARN(kTarget, "[CACHE] unreadable genus_pets_cache.json not copied to {}: {}", aside.string(),
                     copied.error());
        }
        return;
    }
    BonusesCacheFile rewritten;
    if (older->size() <= 1) {
        for (auto& [key, bonuses] : *older) {
            // The new key must be computed before the bonuses are moved on the next line, since it
            // reads their identity. Without a stable key the old one is kept.
            std::string new_key = stable_character_key(bonuses.identity).value_or(key);
            rewritten.chars.insert_or_assign(std::move(new_key), std::move(bonuses));
        }
        LOG_INFO(kTarget, "[CACHE] loaded genus/pets for {} character(s) from disk", rewritten.chars.size());
        write_rewritten_bonuses(path, common::json::to_text(rewritten));
        assign_bonuses(store, rewritten.chars);
        return;
    }
    // Several characters' collections were merged into one by an older
    // build: keep who they are, drop what they hold.
    for (const auto& [key, bonuses] : *older) {
        // Entries without a stable key are dropped, and of two with the same key the later one
        // wins, so the logged count can be smaller than the old file's.
        if (auto new_key = stable_character_key(bonuses.identity)) {
            LocalPlayerBonuses identity_only;
            identity_only.identity = bonuses.identity;
            rewritten.chars.insert_or_assign(*new_key, std::move(identity_only));
        }
    }
    // The backup comes before the rewrite. If it fails, the old file is left alone and the next
    // load goes through the same steps.
    const std::filesystem::path backup = folder / fmt::format("genus_pets_cache.backup-{}.json", store_now_ms());
    if (auto copied = common::replace_file_atomically(backup, *text); !copied) {
        // Without the backup the collections would be lost: keep the file.
        LOG_WARN(kTarget,
                 "[CACHE] genus_pets_cache.json held {} characters written by a build that merged them into one "
                 "build — backup to {} failed ({}); file kept, identities loaded",
                 rewritten.chars.size(), backup.string(), copied.error());
        assign_bonuses(store, rewritten.chars);
        return;
    }
    LOG_WARN(kTarget,
             "[CACHE] genus_pets_cache.json held {} characters written by a build that merged them into one build — "
             "backed up to {}; collections reset (identities kept), each character is re-captured at its next login",
             rewritten.chars.size(), backup.string());
    write_rewritten_bonuses(path, common::json::to_text(rewritten));
    assign_bonuses(store, rewritten.chars);
}

// A file that is there but does not load (too large, unreadable, malformed)
// is moved aside before the next identity save could replace it.
void load_identity_cache(StoreLock& store, const std::filesystem::path& path) {
    std::string failure;
    // `bytes` stays in scope for the later branches of this chain, which is how the parse below
    // can use it. Both read and parse failures end in `failure` and share the handling after the
    // chain.
    if (auto bytes = common::read_file_bounded(path, kIdentityFileLimit); !bytes) {
        if (bytes.error().kind == common::FileReadError::Kind::Missing) return;
        failure = bytes.error().text;
    } else if (auto identity = deserialize_char_identity(*bytes); !identity) {
        failure = identity.error();
    } else {
        LOG_INFO(kTarget, "[CACHE] loaded char identity nick='{}' server={} charNo={}", log_text(identity->nickname),
                 identity->server_id, identity->char_no);
        WriteLock lock(store.mutex);
        store.data.cached_own_identity = std::move(*identity);
        return;
    }
    if (auto kept = common::keep_aside(path)) {
        LOG_WARN(kTarget, "[CACHE] {} not loaded: {}; kept as {}", kIdentityFile, failure, kept->filename().string());
    } else {
        LOG_WARN(kTarget, "[CACHE] {} not loaded: {}; not kept aside: {}", kIdentityFile, failure, kept.error());
    }
}

}  // namespace

// Order matters here: the checklist, bonuses and identity must all be loaded before the job ids
// are corrected. Each part fails on its own, so one bad file does not stop the others.
void load_disk_caches(StoreLock& store, std::string data_dir) {
    auto& s = store.data;
    const std::filesystem::path folder(data_dir);
    // Cache writes killed before their rename (the settings share the folder).
    if (const auto removed = common::remove_stale_temp_files(folder); removed > 0) {
        LOG_INFO(kTarget, "[CACHE] removed {} leftover temporary file(s)", removed);
    }

    {
        std::lock_guard lock(s.checklist.mutex);
        load_checklist_file(s.checklist.value, folder.string());
    }

    {
        std::lock_guard lock(s.merchant_skin_cache.mutex);
        bool ignored = false;
        if (auto chars = read_merchant_skins(folder / kMerchantFile, ignored)) {
            s.merchant_skin_cache.value.chars = std::move(*chars);
        }
        // The flag and the path are set whether or not anything loaded, so later saves know where
        // to write and whether a file must be set aside first.
        s.merchant_skin_cache.value.keep_ignored_file = ignored;
        s.merchant_skin_cache.value.path = (folder / kMerchantFile).string();
    }

    if (auto bytes = read_cache_file(folder / kOwnNameFile, kOwnNameFileLimit)) {
        const std::string name(common::trim_white_space(*bytes));
        // The length is in bytes after trimming; anything shorter than two is treated as no name.
        if (name.size() >= 2) {
            LOG_INFO(kTarget, "[CACHE] loaded own_char_name='{}' from disk", log_text(name));
            WriteLock lock(store.mutex);
            s.cached_own_name = name;
            // What the file holds now needs no rewrite.
            std::unique_lock dir(s.data_dir.mutex);
            // Holds the raw bytes, not the trimmed name, so that it equals what is on disk.
            s.own_name_file_text = *bytes;
        }
    }

    load_bonuses_cache(store, folder);

    load_identity_cache(store, folder / kIdentityFile);

    correct_checklist_job_ids(store);

    std::unique_lock lock(s.data_dir.mutex);
    s.data_dir.value = folder.string();
}

// Brings job ids in the checklist in line with the loaded identities. These are copied under the
// store lock first, so that lock is not held together with the checklist mutex.
void correct_checklist_job_ids(StoreLock& store) {
    auto& s = store.data;
    std::vector<CharIdentity> identities;
    {
        ReadLock lock(store.mutex);
        for (const auto& [key, bonuses] : s.bonuses_by_character) identities.push_back(bonuses.identity);
        // Added last, so where it disagrees with a bonuses entry about the same character, its job
        // id wins.
        if (s.cached_own_identity) identities.push_back(*s.cached_own_identity);
    }
    for (const CharIdentity& identity : identities) {
        const ServerId server = identity.server_id;
        if (!is_regional_server(server)) continue;
        static constexpr std::string_view kRegionByDigit[] = {"", "NAE", "NAW", "EU", "LA", "AS"};
        std::lock_guard lock(s.checklist.mutex);
        // The hundreds digit of the server id picks the region: 1302 would give 13, then 3, so
        // "EU". The table covers digits 0 to 5, which the server check above has to guarantee.
        auto region = gamedata::canonical_region_code(kRegionByDigit[(server / 100) % 10]);
        if (!region) continue;
        // Must match the checklist's own key form, region, server and upper-case trimmed name,
        // such as "EU:1302:NAME".
        const std::string key = fmt::format("{}:{}:{}", *region, server,
                                            common::to_upper_full(common::trim_white_space(identity.nickname)));
        // Corrects existing entries with a positive seen time and adds none. An equal job id is
        // skipped so the checklist is not marked dirty for nothing.
        auto character = s.checklist.value.characters.find(key);
        if (character == s.checklist.value.characters.end() || character->second.seen_at_ms <= 0 ||
            character->second.job_id == identity.job_id) {
            continue;
        }
        character->second.job_id = identity.job_id;
        s.checklist.value.dirty = true;
    }
}

}  // namespace store
