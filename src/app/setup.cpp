/*
 * Turns the data folder, the reference data and the saved settings into one AppState, then
 * registers that record and its shared members with the app handle. StartupServices is a table of
 * factories and loaders, and build_app_state calls an entry only when it is filled in, so parts
 * such as the store or the history can be left out and stay null. The calculator and the state
 * share the same store, name tables and ping tracker. The order follows need: the panic hook
 * early, the language before the name tables, the store before the calculator, and the settings
 * before what they switch on.
 */
#include "app/setup.h"

#include <utility>

#include "analysis/combat_power.h"
#include "analysis/dps_calculator.h"
#include "assist/combat_assist.h"
#include "app/app_handle.h"
#include "app/boss_skill_names.h"
#include "app/data_folder.h"
#include "app/diagnostic_report.h"
#include "app/history_commands.h"
#include "app/logging_commands.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "common/file_io.h"
#include "common/panic_hook.h"
#include "config/settings.h"
#include "desktop/icon_cache.h"
#include "gamedata/assist_catalogues.h"
#include "gamedata/field_boss.h"
#include "gamedata/rdps_catalogues.h"
#include "gamedata/region.h"
#include "history/fight_history.h"
#include "logging/logger.h"
#include "logging/packet_recorder.h"
#include "merchant/stock_handler.h"
#include "protocol/decoders/frame_stages.h"
#include "protocol/decoders/live_status.h"
#include "publish/profile_apply.h"
#include "services/http_client.h"
#include "store/artifact_siege.h"
#include "store/caches.h"
#include "store/character_switch.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store/field_boss_timers.h"

namespace app {
namespace {

// Each name completes a settings key, as "packets" does in "vavUzuve.trace.packets". A category
// missing from this list is not switched on at start-up, whatever the settings say.
constexpr const char* kTraceCategories[] = {"packets", "damage", "boss", "network", "npc"};

// The debug file when the settings ask for it.
void apply_debug_logging(const logging::SettingsAccess& access, const std::filesystem::path& data_folder,
                         const config::Settings& settings) {
    if (!settings.flag("vavUzuve.debugLoggingEnabled")) return;
    // A failure is logged and start-up goes on without the debug file; the setting keeps its
    // value, so the next start tries again.
    if (auto started = logging::apply_debug_logging_settings(access, data_folder, true); !started) {
        LOG_ERROR(kRootTarget, "{}", started.error());
    }
}

// Trace categories: only an exact "true" switches a category on.
void apply_trace_categories(const config::Settings& settings) {
    for (const char* category : kTraceCategories) {
        if (settings.flag(std::string("vavUzuve.trace.") + category)) logging::enable_trace_category(category, true);
    }
}

// Raw packet recording when the settings ask for it.
void apply_packet_recording(config::Settings& settings, const std::filesystem::path& data_folder) {
    if (!settings.flag("vavUzuve.saveRawPackets")) return;
    if (auto started = logging::set_packet_recording(true, data_folder); !started) {
        LOG_WARN(kRootTarget, "Packet recording could not start: {}", started.error());
        (void)settings.set_setting("vavUzuve.saveRawPackets", "false");
    }
}

// Registers a member under its own type. A null member is skipped, and so is a type the handle
// already manages: the first one registered stays, so a repeated hand-over does not replace an
// object that others may hold.
template <typename T>
void manage_member(AppHandle& app, const std::shared_ptr<T>& member) {
    if (member && !app.state<T>()) app.manage<T>(member);
}

}  // namespace

// Builds a fresh table on each call, so a caller can change or clear single entries without
// touching anyone else's. set_language also takes replace_npc_names from here, so a language
// change swaps names the same way as start-up.
StartupServices default_startup_services() {
    StartupServices s;
    // The hooks are installed here, before the store exists, so they are in place when it is first
    // used. A caller that supplies its own new_data_storage goes without them unless it sets them
    // itself.
    s.new_data_storage = [] {
        // A character switch starts the combat assist afresh.
        store::set_assist_reset_hook([] {
            auto& assist = assist::combat_assist_state();
            // Held exclusively while the whole value is replaced, so no other holder of the mutex
            // sees a half-reset state.
            std::unique_lock lock(assist.mutex);
            assist.value = assist::CombatAssistState{};
        });
        // Live status fills in only what the rows do not show yet.
        protocol::set_known_power_lookups({analysis::lookup_gear_score, analysis::lookup_combat_power});
        // The merchant's stock packets go to the merchant state.
        protocol::set_merchant_stock_handler(merchant::handle_merchant_stock_packet);
        return store::new_data_storage();
    };
    s.load_disk_caches = [](store::StoreLock& store, const std::filesystem::path& folder) {
        store::load_disk_caches(store, folder.string());
    };
    s.replace_skill_families = [](store::StoreLock& store, const SkillFamilies& families) {
        // One exclusive lock spans both families, so a reader under the lock sees neither an
        // emptied set nor new heal families beside old damage families. The sets are cleared first
        // because insert only adds.
        std::unique_lock lock(store.mutex);
        store.data.heal_skill_families.clear();
        store.data.heal_skill_families.insert(families.heal.begin(), families.heal.end());
        store.data.damage_skill_families.clear();
        store.data.damage_skill_families.insert(families.damage.begin(), families.damage.end());
    };
    s.record_region = [](store::StoreLock& store, const std::string& region) { store::record_region(store, region); };
    s.new_npc_name_table = [](const std::set<int32_t>& field_boss_codes) {
        auto table = std::make_shared<store::NpcNameTable>();
        // No lock is needed while filling: nobody else has the table until it is returned.
        for (int32_t code : field_boss_codes) table->field_boss_codes.insert(static_cast<store::MobCode>(code));
        return table;
    };
    s.replace_npc_names = [](store::NpcNameTable& table, i18n::NpcNames names) {
        std::unique_lock lock(table.mutex);
        // Cleared first, so a code that the new language does not name loses its old name rather
        // than keeping one in the previous language.
        table.npcs.clear();
        for (auto& [code, entry] : names) {
            table.npcs[static_cast<store::MobCode>(code)] = store::NpcNameEntry{std::move(entry.name), entry.is_boss};
        }
    };
    s.new_ping_tracker = [] { return std::make_shared<capture::PingTracker>(); };
    s.new_port_detector = [] { return std::make_shared<capture::CombatPortDetector>(); };
    s.open_fight_history = [](const std::filesystem::path& data_folder) {
        return history::open_fight_history(data_folder);
    };
    return s;
}

// Wraps the settings as two plain functions for the logging code. Each holds a share of the
// settings object, so it lives as long as either function does. `set` drops the save result, so
// its callers do not learn of a failed write.
logging::SettingsAccess settings_access(std::shared_ptr<config::Settings> settings) {
    return logging::SettingsAccess{
        .get = [settings](std::string_view key) { return settings->get_setting(key); },
        .set = [settings](std::string_view key,
                          const std::string& value) { (void)settings->set_setting(std::string(key), value); },
    };
}

// Works on local pointers and moves them into the state only at the end, so nothing is visible
// through the handle until hand_over_state runs. Failures along the way are mostly logged or leave
// a part empty; a missing HTTP client is the one that panics here.
StartupHandoff build_app_state(const SetupOptions& options) {
    const StartupServices& services = options.services;

    // Data folder, created private when missing; a failure shows later, when
    // writes into it fail.
    const std::filesystem::path data_folder = options.data_folder ? *options.data_folder : choose_data_folder();
    if (auto created = create_data_folder(data_folder); !created) {
        LOG_DEBUG(kRootTarget, "[SETUP] data folder not created: {}", created.error());
    }
    LOG_DEBUG(kRootTarget, "[SETUP] data folder {}", logging::path_text_lossy(data_folder));

    // Installed as soon as the data folder is known, so that the steps below, including the panic
    // over the HTTP client, run with the hook in place.
    common::install_panic_hook(data_folder / "crash.log");
    LOG_DEBUG(kRootTarget, "[SETUP] panic hook installed");

    // Name tables, with the field-boss code set of the regional catalogue.
    auto language_tables = std::make_shared<i18n::NameTables>();
    std::set<int32_t> field_boss_codes;
    for (const auto& boss : gamedata::load_field_boss_catalogue().bosses) field_boss_codes.insert(boss.code);
    std::shared_ptr<store::NpcNameTable> npc_names;
    if (services.new_npc_name_table) npc_names = services.new_npc_name_table(field_boss_codes);
    LOG_DEBUG(kRootTarget, "[SETUP] name tables created, {} field-boss codes", field_boss_codes.size());

    // Reference data.
    const auto resource_folder =
        options.resource_folder ? options.resource_folder : executable_folder();
    // With neither a given folder nor a known program folder, the search starts from the current
    // directory.
    const auto reference_data_folder = find_reference_data_folder(resource_folder.value_or("."));
    // Both stay empty when no reference data is found. Start-up still goes on, and the store is
    // then given empty skill families.
    DotSkillSet dot_skill_ids;
    SkillFamilies families;
    if (reference_data_folder) {
        if (const auto& folder = reference_data_folder->folder()) {
            LOG_DEBUG(kRootTarget, "[SETUP] reference data {}", logging::path_text_lossy(*folder));
        } else {
            LOG_INFO(kRootTarget, "[SETUP] reference data: the copy built into the program");
        }
        dot_skill_ids = load_dot_skill_ids(*reference_data_folder);
        families = load_skill_families(*reference_data_folder);
        std::string language = "en";
        {
            // A first, temporary opening of the settings just for the language.
            auto early = config::Settings::load_settings(data_folder);
            // The name tables need the language before the lasting settings are loaded further
            // down. An unset language gives "en", and the block drops this first object before the
            // second load.
            language = early->get_setting("vavUzuve.language").value_or("en");
        }
        i18n::NpcNameSink npc_sink;
        if (npc_names && services.replace_npc_names) {
            // Captures by reference, which suffices because the sink is used within this block.
            // Without an NPC table or a replace function the sink stays empty.
            npc_sink = [&](i18n::NpcNames names) { services.replace_npc_names(*npc_names, std::move(names)); };
        }
        i18n::load_language_tables(*language_tables, npc_sink, *reference_data_folder, language);
        LOG_DEBUG(kRootTarget, "[SETUP] language tables loaded");
    }

    // The rDPS catalogues, read once here rather than on the first tick; a
    // fuller document in the reference-data folder takes the place of the
    // compiled-in one.
    gamedata::load_party_buff_catalog(reference_data_folder);
    // Both catalogue loads come before the calculator is made.
    gamedata::load_global_effect_catalog(reference_data_folder);
    // The assist catalogues are read on first use, there too when present.
    gamedata::set_assist_catalogue_folder(reference_data_folder);

    // Combat store.
    std::shared_ptr<store::StoreLock> store;
    if (services.new_data_storage) store = services.new_data_storage();
    // The disk caches and skill families go in while the store is still local, before the
    // calculator or any thread can use it.
    if (store) {
        if (services.load_disk_caches) services.load_disk_caches(*store, data_folder);
        if (services.replace_skill_families) services.replace_skill_families(*store, families);
    }
    LOG_DEBUG(kRootTarget, "[SETUP] combat store created");

    const int64_t now_ms = common::unix_time_ms();
    store::load_field_boss_timers(data_folder, now_ms);
    LOG_DEBUG(kRootTarget, "[SETUP] field-boss timers loaded");
    store::load_artifact_siege_cache(data_folder, common::unix_time_ms());
    LOG_DEBUG(kRootTarget, "[SETUP] artifact siege cache loaded");

    // A factory left empty gives a null member here, which hand_over_state later does not
    // register.
    auto ping = services.new_ping_tracker ? services.new_ping_tracker() : nullptr;
    auto port_detector = services.new_port_detector ? services.new_port_detector() : nullptr;
    // Receives the same store, name tables and ping tracker that go into the state below, so a
    // later language change or new packet data reaches it through the shared objects.
    auto calculator = analysis::new_dps_calculator(store, language_tables, npc_names, ping);
    LOG_DEBUG(kRootTarget, "[SETUP] ping tracker, port detector and calculator created");

    // Settings and what they switch on.
    auto settings = config::Settings::load_settings(data_folder);
    const auto access = settings_access(settings);
    // Must run before apply_debug_logging, which reads the debug switch from the same settings.
    // The other way round, the file of a recording that has ended would be opened again before
    // this check.
    if (close_debug_log_of_ended_recording(access)) {
        LOG_INFO(kRootTarget, "Debug log file not reopened: the recording that switched it on has ended");
    }
    apply_debug_logging(access, data_folder, *settings);
    apply_trace_categories(*settings);
    apply_packet_recording(*settings, data_folder);
    // No lock is taken for these fields because the calculator is still local; set_region, which
    // changes the region later, holds the calculator's mutex.
    calculator->show_phantom_entities = settings->flag("vavUzuve.showPhantomEntities") ? 1 : 0;
    // An unset region is looked up as empty text. Only a code that canonical_region_code
    // recognises reaches the calculator and the store; otherwise the calculator's region is left
    // as it was made.
    if (auto region = gamedata::canonical_region_code(settings->get_setting("vavUzuve.region").value_or(""))) {
        calculator->region = std::string(*region);
        if (store && services.record_region) services.record_region(*store, std::string(*region));
    }
    LOG_DEBUG(kRootTarget, "[SETUP] settings applied");

    auto boss_names = std::make_shared<BossNameStore>();
    boss_names->path = data_folder / kBossNamesFileName;
    boss_names->record = load_boss_names_cache(data_folder);
    LOG_INFO(kBossNamesTarget, "[BOSS_NAMES] cache: {} moves ({})", boss_names->record.names.size(),
             boss_names->record.updatedAt.value_or("never fetched"));

    auto state = std::make_shared<AppState>();
    // The local pointer is given up here, so changes to the calculator from the settings have to
    // come before this line.
    state->calculator.value = std::move(calculator);

    auto history = services.open_fight_history ? services.open_fight_history(data_folder) : nullptr;
    LOG_DEBUG(kRootTarget, "[SETUP] fight history opened");
    // The pages' icon cache: writes killed before their rename.
    if (const auto removed = common::remove_stale_temp_files(data_folder / desktop::kIconCacheFolder); removed > 0) {
        LOG_INFO(kRootTarget, "Removed {} leftover temporary file(s) in the icon cache", removed);
    }

    // The HTTP library has to be set up by now; start_program does that before it calls this
    // function.
    auto web_client = services::create_http_client();
    if (!web_client) common::panic(web_client.error());

    // The local pointers are empty after these moves, so steps that use them belong above.
    state->store = std::move(store);
    state->ping = std::move(ping);
    state->port_detector = std::move(port_detector);
    state->history = std::move(history);
    state->settings = std::move(settings);
    state->language_tables = std::move(language_tables);
    state->npc_names = std::move(npc_names);
    state->data_folder = data_folder;
    state->reference_data_folder = reference_data_folder;
    state->web_client = std::move(*web_client);
    state->boss_names = std::move(boss_names);
    LOG_DEBUG(kRootTarget, "[SETUP] application state assembled");
    // The skill ids travel beside the state because they are not part of it; start_program passes
    // them to the merchant runtime and the dispatcher.
    return StartupHandoff{std::move(state), std::move(dot_skill_ids)};
}

void hand_over_state(AppHandle& app, StartupHandoff& handoff) {
    if (auto managed = app.state<AppState>()) {
        LOG_DEBUG(kRootTarget, "[SETUP] application state already managed; the new one is discarded");
        // The caller's handoff now points at the state in use, so later steps do not work on the
        // discarded one. The skill ids stay those of the new build.
        handoff.state = std::move(managed);
    } else {
        app.manage<AppState>(handoff.state);
        LOG_DEBUG(kRootTarget, "[SETUP] application state handed to the shell");
    }
    // Commands reach the shared members by type as well.
    const AppState& state = *handoff.state;
    manage_member(app, state.settings);
    manage_member(app, state.history);
    // The history may be null when its service was left out, and it is dereferenced here, hence
    // the check.
    if (state.history) tell_pages_of_history_changes(app, *state.history);
    tell_pages_of_recording_changes(app);
    manage_member(app, state.store);
    manage_member(app, state.ping);
    manage_member(app, state.port_detector);
    // Starts without an applied profile; if the handle already manages one, this new object is
    // dropped and the old one stays.
    manage_member(app, std::make_shared<publish::LastAppliedProfile>());
    // Has to follow the registration of the settings: it looks them up in the handle by type, and
    // would return without setting its listener if they were not there yet.
    announce_settings_written(app);
}

// Runs both halves back to back. start_program calls them separately instead, because it starts
// the streaming page between them.
Result<StartupHandoff> setup_app(AppHandle& app, const SetupOptions& options) {
    auto handoff = build_app_state(options);
    hand_over_state(app, handoff);
    return handoff;
}

}  // namespace app
