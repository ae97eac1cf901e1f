// The desktop services under a real X display and window manager: pictures
// of the main window, the clipboard read by a second X client, and the
// folder chooser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_pump.h"
#include "web_view_probe.h"
#include "temp_support.h"
#include "app/command_dispatch.h"
#include "platform/hotkeys.h"
#include "shell/window_shell.h"
#include "test_paths.h"

// Xlib macros (Status, None) clash with ordinary names: last.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "private_display.h"
#include "screen_input.h"
#undef Status
#undef None

extern char** environ;

namespace shell {
namespace {

using shell_test::pump_until;
using shell_test::pump_for;

namespace fs = std::filesystem;

using test_folder::TempFolder;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    std::string bytes;
};

std::optional<Picture> read_png(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    Picture picture;
    picture.bytes = text.str();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, picture.bytes.data(), picture.bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return std::nullopt;
    picture.width = image.width;
    picture.height = image.height;
    return picture;
}

bool all_pixels(const Picture& picture, uint32_t from_x, uint32_t to_x, std::array<uint8_t, 4> colour) {
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = from_x; x < to_x; ++x) {
            const uint8_t* p = picture.rgba.data() + (std::size_t{y} * picture.width + x) * 4;
            if (p[0] != colour[0] || p[1] != colour[1] || p[2] != colour[2] || p[3] != colour[3]) return false;
        }
    }
    return true;
}

// Runs a second X client and answers its output; the main loop keeps
// running meanwhile, so this process can serve the clipboard.
std::optional<std::string> read_clipboard(const std::string& mode) {
    const std::string reader = test_paths::build_dir() + "/tests/clipboard_reader";
    std::string out_template = (shell_test::temp_root() / "clipboard-XXXXXX").string();
    const int out = mkstemp(out_template.data());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    char* argv[] = {const_cast<char*>(reader.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, reader.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (rc != 0) return std::nullopt;
    int status = 0;
    pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    std::ifstream file(out_template, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    ::unlink(out_template.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text.str();
}

class DesktopServices : public ::testing::Test {
protected:
    // A display of its own: a window of another test on a shared display
    // could cover the region a capture reads.
    static inline display_test::OwnDisplay display_;

    static void SetUpTestSuite() {
        display_test::use_private_xdg_folders(shell_test::temp_root(), "desktop-services");
        ASSERT_NO_FATAL_FAILURE(display_.start());
        ASSERT_TRUE(init_gtk()) << "needs an X display";
    }
    static void TearDownTestSuite() { display_.stop_window_manager(); }

    void SetUp() override {
        // A folder of each test's own: the last test's web processes may
        // still write in theirs. They go with the program's scratch folder.
        static int tests = 0;
        shell_ = std::make_unique<GtkShell>(
            shell_test::temp_root() / ("desktop-services-data-" + std::to_string(++tests)));
        ASSERT_TRUE(shell_->open_window({"main", "index.html", "Meter", 240, 160}).has_value());
        GtkWindow* main = shell_->window("main");
        // A plain blue window: the page is hidden and the window paints its background.
        gtk_widget_hide(GTK_WIDGET(shell_->web_view("main")));
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: #0000ff; background-image: none; }", -1,
                                        nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(main)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_USER);
        g_object_unref(css);
        gtk_window_move(main, 120, 90);
        gtk_window_resize(main, 240, 160);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
        pump_for(400);
    }

    // Calls a command as a page does, from the main loop, and waits for its answer.
    Result<std::string> invoke(const std::string& command, const std::string& payload) {
        auto answer = std::make_shared<std::optional<Result<std::string>>>();
        shell_->post_main([this, command, payload, answer] {
            app::dispatch_command(*shell_, {command, payload, "main",
                                            [answer](Result<std::string> reply) { *answer = std::move(reply); }});
        });
        if (!pump_until([&] { return answer->has_value(); })) return fail("no answer");
        return **answer;
    }

    // Asked from the main loop, as the commands do.
    Result<app::WindowRect> outer_rect(const std::string& label) {
        std::optional<Result<app::WindowRect>> answer;
        shell_->post_main([&] { answer = shell_->window_outer_rect(label); });
        pump_until([&] { return answer.has_value(); });
        return *answer;
    }

    // The client area's place inside the outer rectangle, and its size.
    GdkRectangle client_in_frame() {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(shell_->window("main")));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        int x = 0, y = 0;
        gdk_window_get_origin(native, &x, &y);
        return {x - frame.x, y - frame.y, gdk_window_get_width(native), gdk_window_get_height(native)};
    }

    std::string region(int x, int y, int width, int height, const std::string& folder, const std::string& name) {
        std::ostringstream payload;
        payload << R"({"x":)" << x << R"(,"y":)" << y << R"(,"width":)" << width << R"(,"height":)" << height
                << R"(,"folder":")" << folder << R"(","filename":")" << name << R"("})";
        return payload.str();
    }

    TempFolder out_;
    std::unique_ptr<GtkShell> shell_;
};

TEST_F(DesktopServices, TheOuterRectangleIsTheFrameOfTheMainWindow) {
    auto outer = outer_rect("main");
    ASSERT_TRUE(outer.has_value()) << outer.error();
    const GdkRectangle client = client_in_frame();
    EXPECT_GE(outer->width, static_cast<uint32_t>(client.width));
    EXPECT_GE(outer->height, static_cast<uint32_t>(client.height));
    EXPECT_FALSE(outer_rect("tool_dock").has_value());
    // From another thread the question is asked on the main thread.
    std::optional<Result<app::WindowRect>> from_worker;
    std::thread worker([&] { from_worker = shell_->window_outer_rect("main"); });
    pump_until([&] { return from_worker.has_value(); });
    worker.join();
    ASSERT_TRUE(from_worker->has_value());
    EXPECT_EQ((*from_worker)->x, outer->x);
    EXPECT_EQ((*from_worker)->width, outer->width);
}

TEST_F(DesktopServices, AFileCaptureOfTheMainWindowIsAnOpaqueBluePng) {
    const GdkRectangle client = client_in_frame();
    const std::string folder = out_.path().string() + "/";
    std::optional<Picture> picture;
    // The window paints once the server has it; ask until it shows blue.
    pump_until([&] {
        EXPECT_EQ(*invoke("capture_screenshot_to_file", region(client.x, client.y, client.width, client.height,
                                                                   folder, "shot.png")),
                  "true");
        picture = read_png(out_.path() / "shot.png");
        return picture && all_pixels(*picture, 0, picture->width, {0, 0, 255, 255});
    });
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, static_cast<uint32_t>(client.width));
    EXPECT_EQ(picture->height, static_cast<uint32_t>(client.height));
    EXPECT_TRUE(all_pixels(*picture, 0, picture->width, {0, 0, 255, 255}));
    EXPECT_EQ(picture->bytes[25], 6);  // colour type RGBA
    EXPECT_EQ(picture->bytes.find("tEXt"), std::string::npos);
    EXPECT_EQ(picture->bytes.find("pHYs"), std::string::npos);
    EXPECT_EQ(picture->bytes.find("gAMA"), std::string::npos);
    EXPECT_EQ(fs::directory_iterator(out_.path())->path().filename(), "shot.png");

    // Reaching left of the screen: those columns are black.
    auto outer = outer_rect("main");
    ASSERT_TRUE(outer.has_value());
    const int left_of_screen = -outer->x - 20;
    ASSERT_EQ(*invoke("capture_screenshot_to_file", region(left_of_screen, client.y, 40, 10, folder, "edge.png")),
              "true");
    auto edge = read_png(out_.path() / "edge.png");
    ASSERT_TRUE(edge.has_value());
    EXPECT_TRUE(all_pixels(*edge, 0, 20, {0, 0, 0, 255}));
}

TEST_F(DesktopServices, RefusedFileCapturesWriteNothing) {
    const std::string folder = out_.path().string();
    for (const auto& payload :
         {region(0, 0, 0, 10, folder, "a.png"), region(0, 0, 10, 0, folder, "a.png"),
          region(0, 0, 10, -5, folder, "a.png"), region(0, 0, 40000, 1, folder, "a.png"),
          region(0, 0, 20000, 20000, folder, "a.png"), region(0, 0, 10, 10, folder + "/missing", "a.png"),
          region(0, 0, 10, 10, folder, "../a.png"), region(0, 0, 10, 10, folder, ".."),
          region(0, 0, 10, 10, folder, "")}) {
        EXPECT_EQ(*invoke("capture_screenshot_to_file", payload), "false") << payload;
    }
    EXPECT_TRUE(fs::is_empty(out_.path()));
    EXPECT_FALSE(fs::exists(out_.path().parent_path() / "a.png") &&
                 fs::last_write_time(out_.path().parent_path() / "a.png") > fs::file_time_type::clock::now() -
                                                                             std::chrono::minutes(1));
    EXPECT_EQ(invoke("capture_screenshot", R"({"x":0,"y":0,"width":0,"height":5})").error(),
              "Could not copy screenshot");
}

TEST_F(DesktopServices, WithoutTheMainWindowTheCommandsSaySo) {
    gtk_widget_destroy(GTK_WIDGET(shell_->window("main")));
    pump_for(50);
    EXPECT_EQ(invoke("copy_dps_text", R"({"text":"x"})").error(), "Meter window unavailable");
    EXPECT_EQ(invoke("copy_dps_text", R"({"text":" "})").error(), "No DPS results to copy");
    EXPECT_EQ(invoke("capture_screenshot", R"({"x":0,"y":0,"width":5,"height":5})").error(),
              "Meter window unavailable");
    EXPECT_EQ(*invoke("capture_screenshot_to_file", region(0, 0, 5, 5, out_.path().string(), "a.png")), "false");
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(DesktopServices, AScreenshotOnTheClipboardReachesAnotherClient) {
    const GdkRectangle client = client_in_frame();
    std::optional<std::string> read;
    pump_until([&] {
        std::ostringstream payload;
        payload << R"({"x":)" << client.x << R"(,"y":)" << client.y << R"(,"width":30,"height":20})";
        EXPECT_EQ(*invoke("capture_screenshot", payload.str()), "null");
        read = read_clipboard("image");
        return read == "30 20 blue";
    });
    EXPECT_EQ(read, "30 20 blue");
}

TEST_F(DesktopServices, DpsTextReachesAnotherClientUnchanged) {
    for (const char* blank : {R"({"text":""})", R"({"text":" \t\r\n"})", R"({"text":"a\u0000b"})",
                              R"({"text":"\u3000\u00a0"})"}) {
        EXPECT_EQ(invoke("copy_dps_text", blank).error(), "No DPS results to copy") << blank;
    }
    const std::string text = "  DPS 1: Ayla 12,345 \xF0\x9F\x94\xA5\n2: Brin 9,001  ";
    std::string payload = R"({"text":)";
    payload += "\"  DPS 1: Ayla 12,345 \xF0\x9F\x94\xA5\\n2: Brin 9,001  \"}";
    EXPECT_EQ(*invoke("copy_dps_text", payload), "null");
    EXPECT_EQ(read_clipboard("text"), text);
}

// Answers the folder chooser once it is shown: cancel, or choose `choice`.
struct ChooserAnswer {
    std::string choice;  // empty: cancel
    std::string seen_folder;
    bool answered = false;
};

std::string current_folder(GtkWidget* dialog) {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    std::string text = folder ? folder : "";
    g_free(folder);
    return text;
}

// The file chooser shown, if any.
GtkWidget* shown_file_chooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
        }
    }
    g_list_free(windows);
    return dialog;
}

// Polled from the main loop: the dialog loads its folder in the background,
// so each step waits until the folder it expects is shown.
gboolean answer_chooser(gpointer data) {
    auto* answer = static_cast<ChooserAnswer*>(data);
    GtkWidget* dialog = shown_file_chooser();
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    const std::string folder = current_folder(dialog);
    if (folder.empty()) return G_SOURCE_CONTINUE;
    if (answer->seen_folder.empty()) answer->seen_folder = folder;
    if (answer->choice.empty()) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else if (folder != answer->choice) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), answer->choice.c_str());
        return G_SOURCE_CONTINUE;
    } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
    answer->answered = true;
    return G_SOURCE_REMOVE;
}

TEST_F(DesktopServices, TheFolderChooserOpensAtTheGivenFolderAndAnswersTheChoice) {
    const fs::path start = out_.path() / "team's shots";
    const fs::path other = out_.path() / "other";
    fs::create_directories(start);
    fs::create_directories(other);
    const std::string start_json = "{\"initialDir\":\"" + start.string() + "\"}";

    ChooserAnswer cancel;
    g_timeout_add(50, answer_chooser, &cancel);
    EXPECT_EQ(*invoke("choose_folder", start_json), "null");
    EXPECT_TRUE(cancel.answered);
    EXPECT_EQ(cancel.seen_folder, start.string());

    ChooserAnswer choose{other.string(), "", false};
    g_timeout_add(50, answer_chooser, &choose);
    EXPECT_EQ(*invoke("choose_folder", start_json), "\"" + other.string() + "\"");
    EXPECT_EQ(choose.seen_folder, start.string());
}

// Answers the file chooser once it shows the file it was opened on: takes
// it, or cancels when no file is chosen.
struct FileAnswer {
    std::string file;
    bool take = true;
    std::string seen;
};

gboolean answer_file_chooser(gpointer data) {
    auto* answer = static_cast<FileAnswer*>(data);
    GtkWidget* dialog = shown_file_chooser();
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    answer->seen = chosen ? chosen : "";
    g_free(chosen);
    if (answer->seen != answer->file) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dialog), answer->take ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

TEST_F(DesktopServices, TheFileChooserOpensOnTheGivenFileAndAnswersTheChoice) {
    const fs::path log = out_.path() / "packets-2026-12-17.log";
    std::ofstream(log) << "\n";
    const std::string args = "{\"initialFile\":\"" + log.string() + "\"}";
    FileAnswer cancel{log.string(), false, ""};
    g_timeout_add(50, answer_file_chooser, &cancel);
    EXPECT_EQ(*invoke("choose_file", args), "null");
    FileAnswer take{log.string(), true, ""};
    g_timeout_add(50, answer_file_chooser, &take);
    EXPECT_EQ(*invoke("choose_file", args), "\"" + log.string() + "\"");
}

// Ctrl+L as a player types it, from the display's keyboard.
void type_ctrl_l() {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
    const KeyCode l = XKeysymToKeycode(x, XK_l);
    XTestFakeKeyEvent(x, control, True, CurrentTime);
    XTestFakeKeyEvent(x, l, True, CurrentTime);
    XTestFakeKeyEvent(x, l, False, CurrentTime);
    XTestFakeKeyEvent(x, control, False, CurrentTime);
    XFlush(x);
}

// Drives the save dialog from the main loop: once it has the focus and
// the hotkeys stood aside, types Ctrl+L and waits until the dialog has
// seen it, then cancels.
struct DialogKeys {
    int ticks = 0;
    bool typed = false;
    int seen = 0;  // Ctrl+L presses the dialog received
    bool answered = false;
};

gboolean drive_dialog_keys(gpointer data) {
    auto* keys = static_cast<DialogKeys*>(data);
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
        }
    }
    g_list_free(windows);
    const bool late = ++keys->ticks * 50 > display_test::kLoadedDeadlineMs;
    if (dialog == nullptr) return late ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    if (!keys->typed) {
        if (!late && !(gtk_window_is_active(GTK_WINDOW(dialog)) && platform::hotkeys_held_back())) {
            return G_SOURCE_CONTINUE;
        }
        g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer seen) {
                             if (event->keyval == GDK_KEY_l && (event->state & GDK_CONTROL_MASK) != 0) {
                                 ++*static_cast<int*>(seen);
                             }
                             return FALSE;
                         }),
                         &keys->seen);
        keys->typed = true;
        type_ctrl_l();
        return G_SOURCE_CONTINUE;
    }
    if (keys->seen == 0 && !late) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    keys->answered = true;
    return G_SOURCE_REMOVE;
}

// Where the page reports its control, once it does: the centre of the
// element's box on the screen.
std::optional<std::pair<int, int>> control_on_screen(GtkShell& shell, const std::string& label,
                                                     const std::string& selector) {
    WebKitWebView* view = shell.web_view(label);
    std::string box;
    pump_until([&] {
        box = shell_test::page_json(view, "(() => { const e = document.querySelector('" + selector +
                                              "'); if (!e) return null; const r = e.getBoundingClientRect();"
                                              " return r.width > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null; })()");
        return box.starts_with("[");
    });
    double x = 0, y = 0;
    if (std::sscanf(box.c_str(), "[%lf,%lf]", &x, &y) != 2) return std::nullopt;
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &left, &top);
    return std::pair{left + static_cast<int>(x), top + static_cast<int>(y)};
}

// Picks `file` in the chooser shown and opens it.
gboolean pick_in_file_chooser(gpointer data) {
    auto* answer = static_cast<FileAnswer*>(data);
    GtkWidget* dialog = shown_file_chooser();
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    answer->seen = chosen ? chosen : "";
    g_free(chosen);
    if (answer->seen != answer->file) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), answer->file.c_str());
        return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
}

// The file chosen in the program's chooser reaches the page's input: History
// reads it (this one is no fight) and says so.
TEST_F(DesktopServices, APageFileInputGetsTheFileChosen) {
    ASSERT_TRUE(shell_->open_window({.label = "tool_history", .page = "index.html?tool=history", .title = "History",
                                     .width = 640, .height = 420}));
    const fs::path file = out_.path() / "notes.json";
    std::ofstream(file) << "not a fight";
    auto input = control_on_screen(*shell_, "tool_history", ".fight-import");
    ASSERT_TRUE(input);
    FileAnswer pick{file.string(), true, ""};
    g_timeout_add(50, pick_in_file_chooser, &pick);
    shell_test::xtest_click(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), input->first, input->second);
    std::string note;
    EXPECT_TRUE(pump_until([&] {
        note = shell_test::page_json(shell_->web_view("tool_history"),
                                     "document.querySelector('.history-note')?.textContent ?? null");
        return note != "null";
    }));
    EXPECT_EQ(note, "\"This file is not JSON\"");
}

// The hotkeys are the whole desktop's, but a dialog of the program keeps its
// own keys while it has the focus: Ctrl+L typed in it reaches it and leaves
// the meter unlocked; before and after, it locks the meter. So for the save
// dialog and for the chooser a page's file input opens (History's "Import a
// fight…").
TEST_F(DesktopServices, EveryDialogKeepsCtrlLWhileItHasTheFocus) {
    ASSERT_TRUE(shell_->open_window({.label = "tool_history", .page = "index.html?tool=history", .title = "History",
                                     .width = 640, .height = 420}));
    struct Case {
        const char* dialog;
        std::function<bool(const DialogKeys&)> open;  // shows the dialog; true once it was answered
    };
    std::optional<Result<std::optional<std::string>>> saved;
    const Case cases[] = {
        {"the save dialog",
         [&](const DialogKeys&) {
             saved.reset();
             shell_->post_main([&] { saved = shell_->choose_save_file("fight.json", out_.path().string()); });
             if (!pump_until([&] { return saved.has_value(); })) return false;
             EXPECT_TRUE(saved->has_value() && !saved->value().has_value()) << "the dialog was cancelled";
             return true;
         }},
        {"a page's file input",
         [&](const DialogKeys& keys) {
             auto input = control_on_screen(*shell_, "tool_history", ".fight-import");
             if (!input) return false;
             Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
             shell_test::xtest_click(x, input->first, input->second);
             // Past the driver's own deadline, so that it reports what it saw.
             return pump_until([&] { return keys.answered && shown_file_chooser() == nullptr; },
                               display_test::kLoadedDeadlineMs + 10'000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        platform::reset_hotkey_slots_for_tests();
        std::atomic<bool> stop{false};
        std::atomic<int> locks{0};
        std::thread hotkeys(
            [&] { platform::run_hotkey_loop(stop, [&](int action) { locks += action == 4 ? 1 : 0; }); });
        platform::HotkeyBindings bindings;
        bindings.lock = *platform::parse_hotkey("Ctrl+L");
        bindings.copy_dps = *platform::parse_hotkey("Ctrl+Z");
        const uint64_t generation = platform::publish_hotkey_bindings(bindings);
        EXPECT_TRUE(pump_until([&] {
            auto status = platform::latest_hotkey_status();
            return status && status->first == generation;
        }));
        EXPECT_TRUE(platform::latest_hotkey_status() && platform::latest_hotkey_status()->second.lock)
            << "Ctrl+L taken by another client";

        // Ctrl+L is typed where the focus is; the first window takes it.
        type_ctrl_l();
        EXPECT_TRUE(pump_until([&] { return locks.load() == 1; })) << "the hotkey before the dialog";

        DialogKeys keys;
        g_timeout_add(50, drive_dialog_keys, &keys);
        EXPECT_TRUE(c.open(keys));
        EXPECT_TRUE(keys.answered);
        EXPECT_TRUE(keys.typed) << "the dialog never had the focus with the hotkeys aside";
        EXPECT_EQ(keys.seen, 1) << "Ctrl+L never reached the dialog";
        EXPECT_EQ(locks.load(), 1) << "Ctrl+L in the dialog locked the meter";

        // Keys typed while the closed dialog's focus has not gone anywhere yet
        // reach no one, the grabs neither.
        EXPECT_TRUE(pump_until([] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &focus, &revert);
            return !platform::hotkeys_held_back() && focus != 0;
        }));
        type_ctrl_l();
        EXPECT_TRUE(pump_until([&] { return locks.load() == 2; })) << "the hotkey after the dialog";

        stop = true;
        platform::wake_hotkey_loop();
        hotkeys.join();
        platform::reset_hotkey_slots_for_tests();
    }
}

}  // namespace
}  // namespace shell
