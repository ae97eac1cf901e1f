/*
 * Serves single fields from a JSON document compiled into the program. The first look-up parses it
 * into a static value, and checklist_metadata_field then steps through section, id and field. JSON
 * null stands for any failure along the way, from an unreadable document to a missing field, so
 * callers have one case to handle.
 */
#include "gamedata/checklist_metadata.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kChecklistMetadataLog = "gamedata::checklist_metadata";
constexpr const char* kChecklistMetadataDocument = "data/checklist_metadata.json";

// The look-ups return references, so a miss needs a null value that outlives the call.
const nlohmann::json& null_json() {
    static const nlohmann::json null;
    return null;
}

// Accepts any JSON value. A null from an earlier step is not an object and yields null again,
// which lets calls be nested without checks.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return null_json();
    const auto found = object.find(key);
    return found == object.end() ? null_json() : *found;
}

}  // namespace

nlohmann::json parse_checklist_metadata(std::string_view text, std::string* error) {
    auto document = common::json::parse_strict(text);
    if (!document) {
        if (error) *error = document.error();
        return nullptr;
    }
    if (!document->is_object()) {
        if (error) *error = "the document is not an object";
        return nullptr;
    }
    return std::move(*document);
}

const nlohmann::json& load_checklist_metadata() {
    static const nlohmann::json metadata = [] {
        const auto text = common::embedded_file(kChecklistMetadataDocument);
        // This text is logged when there is no document; a parse failure overwrites it.
        std::string error = "not compiled in";
        nlohmann::json parsed = text ? parse_checklist_metadata(*text, &error) : nlohmann::json();
        // Null is a clear failure sign, because the parser accepts only objects and a document
        // holding just null is refused.
        if (parsed.is_null()) {
            LOG_WARN(kChecklistMetadataLog, "{} cannot be read, the checklist has no caps: {}",
                     kChecklistMetadataDocument, error);
        }
        return parsed;
    }();
    return metadata;
}

const nlohmann::json& checklist_metadata_field(std::string_view section, uint64_t id, std::string_view field) {
    // Evaluated from the inside out. Ids are looked up as plain decimal text, so 7 finds "7" but
    // not "07".
    return member(member(member(load_checklist_metadata(), section), std::to_string(id)), field);
}

}  // namespace gamedata
