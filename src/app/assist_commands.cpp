/*
 * Answers the pages' assist requests as text and applies a character's bound preset when the
 * played character changes. Preset work is a read-change-store cycle: the presets are loaded from
 * the settings, altered in a local copy, serialised and written back under one storage key, all
 * under the shared preset lock. The command and the automatic step both use that lock and both
 * refuse to run once it is poisoned. An applied preset is followed by an event that carries the
 * settings to the pages. The snapshot and ping answers only read state and do not take the preset
 * lock.
 */
#include "app/assist_commands.h"

#include <mutex>

#include "analysis/combat_power.h"
#include "analysis/roster_snapshots.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_util.h"
#include "app/settings_commands.h"
#include "assist/assist_presets.h"
#include "assist/assist_snapshot.h"
#include "assist/combat_assist.h"
#include "capture/ping_tracker.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "publish/performance_profile.h"
#include "publish/ui_tick.h"
#include "services/server_clock.h"
#include "store/identities.h"

namespace app {
namespace {

// The command's work under the preset lock.
Result<std::string> run_preset_action(AppHandle& app, AppState& state, const std::string& action,
                                      const std::string& raw_name, bool bind) {
    // The caller has already tested that settings exist. The lock must span everything from this
    // load to the store at the end: two overlapping runs could otherwise start from the same
    // presets, and the later store would drop the earlier change.
    config::Settings& settings = *state.settings;
    auto presets = assist::load_presets(settings);
    if (!presets) return fail(presets.error());
    if (action == "list") return assist::serialize_presets(*presets);

    // "list" has returned by now, so its name is not checked. From here on the normalised name is
    // the key, so saving, applying and deleting agree on the spelling.
    const auto name = assist::normalise_preset_name(raw_name);
    if (!name) return fail("Preset name must contain 1–80 characters");
    std::optional<std::string> character;
    // The character is looked up before anything is changed, so a bind that cannot be done leaves
    // the settings and presets untouched. Deleting ignores the bind flag.
    if (action != "delete" && bind) {
        if (state.store) character = store::own_character_key(*state.store);
        if (!character) return fail("Enter the game before binding a preset");
    }
    if (action == "save") {
        // The limit stops new names only. With the list full, saving under an existing name still
        // works, because it replaces a profile and the count stays the same.
        if (!presets->profiles.contains(*name) && presets->profiles.size() >= assist::kMaxPresets) {
            return fail("Maximum 100 presets");
        }
        std::map<std::string, std::string> profile;
        for (auto& [key, value] : settings.all_settings()) {
            if (assist::is_preset_key(key)) profile.emplace(key, std::move(value));
        }
        presets->profiles[*name] = std::move(profile);
        presets->active = *name;
    } else if (action == "apply") {
        // A failure returns here, before the binding and the store below.
        if (auto applied = assist::apply_preset(settings, *presets, *name); !applied) return fail(applied.error());
    } else if (action == "delete") {
        presets->profiles.erase(*name);
        // Bindings and the active mark refer to a preset by name, so they go with it; otherwise a
        // character would stay bound to a preset that no longer exists. Deleting an unknown name
        // is no error: nothing is erased and the presets are answered as usual.
        std::erase_if(presets->bindings, [&](const auto& binding) { return binding.second == *name; });
        if (presets->active == *name) presets->active.reset();
    } else {
        return fail("Unknown preset action");
    }
    // Set only when a save or apply asked to bind. A character has one binding, so a new one
    // replaces the old, while several characters may share a preset.
    if (character) presets->bindings[*character] = *name;
    auto text = assist::serialize_presets(*presets);
    if (!text) return fail(text.error());
    // A failed save keeps the value in memory; it is not this command's error.
    (void)settings.set_setting(std::string(assist::kPresetStorageKey), *text);
    // Comes after the store, so the settings sent to the pages are read once both the applied
    // values and the preset text have been written.
    if (action == "apply") emit_preset_applied(app, state);
    return text;
}

}  // namespace

std::string combat_assist_answer(AppState& state, const std::optional<std::string>& panel) {
    assist::AssistSnapshotInputs in;
    in.panel = panel;
    if (state.settings) {
        const config::Settings& settings = *state.settings;
        in.player_assist = publish::is_feature_enabled(settings, "playerAssist");
        // Boss assist is asked for only by the full snapshot and by the "bossCast" panel. For
        // another panel it stays false without a look at the feature setting.
        in.boss_assist = (!panel || *panel == "bossCast") && publish::is_feature_enabled(settings, "bossAssist");
        in.ally_band = settings.get_setting("assist.allyBand");
        in.tracked_debuffs = settings.get_setting("assist.trackedDebuffs");
    }
    // Relaxed order is enough: the flag stands alone and no other data is published through it.
    in.pvp_mode = state.pvp_mode.load(std::memory_order_relaxed);
    in.npc_names = state.npc_names.get();
    in.gear_score = analysis::lookup_gear_score;
    in.combat_power = analysis::lookup_combat_power;
    in.roster_nicknames = analysis::collect_party_nicknames;
    in.force_members = analysis::clone_store_id_list;
    in.debug_log_active = logging::debug_logging_active();
    std::string out;
    if (!state.store) {
        // No store yet: nothing is known; every member empty.
        assist::CombatAssistSnapshot empty;
        empty.now_ms = std::max<int64_t>(store::store_now_ms(), 0);
        assist::serialize_combat_assist(empty, out);
        return out;
    }
    const auto snapshot = assist::build_combat_assist(*state.store, assist::combat_assist_state(), in);
    // Only a starting capacity to spare early reallocations; a longer snapshot still grows the
    // string.
    out.reserve(1024);
    assist::serialize_combat_assist(snapshot, out);
    return out;
}

Result<std::string> get_combat_assist(const CommandCall& call) {
    auto state = app_state_of(call);
    if (!state) return fail(state.error());
    return combat_assist_answer(**state, call.args.get_optional<std::string>("panel"));
}

std::string ping_answer(const capture::PingTracker* tracker, std::chrono::steady_clock::time_point now) {
    // A missing tracker and a ping that is absent both end as the null answer. The test is on
    // presence, not value, so a ping of 0 is answered as "0".
    const auto ping = tracker ? tracker->current_ping(now) : std::nullopt;
    return ping ? std::to_string(static_cast<int32_t>(*ping)) : std::string(kNullAnswer);
}

Result<std::string> get_ping(const CommandCall& call) {
    auto state = app_state_of(call);
    if (!state) return fail(state.error());
    return ping_answer((*state)->ping.get(), std::chrono::steady_clock::now());
}

Result<std::string> get_clock_offset_ms(const CommandCall&) { return std::to_string(services::clock_offset_ms()); }

Result<std::string> combat_assist_presets(const CommandCall& call) {
    auto state = app_state_of(call);
    if (!state) return fail(state.error());
    if (!(*state)->settings) return fail(argument_error(call.command, "state", "state not managed"));
    auto& lock = assist::preset_storage_lock();
    assist::PresetStorageLock::Guard guard(lock);
    // Tested once the lock is held: a call that waited while another run
    // failed inside is refused as well.
    if (lock.poisoned()) return fail(std::string(assist::kPresetLockPoisoned));
    // Name and bind are read for each action, "list" included, although that branch uses neither.
    return run_preset_action(call.app, **state, call.args.get<std::string>("action"),
                             call.args.get<std::string>("name"), call.args.get<bool>("bind"));
}

void emit_preset_applied(AppHandle& app, AppState& state) {
    app.emit("assist-preset-applied", settings_object_text(state));
}

void apply_bound_preset(AppHandle& app, AppState& state, publish::LastAutoPreset& last) {
    if (!state.settings || !state.store) return;
    const auto character = store::own_character_key(*state.store);
    if (!character) return;
    {
        // Applied once per character: while it stays, the presets are not
        // read at all (the step would answer nothing after reading them).
        std::lock_guard guard(last.mutex);
        if (last.key == character) return;
    }
    auto& lock = assist::preset_storage_lock();
    if (lock.poisoned()) return;
    config::Settings& settings = *state.settings;
    // Carries the full presets from the load hook to the apply hook. Both capture it by reference,
    // so the hooks must not be used after this function returns.
    std::optional<assist::Presets> loaded;
    publish::AutoPresetHooks hooks;
    hooks.preset_storage_lock = &lock.mutex();
    hooks.load = [&]() -> Result<publish::PresetStore> {
        // Taken under the preset lock: a run that failed inside leaves it
        // poisoned and the step skips from then on.
        if (lock.poisoned()) return fail(std::string(assist::kPresetLockPoisoned));
        auto presets = assist::load_presets(settings);
        if (!presets) return fail(presets.error());
        publish::PresetStore view;
        // The step sees only the bindings and the preset names; the profiles' contents stay in
        // `loaded`. The view must be filled before the move below empties `presets`.
        view.bindings = presets->bindings;
        for (const auto& [name, profile] : presets->profiles) view.profiles.insert(name);
        loaded = std::move(*presets);
        return view;
    };
    hooks.apply = [&](const publish::PresetStore&, const std::string& name) -> Status {
        if (!loaded) return fail(std::string(assist::kPresetNotFound));
        auto applied = assist::apply_preset(settings, *loaded, name);
        if (!applied) return applied;
        LOG_INFO(assist::kPresetLogTarget, "[ASSIST_PRESET] automatic character={} preset={}", *character, name);
        return {};
    };
    hooks.emit_applied = [&] { emit_preset_applied(app, state); };
    try {
        (void)publish::run_auto_preset(character, last, hooks);
    } catch (...) {
        // It ended inside the preset lock: later calls are refused.
        lock.poison();
    }
}

}  // namespace app
