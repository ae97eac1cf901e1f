#pragma once
// The one record of the program's shared state. Built once by the setup
// step, then managed by the application handle (looked up by type) for the
// rest of the process. The record has no lock: each member that changes
// after start-up carries its own lock or is a shared handle with one.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/reference_data.h"
#include "publish/obs_source.h"

namespace store {
struct StoreLock;  // DataStorage behind its reader-writer lock
struct NpcNameTable;
}  // namespace store
namespace analysis {
struct DpsCalculator;
}
namespace capture {
class CombatPortDetector;
class PingTracker;
}
namespace history {
class FightHistory;
}
namespace config {
class Settings;
}
namespace i18n {
struct NameTables;
}
namespace services {
class HttpClient;
}

namespace app {

class AppHandle;
struct BossNameStore;

template <typename T>
struct Locked {
    mutable std::mutex mutex;
    T value;
};

struct AppState {
    // Combat-assist panels (window labels) that last reported content.
    Locked<std::set<std::string>> assist_content_panels;
    // Panels whose manual drag started, with the instant it began.
    Locked<std::map<std::string, std::chrono::steady_clock::time_point>> assist_drag_starts;
    publish::ObsSourceState obs;
    std::shared_ptr<store::StoreLock> store;
    // Take before the store's read lock; no store write lock while computing.
    Locked<std::unique_ptr<analysis::DpsCalculator>> calculator;
    std::shared_ptr<capture::PingTracker> ping;
    std::shared_ptr<capture::CombatPortDetector> port_detector;
    std::shared_ptr<history::FightHistory> history;
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<i18n::NameTables> language_tables;
    std::shared_ptr<store::NpcNameTable> npc_names;
    std::filesystem::path data_folder;
    // A folder found at start, else the copy built into the program.
    std::optional<common::ReferenceData> reference_data_folder;
    std::shared_ptr<services::HttpClient> web_client;
    std::shared_ptr<BossNameStore> boss_names;
    std::atomic<bool> pvp_mode{false};

    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
};

// The managed record; a lookup before the setup step handed it over is a
// programming error and panics.
std::shared_ptr<AppState> app_state(const AppHandle& app);

}  // namespace app
