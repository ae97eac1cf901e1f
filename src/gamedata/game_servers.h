#pragma once
// The game servers: a 16-bit id on the wire, a display name and a short code
// (what a player's server tag shows), with the lookups by id and by code and
// the pairing of a region with a server id.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace gamedata {

struct GameServer {
    uint16_t id = 0;
    std::string name;
    std::string code;
    // "Elyos" for ids 1xxx, "Asmodian" for ids 2xxx.
    std::string_view faction;
};

struct ServerScope {
    std::string region;  // canonical region code
    uint16_t server_id = 0;

    bool operator==(const ServerScope&) const = default;
};

struct ServerTable {
    std::vector<GameServer> rows;  // table order
    std::unordered_map<uint16_t, std::size_t> by_id;
    // First row in table order per code.
    std::unordered_map<std::string, uint16_t> first_by_code;
    // Global-service rows per hundreds digit (index digit - 1), by code.
    std::array<std::unordered_map<std::string, uint16_t>, 5> global_by_code;
};

// Reads the server document ("servers": [{id, name, code}] in table order).
Result<ServerTable> parse_server_table(std::string_view json_text);

// The compiled-in table, read on first use; empty when it cannot be read.
const ServerTable& server_table();

const GameServer* server_name_by_id(uint16_t id);

// Upper-cases the code (not trimmed) and answers the first row's id.
std::optional<uint16_t> first_server_id_by_code(std::string_view code);

// The server with that code within a region: "TW"/"KR" take the first row;
// a global-service region looks among its own block's ids.
std::optional<uint16_t> server_id_by_code(std::string_view code, std::string_view region);

std::optional<ServerScope> build_server_scope(std::string_view region, uint16_t server_id);

}  // namespace gamedata
