#pragma once
// The history and replay pages' reading commands. All are async: the whole
// body runs on the blocking pool on a copy of the fight history handle.

#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"

namespace history {
class FightHistory;
}

namespace app {

// Sent to the pages once a change of the saved fights is written:
// {"change": "save" | "delete" | "deleteAll" | "upload", "id": fight id}
// ("deleteAll" has no id). A save covers every saver: the fight save task,
// the packet-log replay, an import and `save_fight`.
inline constexpr std::string_view kHistoryChangedEvent = "history-changed";

// Sends kHistoryChangedEvent for every change of `history`'s folder made in
// this process, for as long as `app` holds its state.
void tell_pages_of_history_changes(AppHandle& app, const history::FightHistory& history);

Result<std::string> get_fight_history(const CommandCall& call);
Result<std::string> get_replay_fights(const CommandCall& call);
Result<std::string> get_fight_run_stats(const CommandCall& call);
Result<std::string> load_fight(const CommandCall& call);
Result<std::string> load_fight_replay(const CommandCall& call);
// Holds the shared NPC name table for the length of the call.
Result<std::string> load_replay_view(const CommandCall& call);

}  // namespace app
