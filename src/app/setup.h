#pragma once
// The setup step: decides the folders, loads the reference data and stored
// state the program starts from, opens the settings, applies the logging
// settings and builds the application state, then hands the state to the
// application handle. Runs once, on the main thread, under the window shell
// or headless (meterctl, tests).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/app_state.h"
#include "app/startup_files.h"
#include "common/result.h"
#include "i18n/lookup.h"

namespace config {
class Settings;
}
namespace logging {
struct SettingsAccess;
}

namespace app {

class AppHandle;
struct AppState;

// The parts of the start-up that belong to the combat store, the ping
// tracker, the combat port detector and the fight history; tests replace
// them. A service left empty leaves its member of the state empty (or the
// step undone).
struct StartupServices {
    // An empty combat store behind its lock.
    std::function<std::shared_ptr<store::StoreLock>()> new_data_storage;
    // Reads the store's disk caches from the data folder.
    std::function<void(store::StoreLock&, const std::filesystem::path&)> load_disk_caches;
    // Replaces the store's heal- and damage-family sets under its write lock.
    std::function<void(store::StoreLock&, const SkillFamilies&)> replace_skill_families;
    // Sets the store's region (a canonical region code).
    std::function<void(store::StoreLock&, const std::string&)> record_region;
    // An empty NPC-name table holding the field-boss code set.
    std::function<std::shared_ptr<store::NpcNameTable>(const std::set<int32_t>& field_boss_codes)> new_npc_name_table;
    // Replaces the NPC-name map under the table's write lock.
    std::function<void(store::NpcNameTable&, i18n::NpcNames)> replace_npc_names;
    std::function<std::shared_ptr<capture::PingTracker>()> new_ping_tracker;
    // Nothing confirmed, no manual device.
    std::function<std::shared_ptr<capture::CombatPortDetector>()> new_port_detector;
    // The fight history of the folder "history" in the data folder.
    std::function<std::shared_ptr<history::FightHistory>(const std::filesystem::path&)> open_fight_history;
};

// The services as the program wires them.
StartupServices default_startup_services();

struct SetupOptions {
    // The data folder to use; chosen from the environment when absent.
    std::optional<std::filesystem::path> data_folder;
    // The folder the reference-data candidates start from; the executable's
    // folder when absent (the working folder when that cannot be told).
    std::optional<std::filesystem::path> resource_folder;
    StartupServices services = default_startup_services();
};

// What the rest of the start-up takes over from the first half.
struct StartupHandoff {
    std::shared_ptr<AppState> state;
    DotSkillSet dot_skill_ids;
};

// The settings store as the logging module reads and writes it (every write
// saves the settings file).
logging::SettingsAccess settings_access(std::shared_ptr<config::Settings> settings);

// The first half of the setup step: every member of the state, in order.
// Never fails in practice: the HTTP client only allocates (the library's own
// set-up runs earlier, at program start).
StartupHandoff build_app_state(const SetupOptions& options);

// Hands the state to `app`, managed by type, with the shared members that
// commands look up by type; a state that is already managed is kept and the
// new one discarded (which stops its streaming-page server).
void hand_over_state(AppHandle& app, StartupHandoff& handoff);

// Builds the state and hands it over.
Result<StartupHandoff> setup_app(AppHandle& app, const SetupOptions& options);

}  // namespace app
