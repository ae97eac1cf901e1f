// The window shell's part of the desktop services: the outer rectangle of a
// window, the clipboard, the folder and file choosers (a page's file input's
// among them) and the save dialog, all on the main thread.

#include <chrono>
#include <future>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/hotkeys.h"
#include "shell/window_shell.h"

namespace shell {
namespace {

constexpr const char* kKeysHeld = "movrix-dialog-focused";

// Main thread only: how many of the program's own dialogs have the focus
// (one, and its transient child for a moment).
void note_dialog_focus(GObject* dialog, bool focused) {
    static int focused_dialogs = 0;
    const bool counted = g_object_get_data(dialog, kKeysHeld) != nullptr;
    if (focused == counted) return;
    g_object_set_data(dialog, kKeysHeld, focused ? dialog : nullptr);
    focused_dialogs += focused ? 1 : -1;
    platform::set_own_dialog_focused(focused_dialogs > 0);
}

// A dialog of the program keeps its editing keys while it has the focus:
// the global hotkeys stand aside (Ctrl+L in a file chooser would lock the
// meter, Ctrl+Z copy its DPS).
void keep_keys_while_focused(GtkWidget* dialog) {
    g_signal_connect(dialog, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                         note_dialog_focus(object, gtk_window_is_active(GTK_WINDOW(object)) != FALSE);
                     }),
                     nullptr);
    g_signal_connect(dialog, "destroy",
                     G_CALLBACK(+[](GtkWidget* widget, gpointer) { note_dialog_focus(G_OBJECT(widget), false); }),
                     nullptr);
}

// Runs `ask` on the main thread and answers what it answers; from the main
// thread itself it runs at once. A loop that is ending may never run the
// job, so the caller waits at most `limit` (none: as long as it takes).
template <typename T>
T on_main(GtkShell& shell, std::function<T()> ask, T late, std::optional<std::chrono::seconds> limit) {
    if (g_main_context_is_owner(g_main_context_default())) return ask();
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    shell.post_main([ask = std::move(ask), answer] { answer->set_value(ask()); });
    if (limit && future.wait_for(*limit) != std::future_status::ready) return late;
    return future.get();
}

constexpr std::chrono::seconds kMainThreadLimit{5};

// Runs a file chooser dialog to its answer and destroys it: the file or
// folder chosen, none when it was cancelled.
std::optional<std::string> run_chooser(GtkWidget* dialog) {
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

constexpr const char* kPageRequest = "movrix-page-request";

// The page's file input gets its answer once the player closes the chooser;
// a chooser destroyed unanswered (its window closed) cancels it.
void answer_page_file_input(GtkDialog* dialog, gint response) {
    auto* request = static_cast<WebKitFileChooserRequest*>(g_object_steal_data(G_OBJECT(dialog), kPageRequest));
    if (request == nullptr) return;
    GSList* files = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (files != nullptr) {
        std::vector<const gchar*> names;
        for (GSList* it = files; it != nullptr; it = it->next) names.push_back(static_cast<const gchar*>(it->data));
        names.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, names.data());
        g_slist_free_full(files, g_free);
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
}

// A page's <input type=file> opens the program's own chooser, not the web
// engine's, so that its keys stay its own as the save dialog's do.
gboolean run_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
    const bool many = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(many ? "Open files" : "Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    keep_keys_while_focused(dialog);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, many ? TRUE : FALSE);
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_chooser_set_filter(chooser, filter);
    }
    if (const gchar* const* chosen = webkit_file_chooser_request_get_selected_files(request); chosen && chosen[0]) {
        gtk_file_chooser_select_filename(chooser, chosen[0]);
    }
    g_object_set_data(G_OBJECT(dialog), kPageRequest, g_object_ref(request));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* answered, gint response, gpointer) {
                         answer_page_file_input(answered, response);
                         gtk_widget_destroy(GTK_WIDGET(answered));
                     }),
                     nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         answer_page_file_input(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
                     }),
                     nullptr);
    gtk_widget_show(dialog);
    return TRUE;
}

// The clipboard's content is handed to a clipboard manager when there is
// one, so it outlives the program.
void store_clipboard(GtkClipboard* clipboard) { gtk_clipboard_store(clipboard); }

}  // namespace

void own_file_chooser_for_inputs(WebKitWebView* view) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(run_page_file_chooser), nullptr);
}

Result<app::WindowRect> GtkShell::window_outer_rect(std::string_view label) {
    std::function<Result<app::WindowRect>()> ask = [this, key = std::string(label)]() -> Result<app::WindowRect> {
        GtkWindow* found = window(key);
        if (found == nullptr) return fail(std::string(app::kNoWindowError));
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(found));
        if (native == nullptr || !gtk_widget_get_realized(GTK_WIDGET(found))) {
            return fail("window " + key + " has no native window");
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        // GDK answers in logical pixels; the screen copy reads physical ones.
        const int scale = gdk_window_get_scale_factor(native);
        return app::WindowRect{frame.x * scale, frame.y * scale, static_cast<uint32_t>(frame.width * scale),
                               static_cast<uint32_t>(frame.height * scale)};
    };
    return on_main<Result<app::WindowRect>>(*this, std::move(ask), fail("window query timed out"), kMainThreadLimit);
}

Status GtkShell::set_clipboard_text(std::string text) {
    std::function<Status()> place = [text = std::move(text)]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        store_clipboard(clipboard);
        return {};
    };
    return on_main<Status>(*this, std::move(place), fail("Clipboard is busy"), kMainThreadLimit);
}

Status GtkShell::set_clipboard_image(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
    if (rgba.size() != std::size_t{width} * height * 4) return fail("bad picture size");
    std::function<Status()> place = [rgba = std::move(rgba), width, height]() -> Status {
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                       static_cast<int>(height), static_cast<int>(width * 4));
        g_bytes_unref(bytes);
        if (picture == nullptr) return fail("cannot make the picture");
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_image(clipboard, picture);
        g_object_unref(picture);
        store_clipboard(clipboard);
        return {};
    };
    return on_main<Status>(*this, std::move(place), fail("clipboard timed out"), kMainThreadLimit);
}

std::optional<std::string> GtkShell::choose_folder(std::string_view initial_dir) {
    std::function<std::optional<std::string>()> ask = [this, initial = std::string(initial_dir)]()
        -> std::optional<std::string> {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose a folder", window("main"),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        keep_keys_while_focused(dialog);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
        if (!initial.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial.c_str());
        return run_chooser(dialog);
    };
    // The user may take as long as they like.
    return on_main<std::optional<std::string>>(*this, std::move(ask), std::nullopt, std::nullopt);
}

std::optional<std::string> GtkShell::choose_open_file(std::string_view initial_dir, std::string_view initial_file) {
    std::function<std::optional<std::string>()> ask = [this, initial = std::string(initial_dir),
                                                      file = std::string(initial_file)]() -> std::optional<std::string> {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", window("main"), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        keep_keys_while_focused(dialog);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (!initial.empty()) gtk_file_chooser_set_current_folder(chooser, initial.c_str());
        if (!file.empty()) gtk_file_chooser_set_filename(chooser, file.c_str());
        return run_chooser(dialog);
    };
    // The user may take as long as they like.
    return on_main<std::optional<std::string>>(*this, std::move(ask), std::nullopt, std::nullopt);
}

Result<std::optional<std::string>> GtkShell::choose_save_file(std::string_view suggested_name,
                                                               std::string_view initial_dir) {
    using Answer = Result<std::optional<std::string>>;
    std::function<Answer()> ask = [this, name = std::string(suggested_name), initial = std::string(initial_dir)]() -> Answer {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Save as", window("main"), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                        nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        keep_keys_while_focused(dialog);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_create_folders(chooser, TRUE);
        if (!initial.empty()) gtk_file_chooser_set_current_folder(chooser, initial.c_str());
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
        return Answer(run_chooser(dialog));
    };
    // The user may take as long as they like.
    return on_main<Answer>(*this, std::move(ask), Answer(std::nullopt), std::nullopt);
}

}  // namespace shell
