/*
 * Maps a command name to its row of run mode, declared arguments and handler, and holds the short
 * handlers for version, local identity, fight records and diagnostics. The dispatcher looks a name
 * up with find_command, checks the payload against the row and only then calls the handler, so
 * handlers read required typed arguments without testing for absence. An answer is JSON text, such
 * as null, a number or a quoted string, or else an error. Handlers fetch shared state by type at
 * the time of the call and fail when it is not there. Table and index are built once and then stay
 * unchanged, because rows are handed out by pointer.
 */
#include "app/command_table.h"

#include <unordered_map>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/assist_commands.h"
#include "app/assist_overlay.h"
#include "app/boss_skill_names.h"
#include "app/skill_specs_command.h"
#include "app/capture_commands.h"
#include "app/character_commands.h"
#include "app/combat_commands.h"
#include "app/desktop_commands.h"
#include "app/details_commands.h"
#include "app/diagnostic_report.h"
#include "app/export_files.h"
#include "app/field_boss_commands.h"
#include "app/fight_save_wiring.h"
#include "app/upload_wiring.h"
#include "app/history_commands.h"
#include "app/hotkey_actions.h"
#include "app/packet_log_replay.h"
#include "app/performance_commands.h"
#include "app/logging_commands.h"
#include "app/merchant_commands.h"
#include "app/meter_commands.h"
#include "app/obs_commands.h"
#include "app/overlay_commands.h"
#include "app/process_commands.h"
#include "app/settings_commands.h"
#include "app/pet_map_commands.h"
#include "app/tool_commands.h"
#include "app/ui_tick_wiring.h"
#include "app/tool_widget.h"
#include "app/update_commands.h"
#include "app/update_dialog.h"
#include "common/json_reader.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "logging/logger.h"
#include "store/identities.h"
#include "store/local_identity.h"

namespace app {
namespace {

using common::json::Json;

Result<std::string> get_app_version(const CommandCall&) {
    // Passed through Json so that the version comes out quoted and escaped, as a JSON string and
    // not as bare text.
    return json_answer(Json(std::string(kAppVersion)));
}

Result<std::string> is_development_build(const CommandCall&) {
#ifdef NDEBUG
    // The bare words false and true are already complete JSON, so no encoder is needed. The choice
    // is fixed at compile time by NDEBUG, the macro that also switches off assert.
    return std::string("false");
#else
    return std::string("true");
#endif
}

// The local identity commands answer null whatever their rules decide.
Result<std::string> bind_local_actor_id_command(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    // A missing store is reported in the form of an argument error under the name "state":
    // "invalid args `state` for command `bind_local_actor_id`: state not managed". The other
    // handlers here that need state do the same.
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    // The type asked for matches the Int64 declared in the row, which decoding has checked before
    // this body runs. Change the two together.
    store::bind_local_actor_id(*store, call.args.get<int64_t>("actorId"));
    return std::string(kNullAnswer);
}

Result<std::string> bind_local_nickname_command(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    // Both values come from one payload and go to the store in a single call, so this handler
    // leaves no moment with the new id but the old nickname.
    store::bind_local_nickname(*store, call.args.get<int64_t>("actorId"), call.args.get<std::string>("nickname"));
    return std::string(kNullAnswer);
}

// A record handed in by a page is an import: it never replaces a saved
// fight and is never uploaded on its own. Both fight files are written
// before the answer, the id it was saved under; on the writer thread, as the
// deletions, since the history's lock may wait for another process. A fight
// saved already is refused, named as the pickers name it.
Result<std::string> save_fight(const CommandCall& call) {
    auto store = call.app.state<history::FightHistory>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    // Following the pointer without a test relies on the row: "record" is a required Object, so a
    // missing key, null or another type was refused before this body started. If the row made it
    // optional, this line would need a null check.
    auto record = history::parse_fight_record_value(*call.args.find("record"));
    // An object can still fail to be a fight record; such a failure is reported under the
    // argument's name, like a wrong type.
    if (!record) return fail(argument_error(call.command, "record", record.error()));
    // Finding the fight already saved is not an error of the import: it comes back as a success
    // with a flag, which is why two checks follow.
    auto saved = history::import_fight_record(*store, *record);
    if (!saved) return fail(saved.error());
    // Without this check the page would get an id and take the record for newly imported. When no
    // label can be found for the fight, its id stands in the message instead.
    if (saved->already_saved) return fail(fight_label(*store, saved->id).value_or(saved->id) + " is already saved");
    std::string answer;
    // Appended as a JSON string, with quotes and escapes, since the page parses the answer as
    // JSON.
    common::json::append_string(answer, saved->id);
    return answer;
}

// The record's canonical compact text, answered as a JSON string; no file.
Result<std::string> export_fight_json(const CommandCall& call) {
    // As in save_fight, the row's required Object is what makes the pointer valid here.
    auto record = history::parse_fight_record_value(*call.args.find("record"));
    if (!record) return fail(argument_error(call.command, "record", record.error()));
    // The record is encoded twice: first to its own text, then that text as a string. A record
    // text {"a":1} is answered as "{\"a\":1}", so the page has to parse once to get the text and
    // again to get the record.
    const std::string text = common::json::to_text(*record);
    std::string answer;
    common::json::append_string(answer, text);
    return answer;
}

Result<std::string> delete_fight(const CommandCall& call) {
    auto store = call.app.state<history::FightHistory>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    // The pointer is valid because the row declares "id" as a required String. The row's Write
    // mode puts this call on the writer thread, the same one save_fight uses.
    auto deleted = history::delete_fight(*store, call.args.find("id")->get<std::string>());
    if (!deleted) return fail(deleted.error());
    return std::string(kNullAnswer);
}

Result<std::string> delete_all_fights(const CommandCall& call) {
    auto store = call.app.state<history::FightHistory>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    // The result carries a number on success, so nothing to delete and a failure stay distinct:
    // the first is answered, the second goes out as an error.
    auto removed = history::delete_all_fights(*store);
    if (!removed) return fail(removed.error());
    // A plain decimal number is valid JSON as it stands: three removed fights are answered as 3,
    // without quotes.
    return std::to_string(*removed);
}

// The settings store and the data folder the diagnostic commands work in.
// The settings file lives in the data folder, so its folder is that folder.
struct DiagnosticContext {
    // A pair of functions for reading and writing settings. Both hold the settings object by
    // shared ownership, so the context stays usable after the function that built it has returned.
    logging::SettingsAccess settings;
    // Taken from the settings file's path when the context is built, as a copy that does not
    // follow later changes.
    std::filesystem::path data_folder;
};

// Gathers what the recording and export commands both need, so that the two work on the same
// settings and folder. The one failure is settings that are not managed; no file is touched here.
Result<DiagnosticContext> diagnostic_context(const CommandCall& call) {
    auto settings = call.app.state<config::Settings>();
    if (!settings) return fail(argument_error(call.command, "state", "state not managed"));
    DiagnosticContext context{
        .settings =
            logging::SettingsAccess{
                .get = [settings](std::string_view key) { return settings->get_setting(key); },
                .set = [settings](std::string_view key,
                                  const std::string& value) { (void)settings->set_setting(std::string(key), value); },
            },
        .data_folder = settings->path().parent_path(),
    };
    return context;
}

Result<std::string> get_diagnostic_status_command(const CommandCall&) { return get_diagnostic_status(); }

Result<std::string> set_diagnostic_recording_command(const CommandCall& call) {
    auto context = diagnostic_context(call);
    if (!context) return fail(context.error());
    // The switch is given the settings along with the new value, and its result, answer or error,
    // goes to the page unchanged.
    return set_diagnostic_recording(context->settings, context->data_folder, call.args.get<bool>("enabled"));
}

// Runs on the blocking pool; a body that throws is answered by the dispatcher.
Result<std::string> export_diagnostic_report(const CommandCall& call) {
    // Built anew for the call and kept in this frame, so it outlives the export, which runs to its
    // end before this body returns.
    auto context = diagnostic_context(call);
    if (!context) return fail(context.error());
    auto archive = run_support_export(context->settings, context->data_folder);
    if (!archive) return fail(archive.error());
    // json_answer quotes and escapes the text, and turns text that cannot be encoded into an error
    // answer.
    return json_answer(Json(*archive));
}

Result<std::string> reveal_diagnostic_report_command(const CommandCall&) {
    // Success carries nothing the page needs, so it is answered with null; only a failure has a
    // text.
    if (auto revealed = reveal_diagnostic_report(); !revealed) return fail(revealed.error());
    return std::string(kNullAnswer);
}

// The mode decides where a body runs. Sync runs on the calling thread and answers before dispatch
// returns, so a slow body there holds up the caller. Async runs on the blocking pool, Write on the
// writer thread, and Ordered as a job given to spawn_ordered. A handler that touches thread-bound
// objects or may wait long has to be matched with the mode with care.
std::vector<CommandSpec> build_command_table() {
    using enum RunMode;
    using enum ArgType;
    // A row is name, mode, arguments, handler. Arguments are checked in the order written, so {}
    // sent to fit_tool_widget is reported under "height". Keys are matched exactly, and their
    // types must agree with what the handler reads. An optional argument may be absent or null:
    // get_skill_details accepts {"targetId":5} without "actorIds". An Any argument is checked for
    // presence alone, so its handler must examine the value. The names save_fight and
    // export_fight_json are also compared as text in the dispatcher, where they choose how
    // repeated keys are read; rename them in both places.
    return {
        // Combat analysis and the entity store
        {"bind_local_actor_id", Sync, {required_arg("actorId", Int64)}, bind_local_actor_id_command},
        {"bind_local_nickname", Sync,
         {required_arg("actorId", Int64), required_arg("nickname", String)},
         bind_local_nickname_command},
        {"set_target_mode", Async, {required_arg("mode", String)}, set_target_mode_command},
        {"get_target_mode", Sync, {}, get_target_mode_command},
        {"set_boss_adds_enabled", Sync, {required_arg("enabled", Boolean)}, set_boss_adds_enabled_command},
        {"set_show_phantom_entities", Sync, {required_arg("enabled", Boolean)}, set_show_phantom_entities_command},
        {"reset_combat", Sync, {}, reset_combat_command},
        {"restart_target_only", Sync, {optional_arg("reason", String)}, restart_target_only_command},

        // Meter details and PvP views
        {"get_dps_snapshot", Sync, {}, get_dps_snapshot},
        {"get_details_context", Sync, {}, get_details_context},
        {"get_skill_details", Async,
         {required_arg("targetId", Int32), optional_arg("actorIds", Int32Array)},
         get_skill_details},
        {"get_personal_skill_details", Async,
         {required_arg("targetIds", Int32Array), required_arg("actorId", Int32)},
         get_personal_skill_details},
        {"get_pvp_teams", Sync, {}, get_pvp_teams},
        {"get_pvp_snapshot", Async, {}, get_pvp_snapshot},

        // General commands: settings, logging, diagnostics, process
        {"get_settings", Sync, {}, get_settings},
        {"update_settings", Sync, {required_arg("key", String), required_arg("value", String)}, update_settings},
        {"mirror_setting_input", Sync, {required_arg("payload", Any)}, mirror_setting_input},
        {"clear_settings", Sync, {}, clear_settings},
        {"set_region", Sync, {required_arg("region", String)}, set_region},
        {"set_language", Sync, {required_arg("language", String)}, set_language},
        {"set_debug_logging", Sync, {required_arg("enabled", Boolean)}, set_debug_logging_command},
        {"set_trace_category", Sync,
         {required_arg("category", String), required_arg("enabled", Boolean)},
         set_trace_category_command},
        {"get_exe_dir", Sync, {}, get_exe_dir},
        {"get_default_log_dir", Sync, {}, get_default_log_dir},
        {"set_debug_log_dir", Sync, {required_arg("dir", String)}, set_debug_log_dir_command},
        {"set_packet_logging", Sync, {required_arg("enabled", Boolean)}, set_packet_logging_command},
        {"get_diagnostic_status", Sync, {}, get_diagnostic_status_command},
        {"set_diagnostic_recording", Sync, {required_arg("enabled", Boolean)}, set_diagnostic_recording_command},
        {"export_diagnostic_report", Async, {}, export_diagnostic_report},
        {"reveal_diagnostic_report", Sync, {}, reveal_diagnostic_report_command},
        {"debug_status", Sync, {}, debug_status},
        {"is_admin", Sync, {}, is_admin},
        {"quit_app", Sync, {}, quit_app},
        {"get_app_version", Sync, {}, get_app_version},
        {"is_development_build", Sync, {}, is_development_build},
        {"fit_tool_widget", Sync,
         {required_arg("height", Number), optional_arg("width", Number), optional_arg("sidebarWidth", Number)},
         fit_tool_widget_command},

        // Packet capture
        {"get_capture_status", Sync, {}, get_capture_status_command},
        {"get_aion2_window_title", Sync, {}, get_aion2_window_title_command},
        {"get_available_devices", Sync, {}, get_available_devices_command},
        {"set_manual_device", Sync, {required_arg("device", String)}, set_manual_device_command},
        {"reset_auto_detection", Sync, {}, reset_auto_detection_command},

        // Live view publishing
        {"configure_obs_source", Sync, {required_arg("enabled", Boolean)}, configure_obs_source},
        {"set_obs_display", Sync, {required_arg("display", Any)}, set_obs_display},
        {"get_performance_profile", Sync, {}, get_performance_profile_command},
        {"test_auto_hide", Sync, {}, test_auto_hide_command},

        // Fight history and replay
        {"get_fight_history", Async, {}, get_fight_history},
        {"get_replay_fights", Async, {}, get_replay_fights},
        {"load_fight", Async, {required_arg("id", String)}, load_fight},
        {"load_fight_replay", Async, {required_arg("id", String)}, load_fight_replay},
        {"delete_fight", Write, {required_arg("id", String)}, delete_fight},
        {"delete_all_fights", Write, {}, delete_all_fights},
        {"export_fight_json", Sync, {required_arg("record", Object)}, export_fight_json},
        {"export_fight_file", Async, {required_arg("id", String), optional_arg("dialog", Boolean)}, export_fight_file},
        {"export_fight_replay_file", Async, {required_arg("id", String), optional_arg("dialog", Boolean)},
         export_fight_replay_file},
        {"save_fight", Write, {required_arg("record", Object)}, save_fight},
        {"get_fight_run_stats", Async, {required_arg("ids", StringArray)}, get_fight_run_stats},
        {"load_replay_view", Async, {required_arg("id", String)}, load_replay_view},
        {"replay_file", Async, {required_arg("filePath", String)}, replay_file},
        {"get_history_unsaved", Sync, {}, get_history_unsaved},

        // Combat assist
        {"get_ping", Sync, {}, get_ping},
        {"get_clock_offset_ms", Sync, {}, get_clock_offset_ms},
        {"get_combat_assist", Async, {optional_arg("panel", String)}, get_combat_assist},
        {"combat_assist_presets", Sync,
         {required_arg("action", String), optional_arg("name", String), optional_arg("bind", Boolean)},
         combat_assist_presets},

        // Overlay windows and hotkeys
        {"open_tool_panel", Ordered, {required_arg("kind", String), optional_arg("payload", Any)}, open_tool_panel_command},
        {"close_tool_panel", Sync, {required_arg("kind", String)}, close_tool_panel_command},
        {"toggle_tool_panel", Ordered, {required_arg("kind", String)}, toggle_tool_panel_command},
        {"tool_window_ready", Sync, {required_arg("kind", String)}, tool_window_ready_command},
        {"tool_panel_status", Sync, {}, tool_panel_status_command},
        {"set_tool_lock", Sync, {required_arg("kind", String), required_arg("locked", Boolean)}, set_tool_lock_command},
        {"drag_tool_window", Sync, {}, drag_tool_window_command},
        {"toggle_meter_from_dock", Sync, {}, toggle_meter_from_dock_command},
        {"set_discovery_faded", Sync, {required_arg("faded", Boolean)}, set_discovery_faded_command},
        {"set_pet_map_overlay", Async, {required_arg("enabled", Boolean)}, set_pet_map_overlay_command},
        {"pet_map_overlay_ready", Sync, {}, pet_map_overlay_ready_command},
        {"set_pet_map_overlay_lock", Sync, {required_arg("locked", Boolean)}, set_pet_map_overlay_lock_command},
        {"drag_pet_map_overlay", Sync, {}, drag_pet_map_overlay_command},
        {"resize_pet_map_overlay", Sync, {}, resize_pet_map_overlay_command},
        {"expand_pet_map", Async, {}, expand_pet_map_command},
        {"push_notify_toast", Sync,
         {required_arg("text", String), required_arg("tone", String), optional_arg("ttlMs", Int64)},
         push_notify_toast_command},
        {"get_notify_toasts", Sync, {}, get_notify_toasts_command},
        {"set_notify_overlay", Async, {required_arg("enabled", Boolean)}, set_notify_overlay_command},
        {"set_notify_lock", Sync, {required_arg("locked", Boolean)}, set_notify_lock_command},
        {"reset_notify_position", Sync, {}, reset_notify_position_command},
        {"set_combat_assist_overlay", Async,
         {required_arg("enabled", Boolean), optional_arg("targetStats", Boolean), optional_arg("pvpTeams", Boolean)},
         set_combat_assist_overlay_command},
        {"set_combat_assist_lock", Sync, {required_arg("locked", Boolean)}, set_combat_assist_lock_command},
        {"set_combat_assist_size", Sync,
         {required_arg("panel", String), required_arg("width", Number), required_arg("height", Number),
          optional_arg("hasContent", Boolean)},
         set_combat_assist_size_command},
        {"combat_assist_start_drag", Sync, {required_arg("panel", String)}, combat_assist_start_drag_command},
        {"reset_combat_assist_positions", Sync, {}, reset_combat_assist_positions_command},
        {"place_target_stats", Async, {}, place_target_stats_command},
        {"set_click_through", Sync, {required_arg("enabled", Boolean)}, set_click_through_command},
        {"set_hotkeys", Async,
         {required_arg("reload", String), required_arg("toggle", String), required_arg("pause", String),
          optional_arg("lock", String), optional_arg("copyDps", String), optional_arg("minimapToggle", String),
          optional_arg("minimapLock", String)},
         set_hotkeys_command},
        {"resize_window", Sync, {required_arg("width", Number), required_arg("height", Number)},
         resize_window_command},
        {"start_drag", Sync, {}, start_drag_command},
        {"start_resize", Sync, {}, start_resize_command},

        // Field bosses and world events
        {"get_field_boss_schedule", Sync, {}, get_field_boss_schedule},
        {"get_field_boss_roster", Sync, {}, get_field_boss_roster},
        {"get_world_event_schedule", Sync, {}, get_world_event_schedule},
        {"boss_names_get", Sync, {}, boss_names_get},
        {"boss_names_refresh", Async, {}, boss_names_refresh},
        {"boss_names_submit", Async, {}, boss_names_submit},

        // Character tracking
        {"get_party_room", Sync, {}, get_party_room},
        {"get_account_resources", Sync, {}, get_account_resources},
        {"get_own_character", Sync, {}, get_own_character},
        {"get_character_checklist", Sync, {}, get_character_checklist},
        {"get_pet_collection", Sync, {}, get_pet_collection},
        {"get_hidden_cube_tracker", Sync, {}, get_hidden_cube_tracker},
        {"set_checklist_account", Sync,
         {required_arg("key", String), required_arg("account", String)},
         set_checklist_account_command},
        {"merge_checklist_renamed_character", Sync,
         {required_arg("oldKey", String), required_arg("newKey", String)},
         merge_checklist_renamed_character},

        // Cloud merchant
        {"get_cloud_merchant_offers", Sync, {}, get_cloud_merchant_offers},
        {"get_merchant_card_state", Sync, {}, get_merchant_card_state},
        {"merchant_cards_ready", Sync, {}, merchant_cards_ready},
        {"retry_cloud_merchant_background", Sync, {}, retry_cloud_merchant_background},

        // Web services
        {"check_for_update", Async, {}, check_for_update_command},
        {"download_and_install_update", Async,
         {required_arg("url", String), required_arg("sha256", String)},
         download_and_install_update_command},
        {"show_update_dialog", Async, {required_arg("payload", Any)}, show_update_dialog_command},
        {"update_dialog_ready", Sync, {}, update_dialog_ready_command},
        {"close_update_dialog", Sync, {}, close_update_dialog_command},
        {"drag_update_dialog", Sync, {}, drag_update_dialog_command},
        {"install_update_dialog", Async, {}, install_update_dialog_command},
        {"fetch_url", Async, {required_arg("url", String)}, fetch_url_command},
        {"report_upload_result", Write,
         {required_arg("fightId", String), required_arg("status", String)},
         [](const CommandCall& call) {
             // The lambda adapts a function that takes the app and plain values to the handler
             // signature. Both keys are required Strings in this row, so the two reads find
             // checked values.
             return report_upload_result(call.app, call.args.get<std::string>("fightId"),
                                         call.args.get<std::string>("status"));
         }},
        {"debug_export_upload_payload", Sync, {required_arg("id", String)},
         [](const CommandCall& call) { return debug_export_upload_payload(call.app, call.args.get<std::string>("id")); }},

        // Desktop services and localisation
        {"speak_sapi", Async,
         {required_arg("id", String), required_arg("text", String), required_arg("rate", Number),
          required_arg("pitch", Number), required_arg("volume", Number)},
         speak_sapi_command},
        {"list_sapi_voices", Async, {}, list_sapi_voices_command},
        {"cancel_sapi", Sync, {}, cancel_sapi_command},
        {"open_url", Sync, {required_arg("url", String)}, open_url_command},
        {"read_cached_icon", Sync, {required_arg("key", String)}, read_cached_icon_command},
        {"write_cached_icon", Sync,
         {required_arg("key", String), required_arg("data", String)},
         write_cached_icon_command},
        {"capture_screenshot", Async,
         {required_arg("x", Int32), required_arg("y", Int32), required_arg("width", Int32),
          required_arg("height", Int32)},
         capture_screenshot_command},
        {"capture_screenshot_to_file", Sync,
         {required_arg("x", Int32), required_arg("y", Int32), required_arg("width", Int32),
          required_arg("height", Int32), required_arg("folder", String), required_arg("filename", String)},
         capture_screenshot_to_file_command},
        {"copy_dps_text", Async, {required_arg("text", String)}, copy_dps_text_command},
        {"choose_folder", Sync, {required_arg("initialDir", String)}, choose_folder_command},
        {"choose_file", Sync, {optional_arg("initialDir", String), optional_arg("initialFile", String)},
         choose_file_command},
        {"get_skill_specs", Async, {required_arg("locale", String)}, get_skill_specs},
    };
}

}  // namespace

// Gives out a reference to the one table. Callers may keep pointers to its rows for the life of
// the program, because the vector is const and is not resized after it is built.
const std::vector<CommandSpec>& command_table() {
    // Built at the first call. The language lets one thread initialise a local static while others
    // wait, so concurrent first calls are in order.
    static const std::vector<CommandSpec> table = build_command_table();
    return table;
}

// Returns a pointer into the table, not owned by the caller, or null for an unknown name. The
// comparison is exact, including case.
const CommandSpec* find_command(std::string_view name) {
    // Filling the index calls command_table(), so the table is complete before the index and is
    // destroyed after it. The keys view the names held by the rows and the values point to the
    // rows themselves; both would dangle if the table were copied or rebuilt.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        // emplace keeps an existing entry: were two rows to share a name, the first would be found
        // and the second could not be reached.
        for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// The pointer leads into this object's payload and is valid only as long as the CommandArgs lives,
// so a handler that hands work on must copy the value.
const Json* CommandArgs::find(std::string_view key) const {
    // Covers the command without arguments, whose CommandArgs is made without a payload; looking
    // for a key there gives null.
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    // Absent and null look the same to a handler. This also holds for a required Any argument:
    // decoding lets {"payload":null} through, and find then returns null, so handlers of such
    // arguments must be ready for it.
    if (it == payload_.end() || it->is_null()) return nullptr;
    return &*it;
}

// Turns a value into compact answer text; a failure becomes an error and no exception reaches the
// handler.
Result<std::string> json_answer(const Json& value) {
    try {
        // dump() throws on a string that is not valid UTF-8, which can happen with text from
        // outside, such as a file name.
        return value.dump();
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

// The dispatcher answers with this when a row has no handler. Arguments are decoded first, so a
// bad payload is reported before the missing body.
Result<std::string> not_implemented(const CommandCall& call) {
    return fail("Not implemented: " + std::string(call.command));
}

}  // namespace app
