/*
 * Answers which regional service a player belongs to and what wall clock its servers keep. The
 * region table is parsed once from a compiled-in document, and the code and server lookups below
 * read that shared table. Free text goes through canonical_region_code first, since region_by_code
 * compares bytes exactly. The offset calculation tries the override, then the table row, and falls
 * back to the European summer-time rule computed from the given instant.
 */
#include "gamedata/region.h"

#include <chrono>
#include <limits>
#include <mutex>


#include "common/embedded.h"
#include "common/json.h"
#include "common/text.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kRegionLog = "gamedata::region";
constexpr const char* kRegionsDocument = "data/regions.json";

// The European rule: summer time from the last Sunday of March to the last
// Sunday of October, switching at 01:00 UTC.
constexpr int32_t kEuropeSummerMinutes = 120;
constexpr int32_t kEuropeWinterMinutes = 60;
// 840 minutes is 14 hours; the limit applies in both directions.
constexpr int32_t kMaxOffsetOverride = 840;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The weekday's distance from Sunday (0..6) is subtracted, so a Sunday returns itself. With 31
// March 2025, a Monday, one day comes off and gives 30 March. Callers must pass the month's last
// day to get its last Sunday.
std::chrono::sys_days last_sunday_on_or_before(std::chrono::year_month_day day) {
    const std::chrono::sys_days days{day};
    const std::chrono::weekday weekday{days};
    return days - std::chrono::days{weekday.c_encoding()};  // Sunday encodes as 0
}

int32_t europe_offset_minutes(int64_t now_unix_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> now{milliseconds{now_unix_ms}};
    // floor rather than a truncating cast keeps the date right for instants before 1970 too.
    const year_month_day today{floor<days>(now)};
    const sys_days start = last_sunday_on_or_before(today.year() / March / 31);
    const sys_days end = last_sunday_on_or_before(today.year() / October / 31);
    // The interval is half open: exactly 01:00 UTC on the March Sunday is already summer, exactly
    // 01:00 UTC on the October Sunday is already winter.
    const bool summer = now >= start + hours{1} && now < end + hours{1};
    return summer ? kEuropeSummerMinutes : kEuropeWinterMinutes;
}

// Optional sign, then decimal digits only; fails on anything else or overflow.
std::optional<int32_t> parse_decimal_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Reached by empty text and by a lone sign; both fail rather than read as 0.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked on every digit so the 64-bit value cannot overflow on long input. The extra 1
        // lets 2147483648 through for the negative limit; the final range check then rejects it
        // when there was no minus sign.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

// One bad row fails the whole document, so a caller never gets a partial table.
Result<RegionTable> parse_region_table(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the region document is not an object");
    const auto rows = document->find("regions");
    if (rows == document->end() || !rows->is_array()) return fail("\"regions\" is missing or not an array");
    RegionTable table;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        common::json::ObjectReader reader((*rows)[i], "region " + std::to_string(i));
        Region region;
        region.code = reader.required<std::string>("code");
        region.name = reader.required<std::string>("name");
        region.utc_offset_minutes = reader.required<int32_t>("utcOffsetMinutes");
        const auto block = reader.optional<uint8_t>("serverBlock");
        if (auto status = reader.finish(); !status) return fail(status.error());
        if (region.code.empty()) return fail("region " + std::to_string(i) + " has an empty code");
        // canonical_region_code upper-cases only its input, so a lower-case letter in a table code
        // could never be matched.
        for (char c : region.code) {
            if (ascii_upper(c) != c) return fail("region code \"" + region.code + "\" is not upper case");
        }
        if (block) {
            if (*block < 1 || *block > 5) return fail("region \"" + region.code + "\" has a server block outside 1..5");
            region.server_block = *block;
        }
        // Codes and blocks must be unique because the lookups return the first hit. Rows without a
        // block skip the second test, so several of them may coexist.
        for (const Region& earlier : table) {
            if (earlier.code == region.code) return fail("region \"" + region.code + "\" is listed twice");
            if (block && earlier.server_block == region.server_block)
                return fail("server block " + std::to_string(*block) + " belongs to two regions");
        }
        table.push_back(std::move(region));
    }
    return table;
}

// The static is initialised once, even with concurrent first calls, and a failure is kept as an
// empty table without another attempt. Views and pointers handed out by the lookups stay valid
// because the table is never changed.
const RegionTable& region_table() {
    static const RegionTable table = [] {
        const auto text = common::embedded_file(kRegionsDocument);
        // A missing document is turned into a failed result so that it shares the warning path
        // with a parse error.
        auto parsed = text ? parse_region_table(*text) : Result<RegionTable>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kRegionLog, "region table unreadable ({}): every region is unknown", parsed.error());
            return RegionTable{};
        }
        return std::move(*parsed);
    }();
    return table;
}

std::optional<std::string_view> canonical_region_code(std::string_view text) {
    const std::string_view trimmed = common::trim_unicode_space(text);
    for (const Region& region : region_table()) {
        if (region.code.size() != trimmed.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < trimmed.size() && equal; ++i) equal = ascii_upper(trimmed[i]) == region.code[i];
        // The view refers to the table's string, not to `text`, so it outlives the caller's
        // buffer. Blank input matches nothing because the parser refuses empty codes.
        if (equal) return std::string_view(region.code);
    }
    return std::nullopt;
}

const Region* region_by_code(std::string_view canonical_code) {
    for (const Region& region : region_table()) {
        if (region.code == canonical_code) return &region;
    }
    return nullptr;
}

bool is_global_server_id(uint16_t server_id) {
    // The last two digits are tested apart from the range: 1150 passes, while 1100 and 1151 fail
    // although both lie within 1100..1599.
    const int rest = server_id % 100;
    return rest >= 1 && rest <= 50 &&
           ((server_id >= 1100 && server_id <= 1599) || (server_id >= 2100 && server_id <= 2599));
}

std::optional<std::string_view> global_region_of_server(uint16_t server_id) {
    if (!is_global_server_id(server_id)) return std::nullopt;
    // Server 2305 gives 23, then block 3; 1305 gives the same block, so both thousands share a
    // region.
    const int block = (server_id / 100) % 10;
    for (const Region& region : region_table()) {
        // An empty server_block compares unequal to any number, so regions without a block are
        // never chosen.
        if (region.server_block == block) return std::string_view(region.code);
    }
    return std::nullopt;
}

bool is_global_region(std::optional<std::string_view> text) {
    if (!text) return false;
    const auto code = canonical_region_code(*text);
    if (!code) return false;
    const Region* region = region_by_code(*code);
    return region && region->server_block.has_value();
}

bool is_global_service(std::optional<uint16_t> local_server_id, std::optional<std::string_view> region_setting) {
    // A known server id settles the question even when the answer is false; the region setting is
    // not consulted then.
    if (local_server_id) return is_global_server_id(*local_server_id);
    return is_global_region(region_setting);
}

int32_t server_utc_offset_minutes(std::optional<std::string_view> region_setting,
                                  std::optional<std::string_view> offset_override, int64_t now_unix_ms) {
    if (offset_override) {
        const auto value = parse_decimal_i32(*offset_override);
        // An override that is malformed or out of range, such as "841", is ignored and the region
        // decides.
        if (value && *value >= -kMaxOffsetOverride && *value <= kMaxOffsetOverride) return *value;
    }
    const auto code = region_setting ? canonical_region_code(*region_setting) : std::nullopt;
    // "EU", and a region that is absent or unknown, follow the European rule.
    if (code && *code != "EU") {
        // Other regions use their fixed table offset all year, with no summer time.
        if (const Region* region = region_by_code(*code)) return region->utc_offset_minutes;
    }
    return europe_offset_minutes(now_unix_ms);
}

}  // namespace gamedata
