/*
 * Decides whether an abnormal counts as passive by looking its id up in one of two id sets or in
 * both, depending on the server. The sets come from a JSON file in a reference folder or from the
 * embedded copy, read by the same parser. They are built once, by the first call to
 * passive_catalogue, and is_passive_abnormal calls it without a folder; a caller with a folder
 * therefore has to come first, or its file is ignored.
 */
#include "gamedata/passive_abnormals.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/embedded.h"
#include "common/json.h"
#include "gamedata/region.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kPassiveAbnormalsLog = "gamedata::passive_abnormals";
constexpr const char* kPassiveAbnormalsDocument = "data/passive_abnormals.json";

Result<std::unordered_set<uint32_t>> read_id_list(const common::json::Json& document, const char* key) {
    const auto list = document.find(key);
    if (list == document.end() || !list->is_array()) return fail(std::string("\"") + key + "\" is missing or not an array");
    std::unordered_set<uint32_t> ids;
    ids.reserve(list->size());
    // One bad value refuses the whole list; a repeated id is simply held once.
    for (const auto& id : *list) {
        if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX)
            return fail(std::string("\"") + key + "\" holds a value that is not an unsigned 32-bit id");
        ids.insert(static_cast<uint32_t>(id.get<uint64_t>()));
    }
    return ids;
}

Result<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code error;
    // A regular file only: a FIFO in its place must not stall start-up.
    if (!std::filesystem::is_regular_file(path, error)) return fail(path.string() + " is not a regular file");
    const auto size = std::filesystem::file_size(path, error);
    if (error) return fail(path.string() + ": " + error.message());
    // The size is tested before any byte is read, so an oversized file is not pulled into memory.
    if (size > common::json::kDefaultMaxInputBytes) return fail(path.string() + " is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path.string() + " cannot be opened");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(path.string() + " cannot be read");
    return text;
}

Result<PassiveCatalogue> load_compiled_in() {
    const auto text = common::embedded_file(kPassiveAbnormalsDocument);
    if (!text) return fail("not compiled in");
    return parse_passive_catalogue(*text);
}

}  // namespace

Result<PassiveCatalogue> parse_passive_catalogue(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the passive abnormal document is not an object");
    auto tw = read_id_list(*document, "tw");
    if (!tw) return fail(tw.error());
    auto global = read_id_list(*document, "global");
    if (!global) return fail(global.error());
    return PassiveCatalogue{std::move(*tw), std::move(*global)};
}

Result<PassiveCatalogue> load_passive_catalogue(const std::optional<std::filesystem::path>& reference_folder) {
    if (reference_folder) {
        const auto path = *reference_folder / kPassiveAbnormalsFileName;
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            auto text = read_small_file(path);
            // A file that is there but cannot be used is an error here, not a reason to fall back:
            // passive_catalogue makes that choice, so the cause can be logged.
            if (!text) return fail(text.error());
            auto parsed = parse_passive_catalogue(*text);
            if (!parsed) return fail(path.string() + ": " + parsed.error());
            return parsed;
        }
    }
    return load_compiled_in();
}

const PassiveCatalogue& passive_catalogue(const std::optional<std::filesystem::path>& reference_folder) {
    static const PassiveCatalogue catalogue = [&reference_folder] {
        auto loaded = load_passive_catalogue(reference_folder);
        // Without a folder the failed load was already the embedded one, so a second attempt is
        // made only when a folder was named.
        if (!loaded && reference_folder) {
            LOG_WARN(kPassiveAbnormalsLog, "passive abnormal list unreadable ({}): using the compiled-in list",
                     loaded.error());
            loaded = load_compiled_in();
        }
        if (!loaded) {
            LOG_WARN(kPassiveAbnormalsLog, "passive abnormal list unreadable ({}): no abnormal counts as passive",
                     loaded.error());
            return PassiveCatalogue{};
        }
        return std::move(*loaded);
    }();
    return catalogue;
}

bool is_passive_abnormal(uint32_t abnormal_id, bool server_known, uint16_t server_id) {
    const PassiveCatalogue& catalogue = passive_catalogue();
    if (server_known && is_global_server_id(server_id)) return catalogue.global.contains(abnormal_id);
    if (server_known && ((server_id >= 1001 && server_id <= 1018) || (server_id >= 2001 && server_id <= 2018)))
        return catalogue.tw.contains(abnormal_id);
    // With the server unknown or outside both groups, an id has to be in both lists. One found
    // only in tw counts on a server of the tw ranges above but not here, which keeps a buff from
    // being treated as passive on the strength of the wrong list.
    return catalogue.tw.contains(abnormal_id) && catalogue.global.contains(abnormal_id);
}

}  // namespace gamedata
