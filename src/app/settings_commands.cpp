#include "overlay/tool_windows.h"
#include "app/settings_commands.h"

#include <algorithm>

#include "analysis/dps_calculator.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/performance_commands.h"
#include "app/setup.h"
#include "config/settings.h"
#include "gamedata/region.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "publish/performance_profile.h"
#include "store/identities.h"

namespace app {
namespace {

using common::json::Json;

constexpr const char* kSettingsCommandsLog = "movrix_dps_lib::settings";

Result<std::shared_ptr<AppState>> settings_state(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->settings) return fail(argument_error(call.command, "state", "state not managed"));
    return state;
}

// `unsaved`: the program holds the value but has not written it yet (another
// process holds the settings lock); a later event without it says it is.
void emit_setting_changed(AppHandle& app, const std::string& key, const std::string& value, bool unsaved = false) {
    // Keys and values come from pages and files: never fail on bad UTF-8.
    std::string text = R"({"key":)" + Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) +
                       R"(,"value":)" + Json(value).dump(-1, ' ', false, Json::error_handler_t::replace) +
                       (unsaved ? R"(,"unsaved":true})" : "}");
    app.emit("setting-changed", text);
}

// Made in memory, to be written once the lock is free: the program holds it.
bool kept_unsaved(const Status& saved) {
    return !saved && saved.error().starts_with(config::kSettingsNotSavedYet);
}

// A stored secret leaves the program only as this mask: in answers, in the
// events every page hears, in a mirrored control.
std::string shown_value(std::string_view key, std::string value) {
    if (is_secret_setting(key) && !value.empty()) return std::string(kSecretMask);
    return value;
}

bool is_dock_layout_key(std::string_view key) {
    return key == "tools.dock.scale" || key == "tools.dock.orientation" || key == "tools.dock.iconSize";
}

}  // namespace

bool is_secret_setting(std::string_view key) {
    return key == config::kUploadTokenKey || key == "vavUzuve.partnerKey";
}

void announce_settings_written(AppHandle& app) {
    auto settings = app.state<config::Settings>();
    if (!settings) return;
    settings->set_written_listener([&app, store = settings.get()](const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            // A key a kept change removed has no value to show.
            if (auto value = store->get_setting(key)) emit_setting_changed(app, key, shown_value(key, *value));
        }
    });
}

void stop_announcing_settings_written(AppHandle& app) {
    if (auto settings = app.state<config::Settings>()) settings->set_written_listener({});
}

Status save_settings_at_exit(AppHandle& app) {
    auto settings = app.state<config::Settings>();
    if (!settings) return {};
    return settings->save_at_exit();
}

void fit_dock_window(AppHandle& app) {
    auto state = app.state<AppState>();
    overlay::fit_dock_window(app, state ? state->settings.get() : nullptr);
}

std::string settings_object_text(AppState& state) {
    auto settings = state.settings ? state.settings->all_settings() : std::map<std::string, std::string>{};
    settings["assist.pvpMode"] = state.pvp_mode.load() ? "true" : "false";
    Json answer = Json::object();
    for (auto& [key, value] : settings) answer[key] = shown_value(key, std::move(value));
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> get_settings(const CommandCall& call) {
    auto state = settings_state(call);
    if (!state) return fail(state.error());
    return settings_object_text(**state);
}

Result<std::string> update_settings(const CommandCall& call) {
    auto state = settings_state(call);
    if (!state) return fail(state.error());
    config::Settings& settings = *(*state)->settings;
    const auto key = call.args.get<std::string>("key");
    const auto value = call.args.get<std::string>("value");
    const bool performance_switch = publish::is_performance_key(key);
    // The mask read back from a page is no new secret: the stored one stays.
    if (is_secret_setting(key) && value == kSecretMask) {
        return json_answer(Json(shown_value(key, settings.get_setting(key).value_or(""))));
    }
    if (performance_switch && value != "true" && value != "false") {
        const std::string stored = settings.get_setting(key).value_or("");
        emit_setting_changed(call.app, key, stored);
        return json_answer(Json(stored));
    }
    // A failed save keeps the value in memory (the next save writes it), so
    // the side effects and the event still follow it; the page is told.
    const Status saved = settings.set_setting(key, value);
    // Refused as too large: nothing changed, so nothing follows.
    if (!saved && saved.error().starts_with(config::kSettingsTooLarge)) return fail(saved.error());
    if (performance_switch || key == publish::kMinimalModeKey) apply_performance_profile(call.app);
    if (is_dock_layout_key(key)) {
        auto labels = call.app.window_labels();
        if (std::find(labels.begin(), labels.end(), "tool_dock") != labels.end()) fit_dock_window(call.app);
    }
    emit_setting_changed(call.app, key, shown_value(key, value), kept_unsaved(saved));
    if (!saved) return fail(saved.error());
    return json_answer(Json(shown_value(key, value)));
}

Result<std::string> mirror_setting_input(const CommandCall& call) {
    if (call.window_label != "tool_settings") return fail("Only the settings window can mirror controls");
    const Json* payload = call.args.find("payload");
    if (payload && payload->is_object()) {
        const auto key = payload->find("key");
        const auto value = payload->find("value");
        if (key != payload->end() && key->is_string() && is_secret_setting(key->get<std::string>()) &&
            value != payload->end() && value->is_string()) {
            Json masked = *payload;
            masked["value"] = shown_value(key->get<std::string>(), value->get<std::string>());
            call.app.emit_to("main", "settings-input", masked.dump(-1, ' ', false, Json::error_handler_t::replace));
            return std::string(kNullAnswer);
        }
    }
    call.app.emit_to("main", "settings-input", payload ? payload->dump() : std::string(kNullAnswer));
    return std::string(kNullAnswer);
}

Result<std::string> clear_settings(const CommandCall& call) {
    auto state = settings_state(call);
    if (!state) return fail(state.error());
    const Status cleared = (*state)->settings->clear_all();
    apply_performance_profile(call.app);
    if (!cleared) return fail(cleared.error());
    return std::string(kNullAnswer);
}

Result<std::string> set_region(const CommandCall& call) {
    auto state = settings_state(call);
    if (!state) return fail(state.error());
    const auto region = call.args.get<std::string>("region");
    const auto code = gamedata::canonical_region_code(region);
    {
        std::lock_guard lock((*state)->calculator.mutex);
        if (auto& calculator = (*state)->calculator.value) {
            calculator->region = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
        }
    }
    if (code && (*state)->store) store::record_region(*(*state)->store, std::string(*code));
    if (auto saved = (*state)->settings->set_setting("vavUzuve.region", region); !saved) return fail(saved.error());
    return std::string(kNullAnswer);
}

Result<std::string> set_language(const CommandCall& call) {
    auto state = settings_state(call);
    if (!state) return fail(state.error());
    const auto language = call.args.get<std::string>("language");
    LOG_INFO(kSettingsCommandsLog, "Language change requested: {}", language);
    const auto& folder = (*state)->reference_data_folder;
    if (folder && (*state)->language_tables) {
        i18n::NpcNameSink npc_sink;
        if (auto npc_names = (*state)->npc_names) {
            npc_sink = [npc_names](i18n::NpcNames names) {
                default_startup_services().replace_npc_names(*npc_names, std::move(names));
            };
        }
        i18n::load_language_tables(*(*state)->language_tables, npc_sink, *folder, language);
    } else {
        LOG_WARN(kSettingsCommandsLog, "No i18n data dir available for language reload");
    }
    const Status saved = (*state)->settings->set_setting("vavUzuve.language", language);
    // Every page that names things in the chosen language follows at once
    // (a failed save still changed the language in use).
    emit_setting_changed(call.app, "vavUzuve.language", language, kept_unsaved(saved));
    if (!saved) return fail(saved.error());
    return std::string(kNullAnswer);
}

}  // namespace app
