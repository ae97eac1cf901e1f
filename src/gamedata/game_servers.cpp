/*
 * Turns the embedded server document into one indexed table and answers questions about server
 * ids, codes and regions. parse_server_table checks and indexes the rows in a single pass and
 * gives up at the first bad one, so its table is complete or absent; server_table runs it once and
 * keeps the result. Functions that take a region first bring it to its canonical code, and the
 * region's server_block then decides which ids or codes can match.
 */
#include "gamedata/game_servers.h"

#include "common/embedded.h"
#include "common/json.h"
#include "common/text.h"
#include "gamedata/region.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kGameServersLog = "gamedata::game_servers";
constexpr const char* kServersDocument = "data/servers.json";

// Changes only a to z, so the bytes of other UTF-8 characters pass through and the locale has no
// influence. Table codes must already equal their own upper-case form, which is why a lookup that
// upper-cases its input can match them.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Ids shared by the "TW" and "KR" services.
bool is_shared_server_id(uint16_t id) { return (id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018); }

}  // namespace

Result<ServerTable> parse_server_table(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the server document is not an object");
    const auto rows = document->find("servers");
    if (rows == document->end() || !rows->is_array()) return fail("\"servers\" is missing or not an array");
    ServerTable table;
    table.rows.reserve(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        const auto id = row.is_object() ? row.find("id") : row.end();
        const auto name = row.is_object() ? row.find("name") : row.end();
        const auto code = row.is_object() ? row.find("code") : row.end();
        // A row that is not an object has end iterators for all three members and is refused here,
        // before anything is dereferenced. The id is compared as 64 bits, so 65537 is refused
        // instead of wrapping to 1.
        if (id == row.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT16_MAX)
            return fail("server " + std::to_string(i) + " has no unsigned 16-bit \"id\"");
        if (name == row.end() || !name->is_string() || code == row.end() || !code->is_string())
            return fail("server " + std::to_string(i) + " has no \"name\" or \"code\" text");
        GameServer server;
        server.id = static_cast<uint16_t>(id->get<uint64_t>());
        server.name = name->get<std::string>();
        server.code = code->get<std::string>();
        // Integer division leaves the thousands: 1018 gives 1 and 2001 gives 2, while 999 and 3000
        // are refused.
        switch (server.id / 1000) {
            case 1: server.faction = "Elyos"; break;
            case 2: server.faction = "Asmodian"; break;
            default: return fail("server id " + std::to_string(server.id) + " names no faction");
        }
        if (server.code.empty() || ascii_upper(server.code) != server.code)
            return fail("server " + std::to_string(server.id) + " has a code that is empty or not upper case");
        // The stored position is the row count before the push_back that ends this pass, so the
        // row must be appended last and exactly once.
        if (!table.by_id.emplace(server.id, table.rows.size()).second)
            return fail("server id " + std::to_string(server.id) + " is listed twice");
        // emplace leaves an existing entry alone, so the earliest row keeps a repeated code.
        table.first_by_code.emplace(server.code, server.id);
        if (is_global_server_id(server.id)) {
            // The hundreds digit picks the slot: for 1305, 13 % 10 - 1 is 2. The faction digit
            // drops out, so both factions share a block and a code must be unique across them. A
            // digit outside 1 to 5 would index past the array.
            auto& block = table.global_by_code[(server.id / 100) % 10 - 1];
            if (!block.emplace(server.code, server.id).second)
                return fail("code " + server.code + " occurs twice in the block of server " + std::to_string(server.id));
        }
        table.rows.push_back(std::move(server));
    }
    return table;
}

const ServerTable& server_table() {
    static const ServerTable table = [] {
        const auto text = common::embedded_file(kServersDocument);
        auto parsed = text ? parse_server_table(*text) : Result<ServerTable>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kGameServersLog, "server table unreadable ({}): every server is unknown", parsed.error());
            return ServerTable{};
        }
        return std::move(*parsed);
    }();
    return table;
}

// The pointer leads into the static table, which does not change once built, so it stays good for
// the rest of the run. An unknown id gives null.
const GameServer* server_name_by_id(uint16_t id) {
    const ServerTable& table = server_table();
    const auto it = table.by_id.find(id);
    return it == table.by_id.end() ? nullptr : &table.rows[it->second];
}

std::optional<uint16_t> first_server_id_by_code(std::string_view code) {
    const ServerTable& table = server_table();
    const auto it = table.first_by_code.find(ascii_upper(code));
    if (it == table.first_by_code.end()) return std::nullopt;
    return it->second;
}

std::optional<uint16_t> server_id_by_code(std::string_view code, std::string_view region) {
    const auto canonical = canonical_region_code(region);
    if (!canonical) return std::nullopt;
    const Region* row = region_by_code(*canonical);
    if (!row) return std::nullopt;
    if (!row->server_block) return first_server_id_by_code(code);
    // server_block counts from 1 and the array from 0, so block 3 reads slot 2, the slot the
    // parser fills for hundreds digit 3.
    const auto& block = server_table().global_by_code[*row->server_block - 1];
    const auto it = block.find(ascii_upper(common::trim_unicode_space(code)));
    if (it == block.end()) return std::nullopt;
    return it->second;
}

// Works from id ranges and never consults the server table, so a scope does not prove that the id
// has a row. The canonical region is stored, which lets scopes built from different spellings of
// one region compare equal.
std::optional<ServerScope> build_server_scope(std::string_view region, uint16_t server_id) {
    const auto canonical = canonical_region_code(region);
    if (!canonical) return std::nullopt;
    if (is_global_server_id(server_id)) {
        if (global_region_of_server(server_id) != canonical) return std::nullopt;
        return ServerScope{std::string(*canonical), server_id};
    }
    const Region* row = region_by_code(*canonical);
    if (row && !row->server_block && is_shared_server_id(server_id)) return ServerScope{std::string(*canonical), server_id};
    return std::nullopt;
}

}  // namespace gamedata
