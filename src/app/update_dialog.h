#pragma once
// The update prompt: a small keep-above window ("updateDialog") that the
// main page opens when a newer release exists, and from which the user
// saves the verified installer.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace app {

class AppHandle;
struct CommandCall;

inline constexpr std::string_view kUpdateDialogLabel = "updateDialog";
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";

struct UpdatePrompt {
    std::string current;
    std::string latest;
    std::string url;
    std::string sha256;
    std::string language;
    // The manifest's release notes; optional in the object form.
    std::string notes;
};

// An object with the five string members and an optional "notes" string
// (others ignored) or an array of five strings in field order.
Result<UpdatePrompt> read_update_prompt(const common::json::Json& value);
// {"current":..,"latest":..,"url":..,"sha256":..,"language":..,"notes":..}
std::string update_prompt_json(const UpdatePrompt& prompt);

// The installer step: the saved file's path as a JSON string, or the message.
using InstallUpdate = std::function<Result<std::string>(AppHandle&, std::string_view url, std::string_view sha256)>;
// Creates the hidden dialog window (the shell fills this in); empty: no
// windows, the dialog cannot open.
using OpenUpdateDialog = std::function<Status(AppHandle&)>;

class UpdateDialog {
public:
    UpdateDialog(OpenUpdateDialog open, InstallUpdate install) : open_(std::move(open)), install_(std::move(install)) {}

    Result<std::string> show(AppHandle& app, std::string_view caller, const common::json::Json& payload);
    Result<std::string> ready(AppHandle& app, std::string_view caller);
    Result<std::string> close(AppHandle& app, std::string_view caller);
    Result<std::string> drag(AppHandle& app, std::string_view caller);
    Result<std::string> install(AppHandle& app, std::string_view caller);
    // The window's close request: refused always; hidden unless installing.
    void close_requested(AppHandle& app);

    std::optional<UpdatePrompt> pending_prompt() const;
    bool dialog_ready() const { return dialog_ready_.load(); }
    bool install_in_progress() const { return install_in_progress_.load(); }

private:
    OpenUpdateDialog open_;
    InstallUpdate install_;
    mutable std::mutex prompt_mutex_;
    std::optional<UpdatePrompt> pending_prompt_;
    std::atomic<bool> dialog_ready_{false};
    std::atomic<bool> install_in_progress_{false};
    std::mutex dialog_lock_;
};

// Centres the dialog on the main window's monitor (else its own), whole
// monitor area; left alone when a monitor or the size is unknown.
void place_update_dialog(AppHandle& app);

// The process-wide dialog; the shell sets the opener before the pages load.
void set_update_dialog_opener(OpenUpdateDialog open);
UpdateDialog& update_dialog();

Result<std::string> show_update_dialog_command(const CommandCall& call);
Result<std::string> update_dialog_ready_command(const CommandCall& call);
Result<std::string> close_update_dialog_command(const CommandCall& call);
Result<std::string> drag_update_dialog_command(const CommandCall& call);
Result<std::string> install_update_dialog_command(const CommandCall& call);

}  // namespace app
