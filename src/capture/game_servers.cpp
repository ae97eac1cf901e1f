#include "capture/game_servers.h"

namespace capture {

// The server table is not filled in yet: no code is known.
std::optional<uint16_t> first_server_id_by_code(std::string_view) { return std::nullopt; }

}  // namespace capture
