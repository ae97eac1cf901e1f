/*
 * Answers the pages' requests for saved fights and tells the pages when those fights change. Each
 * command first gets its own handle from the store managed by the application, and fails with an
 * argument error if there is none. It then passes the request to the history or replay code and
 * returns text. Change messages travel the other way, from a watch on the history to an event for
 * the pages.
 */
#include "app/history_commands.h"

#include <memory>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "common/json_reader.h"
#include "history/commands.h"
#include "history/fight_history.h"
#include "replay_view/replay_view.h"

namespace app {
namespace {

// A copy of the handle: it shares the store's index cache.
Result<history::FightHistory> history_of(const CommandCall& call) {
    auto store = call.app.state<history::FightHistory>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    return history::FightHistory(*store);
}

std::string id_of(const CommandCall& call) { return call.args.get<std::string>("id"); }

// Kept among the app's states: dropped with them, it stops the telling.
struct HistoryChangeWatch {
    std::shared_ptr<void> watch;
};

}  // namespace

void tell_pages_of_history_changes(AppHandle& app, const history::FightHistory& history) {
    // The callback holds `app` by reference, so the watch must not outlive it; keeping the watch
    // among the app's own states ties the two together.
    auto watch = history::watch_history_changes(history, [&app](const history::HistoryChange& change) {
        common::json::Json payload = {{"change", std::string(change.kind)}};
        if (!change.id.empty()) payload["id"] = std::string(change.id);
        app.emit(kHistoryChangedEvent, payload.dump());
    });
    // The returned watch has to be stored: letting go of the last reference ends the
    // notifications, so without this line they would stop as the function returns.
    app.manage(std::make_shared<HistoryChangeWatch>(HistoryChangeWatch{std::move(watch)}));
}

Result<std::string> get_fight_history(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    return common::json::to_text(history::collect_fight_history(*store));
}

Result<std::string> get_replay_fights(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    return common::json::to_text(history::collect_replay_fights(*store));
}

Result<std::string> get_fight_run_stats(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    std::vector<std::string> ids;
    // A call without "ids" is not an error; the statistics are then collected for an empty list.
    if (const auto* list = call.args.find("ids")) {
        // Only the first 256 elements are ever looked at.
        ids.reserve(std::min<size_t>(list->size(), history::kMaxRunStatsIds));
        // Ids keep the order they were sent in, and a repeated one takes another place in the
        // limit. Of 300 ids, the first 256 are used and the other 44 are never converted to
        // strings.
        for (const auto& id : *list) {
            if (ids.size() == history::kMaxRunStatsIds) break;
            ids.push_back(id.get<std::string>());
        }
    }
    return history::serialize_fight_run_stats(history::collect_fight_run_stats(*store, ids));
}

Result<std::string> load_fight(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    return history::load_fight(*store, id_of(call));
}

Result<std::string> load_fight_replay(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    return history::load_fight_replay(*store, id_of(call));
}

Result<std::string> load_replay_view(const CommandCall& call) {
    auto store = history_of(call);
    if (!store) return fail(store.error());
    std::shared_ptr<store::NpcNameTable> npc_names;
    // Without an app state the pointer stays null and the replay is loaded without a name table
    // instead of being refused. The local shared pointer owns the table while the raw pointer is
    // in use.
    if (auto state = call.app.state<AppState>()) npc_names = state->npc_names;
    return replay_view::load_replay_view(*store, id_of(call), npc_names.get());
}

}  // namespace app
