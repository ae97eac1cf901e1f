#pragma once
// The field-boss timers of the current server, exchanged with the web
// service: this player's fresh sightings go up, the timers the other players
// of the server shared come back into the timer store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gamedata/game_servers.h"

namespace services {
class HttpClient;
}

namespace app {

class AppHandle;

struct SharedScheduleTiming {
    std::chrono::milliseconds tick{2'000};     // re-binding the timer store
    std::chrono::milliseconds period{60'000};  // between exchanges of one scope
};

inline constexpr std::chrono::milliseconds kSharedScheduleRequestLimit{10'000};

// One exchange with the service at `base_url`: uploads the fresh local
// sightings of `scope` when allowed and a token is given (only to https or
// loopback), then reads the server's shared timers and merges them. Nothing
// on success, else the error text (a failed read wins over a failed upload).
std::optional<std::string> exchange_shared_boss_schedules(const services::HttpClient& client,
                                                          std::string_view base_url,
                                                          const gamedata::ServerScope& scope, std::string_view token,
                                                          bool upload_allowed);

// Starts the task: every tick it binds the timer store to the player's
// server scope; it exchanges at once when the scope changes, then once a
// period. Idle while no web service address is set.
void run_shared_boss_schedules(AppHandle& app, SharedScheduleTiming timing = {});

}  // namespace app
