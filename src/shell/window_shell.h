#pragma once
// The window shell: GTK windows by label, each a web view on the program's
// own URI scheme, the command and event bridge to the pages, jobs on the
// main thread and the end of the event loop.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

using GtkWindow = struct _GtkWindow;
using WebKitWebView = struct _WebKitWebView;

namespace shell {

// Forces GTK onto its X11 backend and opens the display; false without one.
bool init_gtk();

// The render node handed to the web process in place of the web engine's own
// GL probe: the first renderD* in `dri_folder`, or /dev/null without one.
std::string web_render_device(const std::filesystem::path& dri_folder = "/dev/dri");

using WindowSpec = platform::WindowSpec;

// Where the web views keep their storage and caches, inside the data folder.
inline constexpr const char* kWebViewDataFolder = "webview/data";
inline constexpr const char* kWebViewCacheFolder = "webview/cache";

class GtkShell final : public app::AppHandle {
public:
    // Needs init_gtk() to have succeeded. The web views keep their storage
    // and caches in `data_folder` (folders created 0700), never in the
    // toolkit's default places.
    explicit GtkShell(const std::filesystem::path& data_folder);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Main thread only. Opens a window showing the page; a label already in
    // use is refused.
    Status open_window(const WindowSpec& spec);
    // Main thread only. Null when no window has the label (never opened, or
    // closed since).
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

    // Runs the event loop until exit(); answers the exit code.
    int run();

    const std::filesystem::path& data_folder() const;

    void emit(std::string_view event, std::string_view payload_json) override;
    void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
    void post_main(std::function<void()> job) override;
    void exit(int code) override;
    // From any thread: answered from the record the window's signals keep.
    Result<bool> window_visible(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    // From any thread: open_window on the main thread.
    Status create_window(const platform::WindowSpec& spec) override;
    bool has_window(std::string_view label) override;
    bool destroy_window(std::string_view label) override;
    std::optional<platform::WindowState> window_state(std::string_view label) override;
    std::unique_ptr<platform::WindowGeometry> window_geometry(std::string_view label) override;
    // Operations: posted to the main thread, run at once when on it.
    Status with_window(std::string_view label, std::function<void(platform::NativeWindow&)> step) override;
    Status present_window(std::string_view label) override;
    Status move_window(std::string_view label, platform::PhysicalPoint point) override;
    Status resize_window_logical(std::string_view label, int32_t width, int32_t height) override;
    Status begin_move_drag(std::string_view label) override;
    Status begin_resize_drag(std::string_view label) override;
    Status evaluate_script(std::string_view label, std::string_view script) override;
    void on_window_event(std::function<void(std::string_view label, platform::WindowEvent event)> listener) override;
    common::Runtime& runtime() override;

    // Desktop services (shell/desktop_services.cpp), from any thread; the
    // work is done on the main thread.
    Result<app::WindowRect> window_outer_rect(std::string_view label) override;
    Status set_clipboard_text(std::string text) override;
    Status set_clipboard_image(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) override;
    // Modal: on the main thread it runs a nested loop until answered.
    std::optional<std::string> choose_folder(std::string_view initial_dir) override;
    std::optional<std::string> choose_open_file(std::string_view initial_dir, std::string_view initial_file) override;
    Result<std::optional<std::string>> choose_save_file(std::string_view suggested_name,
                                                        std::string_view initial_dir) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Main thread only. The page's <input type=file> opens the program's own
// file chooser, which keeps its keys from the hotkeys as the other dialogs
// do (shell/desktop_services.cpp).
void own_file_chooser_for_inputs(WebKitWebView* view);

// The shell behind an application handle, or null when the handle is not
// the GTK shell (the headless core).
GtkShell* gtk_shell(app::AppHandle& app);

}  // namespace shell
