/*
 * Runs a modal GTK dialog in its own nested loop, so it works before the program's main loop
 * starts, and initialises GTK itself because callers may come earlier.
 */
#include "shell/message_box.h"

#include <cstdio>
#include <string>

#include <gtk/gtk.h>

#include "shell/window_shell.h"

namespace shell {

void show_error_box(std::string_view title, std::string_view text) {
    std::string message(text);
    if (!init_gtk()) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(title.size()), title.data(), message.c_str());
        return;
    }
    // Passing the text through "%s" keeps percent signs in it literal.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    // Destroying only queues work; the drain below lets the dialog vanish though no main loop may
    // follow.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace shell
