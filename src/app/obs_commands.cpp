/*
 * Switches the streaming page's server and changes what it displays. Both commands work on the obs
 * part of the application state: one turns the server on or off and stores the choice, the other
 * decodes a display and replaces the current one under its lock. At start-up the stored choice is
 * read back and the server is started through the same function the command uses.
 */
#include "app/obs_commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_util.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "publish/obs_server.h"
#include "publish/obs_source.h"

namespace app {
namespace {

using common::json::Json;

constexpr const char* kObsEnabledKey = "vavUzuve.obsEnabled";
// The order matters: read_field selects the member and its type by position here, and the array
// form of a display uses the same positions. Index 2, for example, is the limit in both.
constexpr const char* kDisplayKeys[] = {"mode", "stat", "limit", "pinOwn", "descending", "rowHeight"};

// One field of the display, by its place in the declared order.
Status read_field(const Json& value, size_t index, publish::Display& display) {
    const char* key = kDisplayKeys[index];
    auto wrong = [key](const char* expected) {
        return fail(std::string("invalid type for `") + key + "`: expected " + expected);
    };
    // Index 5, the row height, is handled by the default branch, so a key added to the list
    // without its own case would be read as a row height.
    switch (index) {
        case 0:
        case 1:
            if (!value.is_string()) return wrong("a string");
            (index == 0 ? display.mode : display.stat) = value.get<std::string>();
            return {};
        case 2:
            if (!value.is_number_unsigned()) return wrong("a non-negative integer");
            display.limit = value.get<uint64_t>();
            return {};
        case 3:
        case 4:
            if (!value.is_boolean()) return wrong("a boolean");
            (index == 3 ? display.pinOwn : display.descending) = value.get<bool>();
            return {};
        default:
            // The type is tested before the value is read, and the range before it is narrowed:
            // 4294967296 would otherwise become 0.
            if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
                return wrong("an unsigned 32-bit integer");
            }
            display.rowHeight = value.get<uint32_t>();
            return {};
    }
}

// Accepts two forms. An object must have all six keys, and extra ones are ignored; an array must
// have exactly six elements. The first bad field ends the decoding, so a partly filled display is
// not returned.
Result<publish::Display> decode_display(const Json& value) {
    publish::Display display;
    if (value.is_object()) {
        for (size_t i = 0; i < std::size(kDisplayKeys); ++i) {
            auto member = value.find(kDisplayKeys[i]);
            if (member == value.end()) return fail(std::string("missing field `") + kDisplayKeys[i] + "`");
            if (auto read = read_field(*member, i, display); !read) return fail(read.error());
        }
        return display;
    }
    if (value.is_array()) {
        if (value.size() != std::size(kDisplayKeys)) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Display with 6 elements");
        }
        for (size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_field(value[i], i, display); !read) return fail(read.error());
        }
        return display;
    }
    return fail("invalid type: expected struct Display");
}

}  // namespace

Result<std::string> configure_obs_source(const CommandCall& call) {
    auto state = app_state_of(call);
    if (!state) return fail(state.error());
    const bool enabled = call.args.get<bool>("enabled");
    if (auto switched = publish::set_obs_source_enabled((*state)->obs, enabled); !switched) {
        return fail(switched.error());
    }
    // Comes after the switch so that a failed one leaves the stored choice alone. The result of
    // storing is ignored: the server stays as switched.
    if ((*state)->settings) (void)(*state)->settings->set_setting(kObsEnabledKey, enabled ? "true" : "false");
    return json_answer(Json(std::string(publish::kObsPageAddress)));
}

Result<std::string> set_obs_display(const CommandCall& call) {
    auto state = app_state_of(call);
    if (!state) return fail(state.error());
    const Json* value = call.args.find("display");
    if (!value) return fail(argument_error(call.command, "display", "missing required key display"));
    auto display = decode_display(*value);
    if (!display) return fail(argument_error(call.command, "display", display.error()));
    // Taken only after decoding has succeeded, so bad input leaves the current display untouched
    // and nobody waits on the lock during parsing. It is exclusive because the whole display is
    // replaced.
    std::unique_lock lock((*state)->obs.display_lock);
    (*state)->obs.display = publish::normalise_display(std::move(*display));
    return std::string(kNullAnswer);
}

void start_obs_source_at_startup(AppState& state) {
    if (!state.settings || !state.settings->flag(kObsEnabledKey)) return;
    // On failure the stored choice is cleared, so the next start returns at the check above
    // instead of trying again.
    if (auto started = publish::set_obs_source_enabled(state.obs, true); !started) {
        // A start-up message: the root module's, like the rest of the start.
        LOG_WARN("movrix_dps_lib", "[OBS_SOURCE] startup: {}", started.error());
        (void)state.settings->set_setting(kObsEnabledKey, "false");
    }
}

}  // namespace app
