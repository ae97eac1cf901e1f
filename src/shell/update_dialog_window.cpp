/*
 * Supplies the update prompt's window: an opener that builds it on the event loop and waits for
 * the result, and a listener that passes its close requests to the update dialog.
 */
#include "shell/update_dialog_window.h"

#include <future>

#include "app/update_dialog.h"
#include "shell/window_shell.h"

namespace shell {
namespace {

// refuse_close keeps the window from being destroyed by a close request, while CloseRequested
// still reaches the listener below.
WindowSpec dialog_spec() {
    return WindowSpec{
        .label = std::string(app::kUpdateDialogLabel),
        .page = "update.html",
        .title = "movrix DPS \u2014 Update",
        .width = 460,
        .height = 340,
        .decorated = false,
        .keep_above = true,
        .resizable = false,
        .hidden = true,
        .focus_on_map = false,
        .refuse_close = true,
    };
}

}  // namespace

void install_update_dialog_window(GtkShell& shell) {
    app::set_update_dialog_opener([](app::AppHandle& app) -> Status {
        GtkShell* gtk = gtk_shell(app);
        if (gtk == nullptr) return fail("no window shell to open the update dialog");
        // open_window belongs to the event loop; the command runs off it.
        auto done = std::make_shared<std::promise<Status>>();
        auto answer = done->get_future();
        gtk->post_main([gtk, done] { done->set_value(gtk->open_window(dialog_spec())); });
        // The wait has no time limit, so the opener must not run on the main thread: the posted
        // job could then never start.
        return answer.get();
    });
    shell.on_window_event([&shell](std::string_view label, platform::WindowEvent event) {
        if (label == app::kUpdateDialogLabel && event == platform::WindowEvent::CloseRequested) {
            app::update_dialog().close_requested(shell);
        }
    });
}

}  // namespace shell
