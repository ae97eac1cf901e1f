/*
 * Runs the update prompt as a handshake between the main page and the dialog's own page. A show
 * call validates and stores the prompt, then opens the window if there is none; the new page
 * reports ready, which reveals the window and returns the stored prompt. Later shows reuse the
 * loaded page and push the prompt as an event. Installing works from the stored prompt rather than
 * from page arguments, and an atomic flag blocks show, close and a second install while it runs.
 */
#include "app/update_dialog.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/diagnostic_report.h"
#include "app/update_commands.h"
#include "common/json_text.h"
#include "config/settings.h"

namespace app {
namespace {

using common::json::Json;

constexpr std::string_view kMainLabel = "main";
// The limits count bytes, not characters, and are inclusive: a version of exactly 64 bytes passes.
constexpr std::size_t kVersionLimit = 64;
constexpr std::size_t kUrlLimit = 4096;
constexpr std::size_t kChecksumLimit = 128;
constexpr std::size_t kNotesLimit = 16 * 1024;

// The messages name the missing or mistyped key, and show wraps them as an error about its payload
// argument.
Result<std::string> member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "` of struct UpdatePrompt");
    if (!it->is_string()) return fail(std::string("invalid type of `") + key + "`, expected a string");
    return it->get<std::string>();
}

Status reveal_window(AppHandle& app, std::string_view label) { return app.present_window(label); }

// The install step given to the process-wide dialog. It reads the addresses from the settings at
// each call, so a changed setting counts from the next install on.
Result<std::string> saved_installer(AppHandle& app, std::string_view url, std::string_view sha256) {
    auto state = app.state<AppState>();
    services::UpdateAddresses addresses;
    if (state && state->settings) addresses = update_addresses(*state->settings);
    auto path = download_and_install_update(addresses, url, sha256, temp_data_folder(), reveal_in_file_manager);
    if (!path) return fail(path.error());
    return Json(path->string()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Guards `opener`, which is set and read independently of the dialog object.
std::mutex opener_mutex;
OpenUpdateDialog opener;

}  // namespace

Result<UpdatePrompt> read_update_prompt(const Json& value) {
    if (value.is_array()) {
        // The array form has no place for notes, so they stay empty; a sixth element is refused
        // rather than ignored.
        if (value.size() != 5) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct UpdatePrompt with 5 elements");
        }
        for (const auto& item : value) {
            if (!item.is_string()) return fail("invalid type, expected a string in struct UpdatePrompt");
        }
        return UpdatePrompt{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>(),
                            value[3].get<std::string>(), value[4].get<std::string>()};
    }
    if (!value.is_object()) return fail("invalid type, expected struct UpdatePrompt");
    UpdatePrompt prompt;
    // `fields` and `keys` run in parallel: entry i of one belongs to entry i of the other, so both
    // must change together, along with the count in the loop.
    std::string* fields[] = {&prompt.current, &prompt.latest, &prompt.url, &prompt.sha256, &prompt.language};
    const char* keys[] = {"current", "latest", "url", "sha256", "language"};
    for (int i = 0; i < 5; ++i) {
        auto text = member(value, keys[i]);
        if (!text) return fail(text.error());
        *fields[i] = std::move(*text);
    }
    // Notes may be absent, but a present value must be a string: "notes": null is an error.
    if (auto notes = value.find("notes"); notes != value.end()) {
        if (!notes->is_string()) return fail("invalid type of `notes`, expected a string");
        prompt.notes = notes->get<std::string>();
    }
    return prompt;
}

std::string update_prompt_json(const UpdatePrompt& prompt) {
    namespace jt = common::json_text;
    std::string out = "{";
    const std::pair<const char*, const std::string*> fields[] = {{"current", &prompt.current},
                                                                 {"latest", &prompt.latest},
                                                                 {"url", &prompt.url},
                                                                 {"sha256", &prompt.sha256},
                                                                 {"language", &prompt.language},
                                                                 {"notes", &prompt.notes}};
    for (const auto& [key, text] : fields) {
        // Once a member has been written, `out` is longer than the opening brace, so a comma goes
        // before every member but the first.
        if (out.size() > 1) out += ',';
        jt::append_key(out, key);
        jt::append_string(out, *text);
    }
    out += '}';
    return out;
}

Result<std::string> UpdateDialog::show(AppHandle& app, std::string_view caller, const Json& payload) {
    if (caller != kMainLabel) return fail("Main window required");
    // Held for the whole call, so two shows cannot both find the window missing and open it twice.
    std::lock_guard dialog(dialog_lock_);
    if (install_in_progress_.load()) return fail("Update already in progress");
    auto prompt = read_update_prompt(payload);
    if (!prompt) return fail(argument_error("show_update_dialog", "payload", prompt.error()));
    if (prompt->current.size() > kVersionLimit || prompt->latest.size() > kVersionLimit ||
        prompt->url.size() > kUrlLimit || prompt->sha256.size() > kChecksumLimit ||
        prompt->notes.size() > kNotesLimit) {
        return fail("Invalid update prompt");
    }
    {
        // Stored before the window opens, because the new page asks for it through ready. The
        // inner scope frees prompt_mutex_ before the opener runs.
        std::lock_guard lock(prompt_mutex_);
        pending_prompt_ = *prompt;
    }
    if (!app.has_window(kUpdateDialogLabel)) {
        // A new window means a new page that has not reported yet, so a flag left by an earlier
        // window must not count.
        dialog_ready_.store(false);
        if (!open_) return fail("no window shell to open the update dialog");
        if (auto opened = open_(app); !opened) return fail(opened.error());
        place_update_dialog(app);
    }
    // A page that has not reported ready gets no event here; it fetches the stored prompt itself
    // and is revealed then.
    if (dialog_ready_.load()) {
        app.emit(kUpdateAvailableEvent, update_prompt_json(*prompt));
        if (auto shown = reveal_window(app, kUpdateDialogLabel); !shown) return fail(shown.error());
    }
    return std::string(kNullAnswer);
}

Result<std::string> UpdateDialog::ready(AppHandle& app, std::string_view caller) {
    if (caller != kUpdateDialogLabel) return fail("Update dialog required");
    // The flag is set before the prompt is read, while show stores the prompt before it reads the
    // flag. When the two overlap on an existing window, at least one side therefore sees the
    // other's write and the prompt is not lost.
    dialog_ready_.store(true);
    auto prompt = pending_prompt();
    if (!prompt) return std::string(kNullAnswer);
    if (auto shown = reveal_window(app, kUpdateDialogLabel); !shown) return fail(shown.error());
    return update_prompt_json(*prompt);
}

// Hides the window instead of destroying it, so the page stays loaded and ready and the next show
// only needs the event.
Result<std::string> UpdateDialog::close(AppHandle& app, std::string_view caller) {
    if (caller != kUpdateDialogLabel) return fail("Update dialog required");
    if (install_in_progress_.load()) return fail("Update in progress");
    auto posted = app.with_window(kUpdateDialogLabel, [](platform::NativeWindow& window) { (void)window.hide(); });
    if (!posted) return fail(posted.error());
    return std::string(kNullAnswer);
}

Result<std::string> UpdateDialog::drag(AppHandle& app, std::string_view caller) {
    if (caller != kUpdateDialogLabel) return fail("Update dialog required");
    if (auto dragged = app.begin_move_drag(kUpdateDialogLabel); !dragged) return fail(dragged.error());
    return std::string(kNullAnswer);
}

Result<std::string> UpdateDialog::install(AppHandle& app, std::string_view caller) {
    if (caller != kUpdateDialogLabel) return fail("Update dialog required");
    // A failed visibility query counts as hidden, so installing needs a dialog known to be on
    // screen.
    auto visible = app.window_visible(kUpdateDialogLabel);
    if (!visible || !*visible) return fail("Update dialog is hidden");
    bool expected = false;
    // Test and set in one step: of two simultaneous calls only one gets past here.
    if (!install_in_progress_.compare_exchange_strong(expected, true)) return fail("Update already in progress");
    auto prompt = pending_prompt();
    if (!prompt) {
        // The guard below does not exist yet, so this return has to clear the flag by hand.
        install_in_progress_.store(false, std::memory_order_release);
        return fail("No update available");
    }
    // Clears the flag on every way out from here, including an exception, so show and close work
    // again after a failed install.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false, std::memory_order_release); }
    } clear{install_in_progress_};
    if (!install_) return fail("No update available");
    return install_(app, prompt->url, prompt->sha256);
}

void UpdateDialog::close_requested(AppHandle& app) {
    if (install_in_progress_.load()) return;
    (void)app.with_window(kUpdateDialogLabel, [](platform::NativeWindow& window) { (void)window.hide(); });
}

// Returns a copy taken under the lock, so callers can use it while a later show replaces the
// stored prompt.
std::optional<UpdatePrompt> UpdateDialog::pending_prompt() const {
    std::lock_guard lock(prompt_mutex_);
    return pending_prompt_;
}

void place_update_dialog(AppHandle& app) {
    std::optional<platform::MonitorRect> monitor;
    if (auto main = app.window_geometry(kMainLabel)) {
        if (auto found = main->current_monitor()) monitor = *found;
    }
    auto dialog = app.window_geometry(kUpdateDialogLabel);
    if (!monitor && dialog) {
        if (auto found = dialog->current_monitor()) monitor = *found;
    }
    auto rect = app.window_outer_rect(kUpdateDialogLabel);
    if (!monitor || !rect) return;
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping. A 480 wide
    // dialog on a 1920 wide monitor at x = 1920 gets dx = 720 and lands at x = 2640; one wider
    // than the monitor gets 0 and starts at its left edge.
    const uint32_t dx = monitor->width > rect->width ? (monitor->width - rect->width) / 2 : 0;
    const uint32_t dy = monitor->height > rect->height ? (monitor->height - rect->height) / 2 : 0;
    (void)app.move_window(kUpdateDialogLabel, {static_cast<int32_t>(monitor->x + static_cast<int32_t>(dx)),
                                               static_cast<int32_t>(monitor->y + static_cast<int32_t>(dy))});
}

void set_update_dialog_opener(OpenUpdateDialog open) {
    std::lock_guard lock(opener_mutex);
    opener = std::move(open);
}

// Built on first use. The opener is looked up at each opening rather than captured here, so one
// set after the first use still takes effect.
UpdateDialog& update_dialog() {
    static UpdateDialog dialog(
        [](AppHandle& app) -> Status {
            OpenUpdateDialog open;
            {
                // Copied under the lock and run after it is released, so a slow opener does not
                // block set_update_dialog_opener, nor deadlock by calling it.
                std::lock_guard lock(opener_mutex);
                open = opener;
            }
            if (!open) return fail("no window shell to open the update dialog");
            return open(app);
        },
        saved_installer);
    return dialog;
}

// The caller's window label goes along with each of these commands, because the dialog checks it:
// show takes calls from the main window only, the others from the dialog only.
Result<std::string> show_update_dialog_command(const CommandCall& call) {
    return update_dialog().show(call.app, call.window_label, *call.args.find("payload"));
}
Result<std::string> update_dialog_ready_command(const CommandCall& call) {
    return update_dialog().ready(call.app, call.window_label);
}
Result<std::string> close_update_dialog_command(const CommandCall& call) {
    return update_dialog().close(call.app, call.window_label);
}
Result<std::string> drag_update_dialog_command(const CommandCall& call) {
    return update_dialog().drag(call.app, call.window_label);
}
Result<std::string> install_update_dialog_command(const CommandCall& call) {
    return update_dialog().install(call.app, call.window_label);
}

}  // namespace app
