#pragma once
// The cloud merchant's two start-up threads: its tool windows, and the
// helper program with its pipes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <unordered_set>

namespace store {
struct StoreLock;
struct NpcNameTable;
}  // namespace store
namespace i18n {
struct NameTables;
}
namespace capture {
class CombatPortDetector;
class PingTracker;
}  // namespace capture

namespace app {

class AppHandle;

// What the merchant runtime decodes the game connection with while it
// handles it itself: the shared combat side and its own copy of the DOT
// skill ids.
struct MerchantRuntimeInputs {
    std::shared_ptr<store::StoreLock> store;
    std::shared_ptr<i18n::NameTables> language_tables;
    std::shared_ptr<store::NpcNameTable> npc_names;
    std::shared_ptr<capture::PingTracker> ping;
    std::shared_ptr<capture::CombatPortDetector> port_detector;
    std::unordered_set<uint32_t> dot_skill_ids;
    // The single-instance guard's private folder: the helper's sockets live
    // there. Absent: the helper cannot be started through pkexec.
    std::optional<std::filesystem::path> pipe_folder;
    // Where the helper is looked for (the executable's folder).
    std::optional<std::filesystem::path> resource_folder;
};

// Thread body: while the merchant is in use, sends "merchant-state" when the
// merchant state changed and keeps the merchant card window closed.
void run_merchant_window_task(AppHandle& app);

// The window task manages one of these in the application and runs while
// it is there: it goes with the application's states (a test's application
// ends before the process), or when a test replaces it.
struct MerchantWindowToken {};

// Thread body: runs the merchant helper program and its pipes.
void run_merchant_runtime(AppHandle& app, MerchantRuntimeInputs inputs);

}  // namespace app
