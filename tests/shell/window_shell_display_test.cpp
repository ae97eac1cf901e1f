// The window shell under a real X display: the embedded page, the command
// bridge, events, the tray, placement and the restore request.
#include "gtk_pump.h"
#include "shell/window_shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.h"
#include "platform/launcher.h"
#include "shell/app_icons.h"
#include "shell/app_recovery.h"
#include "shell/main_window_placement.h"
#include "shell/single_instance.h"
#include "shell/tray_menu.h"
#include "temp_support.h"
#include "test_paths.h"

namespace shell {
namespace {

using shell_test::pump_until;
using shell_test::temp_path;

// Runs the main loop until `done` holds; false when it never does.
void pump_pending() {
    // Fifty rounds with a 2 ms sleep after each, so a call lasts at least 100 ms even when nothing
    // is queued. It waits for no condition: tests use it to give an effect that must not happen
    // the time to show up, and pump_until where something is awaited.
    for (int i = 0; i < 50; ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        // Page work runs in the web process, so its answers reach this loop later; the sleep gives
        // them time to arrive between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Outcome of one script call. The callback fills either json or error and sets done last, which
// ends the wait in run_in_page.
struct ScriptResult {
    bool done = false;
    std::string json;   // the value as JSON when it resolved
    std::string error;  // the exception text when it threw or rejected
};

// Runs an async function body in the page and waits for its value.
ScriptResult run_in_page(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    // The length -1 marks the body as NUL-terminated. No arguments are passed, and a null world
    // name selects the page's own script world, so the body sees the same window and bridge
    // objects as the page's code.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async,
                                                                                    &error);
            // A null value stands for a throw, a rejected promise or a failed call; the error then
            // holds the text and has to be freed here.
            if (value == nullptr) {
                out->error = error ? error->message : "unknown";
                if (error) g_error_free(error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                // JSON has no form for undefined, so the conversion gives null for it; the text
                // "undefined" keeps that apart from the JSON value null.
                out->json = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            out->done = true;
        },
        &result);
    // An EXPECT, since ASSERT returns without a value and cannot be used in a function that
    // returns one. The script body is printed to show which call hung.
    EXPECT_TRUE(pump_until([&] { return result.done; })) << body;
    return result;
}

// Returns the value as JSON text, so a page string comes back with its quotes: 'ok' arrives as
// "ok", quotes included, and expected values must be written that way. A script error records a
// test failure and leaves the result empty.
std::string script_value(WebKitWebView* view, const std::string& body) {
    auto result = run_in_page(view, body);
    EXPECT_EQ(result.error, "") << body;
    return result.json;
}

class ShellDisplay : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The environment has to be in place before
    // init_gtk, because GLib looks up the XDG folders once and keeps the answer.
    static void SetUpTestSuite() {
        // The toolkit's default places for web storage, set before GLib reads them.
        for (const auto& [variable, name] : {std::pair{"XDG_DATA_HOME", "shell-display-xdg-data"},
                                             std::pair{"XDG_CACHE_HOME", "shell-display-xdg-cache"}}) {
            // Emptied first, so nothing from an earlier run can affect the check that these
            // folders stay unused.
            std::filesystem::remove_all(temp_path(name));
            std::filesystem::create_directories(temp_path(name));
            ::setenv(variable, temp_path(name).c_str(), 1);
        }
        // Cleared once for the suite, not for each test: the shells of later tests open the data
        // folder as earlier ones left it.
        std::filesystem::remove_all(temp_path("shell-display-data"));
        // Xvfb refuses a connection now and then while other tests connect.
        bool opened = init_gtk();
        // Up to 50 more tries, 100 ms apart, so about five seconds pass before the suite gives up.
        for (int attempt = 0; !opened && attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            opened = init_gtk();
        }
        ASSERT_TRUE(opened) << "needs an X display (run under xvfb-run)";
    }

    // Each test gets a new shell with a 400 by 300 main window. The steps build on each other: the
    // view must have loaded and be on screen, then the page's modules must have run, since the
    // listeners registered last need the bridge.
    void SetUp() override {
        shell_ = std::make_unique<GtkShell>(temp_path("shell-display-data"));
        ASSERT_TRUE(shell_->open_window({.label = "main", .page = "index.html", .title = "movrix", .width = 400,
                                         .height = 300}));
        view_ = shell_->web_view("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(pump_until([&] {
            // A window can be mapped before its page is loaded and the other way round, so both
            // are awaited; tests on visibility and snapshots rely on the mapping.
            return !webkit_web_view_is_loading(view_) && gtk_widget_get_mapped(GTK_WIDGET(shell_->window("main")));
        }));
        // The page's modules load after the document: wait for the meter itself.
        ASSERT_TRUE(pump_until([&] { return script_value(view_, "return document.querySelector('.meter') !== null;") == "true"; }));
        // Collects every event the page receives.
        script_value(view_, R"(
            window.received = [];
            for (const name of ['test-event', 'force-resize', 'only-main', 'npcap-missing'])
                bridge.listen(name, (payload) => window.received.push([name, payload]));
            return true;)");
    }

    // The events the page has heard so far, in order of arrival, as a JSON array of [name,
    // payload] pairs. Only the four names registered in SetUp can appear.
    std::string received() { return script_value(view_, "return window.received;"); }

    // Owns the windows and views of one test; it goes away with the fixture object after that
    // test.
    std::unique_ptr<GtkShell> shell_;
    // Borrowed from shell_ and not released here. It belongs to the main window, so it must not be
    // used once that window is destroyed.
    WebKitWebView* view_ = nullptr;
};

TEST_F(ShellDisplay, ServesTheEmbeddedPageWithTheBridge) {
    EXPECT_EQ(script_value(view_, "return location.href;"), "\"movrix://app/index.html\"");
    EXPECT_EQ(script_value(view_, "return document.querySelector('.target').textContent;"), "\"movrix DPS\"");
    EXPECT_EQ(script_value(view_, "return typeof bridge.invoke + ' ' + typeof bridge.listen;"), "\"function function\"");
    // Pages read the program's other files from their own origin.
    EXPECT_EQ(script_value(view_, "return (await (await fetch('index.html')).text()).includes('entry.js');"),
              "true");
}

TEST_F(ShellDisplay, CommandsAnswerValuesAndErrorTexts) {
    EXPECT_EQ(script_value(view_, "return await bridge.invoke('get_app_version');"), "\"1.1.55\"");
    // Leaving the arguments out and passing an empty object have to give the same answer; the
    // array among the error cases below is refused.
    EXPECT_EQ(script_value(view_, "return await bridge.invoke('get_app_version', {});"), "\"1.1.55\"");

    struct Case {
        const char* call;
        const char* error;
    };
    // The first three go through the bridge and show that command names are case-sensitive. The
    // last two post to the raw message handler: text that is not JSON and an object in place of
    // text get the same error.
    const Case cases[] = {
        {"bridge.invoke('no_such_command', {})", "command no_such_command not found"},
        {"bridge.invoke('Get_app_version')", "command Get_app_version not found"},
        {"bridge.invoke('get_app_version', [1, 2])", "command arguments must be an object"},
        {"window.webkit.messageHandlers.invoke.postMessage('not json')", "invalid command message"},
        {"window.webkit.messageHandlers.invoke.postMessage({cmd: 'get_app_version'})", "invalid command message"},
    };
    for (const auto& c : cases) {
        // The body turns a rejection into a value, whether it was rejected with a plain string or
        // an Error object. A call that wrongly succeeds returns 'resolved', which matches none of
        // the expected texts.
        std::string body = std::string("try { await ") + c.call +
                           "; return 'resolved'; } catch (e) { return typeof e === 'string' ? e : e.message; }";
        EXPECT_EQ(script_value(view_, body), std::string("\"") + c.error + "\"") << c.call;
    }
}

TEST_F(ShellDisplay, EventsReachThePagesTheyAreSentTo) {
    // Sent from another thread and joined before the main loop runs again, so emit must queue its
    // work and return; if it waited for the GTK thread, this would hang.
    std::thread([&] { shell_->emit("test-event", R"({"a":[1,"x"]})"); }).join();
    shell_->emit_to("main", "only-main", "null");
    // No window has this label, so the event must vanish; were it sent to every page, the payload
    // 1 would show up in the list below.
    shell_->emit_to("tool_other", "only-main", "1");
    shell_->emit("unheard", "2");
    pump_pending();
    // Two entries out of four sends, in sending order. The payload text arrives as parsed JSON:
    // null is a real null, not the string "null".
    EXPECT_EQ(received(), R"([["test-event",{"a":[1,"x"]}],["only-main",null]])");
}

// The windows share one web process (a second view is made related to the
// first): each page still hears only its own events and runs its own commands.
TEST_F(ShellDisplay, TwoWindowsInOneWebProcessKeepTheirOwnEvents) {
    ASSERT_TRUE(shell_->open_window({.label = "tool_second", .page = "index.html", .title = "second", .width = 300,
                                     .height = 200}));
    WebKitWebView* second = shell_->web_view("tool_second");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(pump_until([&] { return script_value(second, "return document.querySelector('.meter') !== null;") == "true"; }));
    // The second page registers its own listener, as the ones from SetUp exist only in the main
    // window's page.
    script_value(second, "window.heard = []; bridge.listen('only-second', (p) => window.heard.push(p)); return true;");
    // Different payloads, 7 and 8, make a delivery to the wrong window visible in either list.
    shell_->emit_to("tool_second", "only-second", "7");
    shell_->emit_to("main", "only-main", "8");
    pump_pending();
    EXPECT_EQ(script_value(second, "return window.heard;"), "[7]");
    EXPECT_EQ(received(), R"([["only-main",8]])");
    EXPECT_EQ(script_value(second, "return await bridge.invoke('get_app_version');"), "\"1.1.55\"");
}

TEST_F(ShellDisplay, ThePageCannotLeaveTheProgramsOrigin) {
    script_value(view_, "location.href = 'data:text/html,<p>elsewhere</p>'; return true;");
    pump_pending();
    script_value(view_, "window.open('about:blank'); return true;");
    pump_pending();
    // Both sides are asked: the page's own location and the address the view reports. The command
    // that follows shows that the page is still alive with a working bridge.
    EXPECT_EQ(script_value(view_, "return location.href;"), "\"movrix://app/index.html\"");
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "movrix://app/index.html");
    EXPECT_EQ(script_value(view_, "return await bridge.invoke('get_app_version');"), "\"1.1.55\"");
}

TEST_F(ShellDisplay, PageScriptsComeOnlyFromTheProgram) {
    // Inline script and eval are refused by the page's content policy.
    EXPECT_EQ(script_value(view_, R"(
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.body.appendChild(script);
        await new Promise((resolve) => setTimeout(resolve, 50));
        return window.inlineRan === true;)"),
              "false");
    // The name of the exception is compared, so a failure of another kind does not pass for a
    // refused eval.
    EXPECT_EQ(script_value(view_, "try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
    // The program's own modules load (served with their type), and so do the
    // package modules the build copied in.
    EXPECT_EQ(script_value(view_, R"(
        const script = document.createElement('script');
        script.type = 'module';
        script.src = 'kit/format.js';
        return await new Promise((resolve) => {
            script.onload = () => resolve('loaded');
            script.onerror = () => resolve('refused');
            document.body.appendChild(script);
        });)"),
              "\"loaded\"");
    EXPECT_EQ(script_value(view_, "return typeof (await import('./vendor/uplot.mjs')).default;"), "\"function\"");
    // A missing file of the program's origin is not found, not served.
    EXPECT_EQ(script_value(view_, R"(
        try { await fetch('movrix://app/missing.js'); return 'served'; } catch (e) { return 'refused'; })"),
              "\"refused\"");
}

// With software GL, starting the driver here maps libLLVM and about 11 MiB
// of private memory that nothing in this process uses.
TEST_F(ShellDisplay, TheGlDriverStaysOutOfTheProgramsProcess) {
    // Linux lists each file mapped into this process here, shared libraries included, so a driver
    // loaded by any library shows up.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::vector<std::string> loaded;
    while (std::getline(maps, line)) {
        for (const char* driver : {"/dri/", "libLLVM", "libEGL_mesa", "libGLX_mesa"}) {
            // The path is the last field of a line and starts at its first slash; cutting there
            // drops the addresses and flags from the message.
            if (line.find(driver) != std::string::npos) loaded.push_back(line.substr(line.find('/')));
        }
    }
    // front() on an empty vector would be undefined, but the streamed part is evaluated only when
    // the check fails, and then there is an entry.
    EXPECT_TRUE(loaded.empty()) << loaded.front();
    // The switches are the program's own: what it starts keeps the desktop's GL.
    for (const auto& entry : platform::helper_environment()) {
        EXPECT_FALSE(entry.starts_with("GDK_GL=") || entry.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=") ||
                     entry.starts_with("WEBKIT_WEB_RENDER_DEVICE_FILE=") || entry.starts_with("Malloc="))
            << entry;
    }
}

TEST_F(ShellDisplay, SnapshotShowsThePage) {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    // The snapshot is asynchronous: the callback stores the surface and the flag through the pair
    // of pointers, and the test pumps until the flag is set.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
            *out->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            *out->second = true;
        },
        new std::pair<cairo_surface_t**, bool*>(&surface, &done));
    ASSERT_TRUE(pump_until([&] { return done; }));
    // The error is not collected in the callback, so a null surface is the sign that the snapshot
    // failed.
    ASSERT_NE(surface, nullptr);
    std::string path = test_paths::build_dir() + "/shell_main_window.png";
    // The picture stays in the build folder after the run, where it can be looked at when a check
    // below fails.
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);

    // Cairo requires a flush before the pixel memory is read directly, so that pending drawing is
    // in it.
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    // The page's text leaves dark pixels on its white background.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so a pixel is found through the stride and not through width times four.
    int stride = cairo_image_surface_get_stride(surface);
    int dark = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* pixel = data + y * stride + x * 4;
            // Three of the four bytes of a pixel are colour on a little-endian machine and the
            // fourth is alpha. All three must be below half, so their order does not matter.
            if (pixel[0] < 128 && pixel[1] < 128 && pixel[2] < 128) ++dark;
        }
    }
    EXPECT_GT(dark, 20);
    cairo_surface_destroy(surface);
}

TEST_F(ShellDisplay, RestoreShowsTheHiddenWindowAndAsksForAResize) {
    GtkWindow* window = shell_->window("main");
    // Puts the window in the state restore has to undo: hidden and absent from the task bar.
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_widget_hide(GTK_WIDGET(window));
    pump_pending();
    ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

    // Called off the GTK thread and joined before any pumping, so the restore must hand its window
    // work to the main loop instead of waiting for it.
    std::thread([&] { restore_main_window(*shell_); }).join();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(window); }));
    // Exactly one event with a null payload: a second force-resize by this time would make the
    // texts differ.
    ASSERT_TRUE(pump_until([&] { return received() == R"([["force-resize",null]])"; })) << received();
}

TEST_F(ShellDisplay, WindowVisibilityIsAnsweredToOtherThreads) {
    // Asks from a worker thread while this one keeps the main loop running. Pumping comes before
    // the join, because the worker may be waiting for the GTK thread and joining first would then
    // block both.
    auto ask = [&](const char* label) {
        Result<bool> answer = false;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            answer = shell_->window_visible(label);
            // Set after the answer is stored; the join then makes the answer readable here.
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }));
        worker.join();
        return answer;
    };
    EXPECT_EQ(ask("main"), Result<bool>(true));
    gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
    pump_pending();
    // Compared with a Result holding false, since a Result tests true whenever it holds a value.
    // The unknown label in the next check yields an error instead, which is what EXPECT_FALSE sees
    // there.
    EXPECT_EQ(ask("main"), Result<bool>(false));
    EXPECT_FALSE(ask("tool_pvp"));
}

// Destroying the window must also remove it from the shell's lookup. From then on the test talks
// to the shell alone, as view_ went with the window.
TEST_F(ShellDisplay, RestoreWithoutAMainWindowDoesNothing) {
    gtk_widget_destroy(GTK_WIDGET(shell_->window("main")));
    EXPECT_EQ(shell_->window("main"), nullptr);
    restore_main_window(*shell_);
    pump_pending();
    // Checked again after pumping, so a window created late by the restore would be noticed too.
    EXPECT_EQ(shell_->window("main"), nullptr);
}

TEST_F(ShellDisplay, ASecondStartWakesTheListener) {
    auto folder = temp_path("shell-display-instance");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto first = acquire_single_instance(folder);
    // Two things are checked: the call succeeded, and it returned an instance. Success with a null
    // pointer means that another start already holds the folder.
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    // The listener is handed just the shell, so the instance is placed in the shell's managed
    // state before the listener starts.
    shell_->manage<Instance>(std::shared_ptr<Instance>(std::move(*first)));
    ASSERT_TRUE(start_restore_listener(*shell_));
    gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
    pump_pending();

    // Two quick second starts: each ends at once, at least one restore.
    std::thread starts[2];
    Result<std::unique_ptr<Instance>> outcomes[2];
    // Each thread takes its index by value and writes its own slot, so the two need no lock. A
    // captured reference to i would change under them.
    for (int i = 0; i < 2; ++i) starts[i] = std::thread([&, i] { outcomes[i] = acquire_single_instance(folder); });
    // Joined without pumping: a second start has to finish even while the first one's main loop is
    // busy.
    for (auto& start : starts) start.join();
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, nullptr);
    }
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window("main"))); }));
    // A search instead of an exact match, because two starts may lead to one or two restores and
    // so to one or two events.
    ASSERT_TRUE(pump_until([&] { return received().find("force-resize") != std::string::npos; }));
    // Stopped while the shell it was given still exists; the fixture destroys the shell after the
    // test.
    stop_restore_listener(*shell_);
}

TEST_F(ShellDisplay, TrayMenuIsLabelledAndItsItemsRestoreAndQuit) {
    ASSERT_TRUE(build_tray_menu(*shell_, "de"));
    auto tray = shell_->state<TrayIcon>();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->look().id, "meter-recovery");
    EXPECT_EQ(tray->look().title, "movrix DPS");

    GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    ASSERT_EQ(g_list_length(children), 2u);
    auto* restore = GTK_MENU_ITEM(g_list_nth_data(children, 0));
    auto* quit = GTK_MENU_ITEM(g_list_nth_data(children, 1));
    // Frees the list alone. The two items belong to the menu and are used further down.
    g_list_free(children);
    EXPECT_STREQ(gtk_menu_item_get_label(restore), "DPS-Meter anzeigen");
    EXPECT_STREQ(gtk_menu_item_get_label(quit), "Beenden");

    // A second build keeps the first icon.
    ASSERT_TRUE(build_tray_menu(*shell_, "fr"));
    // The same object is expected, so a second call with another language neither replaces nor
    // doubles the icon.
    EXPECT_EQ(shell_->state<TrayIcon>(), tray);

    gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
    gtk_menu_item_activate(restore);
    ASSERT_TRUE(pump_until([&] { return received() == R"([["force-resize",null]])"; })) << received();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->window("main"))));

    // A code of 7 is requested first, so the 0 from run() shows that the quit item made its own
    // request and that the later one counts.
    shell_->exit(7);
    gtk_menu_item_activate(quit);
    EXPECT_EQ(shell_->run(), 0);
}

TEST_F(ShellDisplay, WindowsAndTrayShowTheProgramIcon) {
    // In ascending order, which the default icon list must match as well, because the vectors are
    // compared element by element.
    const std::vector<int> sizes{16, 22, 24, 32, 48, 64, 128, 256};
    std::vector<int> defaults;
    GList* images = gtk_window_get_default_icon_list();
    for (GList* at = images; at != nullptr; at = at->next) {
        defaults.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(at->data)));
        EXPECT_EQ(gdk_pixbuf_get_height(GDK_PIXBUF(at->data)), defaults.back());
    }
    // The list is ours to free, the images in it are not.
    g_list_free(images);
    EXPECT_EQ(defaults, sizes);

    // What the window list and the task bar read: the window's icon property.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_->window("main")));
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    ASSERT_TRUE(gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_ICON"), GDK_NONE, 0, 1 << 20, FALSE,
                                 &type, &format, &length, &data));
    g_free(data);
    // One 16 by 16 image at four bytes a pixel takes 1024 bytes, so a longer property holds more
    // than the smallest icon.
    EXPECT_GT(length, 16 * 16 * 4);

    // An icon write of an earlier start, killed before its rename.
    const auto theme = temp_path("shell-display-data") / "icons";
    const auto left = theme / "hicolor" / "16x16" / "apps" / "movrix-dps-meter.png.tmp-Ab12cZ";
    std::filesystem::create_directories(left.parent_path());
    std::ofstream(left) << "partial";
    timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Two minutes back, for both the access and the modification time, so the file looks abandoned
    // and not like a write still under way.
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);

    ASSERT_TRUE(build_tray_menu(*shell_, std::nullopt));
    auto tray = shell_->state<TrayIcon>();
    ASSERT_TRUE(tray);
    // The leftover was planted before the tray was built, so building the tray is what has to
    // remove it.
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(tray->look().icon_name, "movrix-dps-meter");
    EXPECT_EQ(std::filesystem::path(tray->look().icon_theme_path), theme);
    // lstat looks at the entry itself, so a symbolic link cannot lend it the mode of its target.
    // The mask keeps the special bits too, and a stray setgid or sticky bit fails the comparison.
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(theme), 0700u);
    for (const auto& icon : program_icons()) {
        const std::string size = std::to_string(icon.size);
        const auto file = theme / "hicolor" / (size + "x" + size) / "apps" / "movrix-dps-meter.png";
        EXPECT_EQ(mode_of(file), 0600u) << file;
        EXPECT_EQ(mode_of(file.parent_path()), 0700u) << file;
        // The size must equal the embedded image's, which a partly written file would not meet.
        EXPECT_EQ(std::filesystem::file_size(file), icon.png.size()) << file;
    }
    // Ties the loop above to the expected list: with no icons it would have checked nothing.
    EXPECT_EQ(program_icons().size(), sizes.size());
}

TEST_F(ShellDisplay, SavedPositionMovesTheMainWindow) {
    GtkWindow* window = shell_->window("main");
    // Positions come as text, and a leading plus sign is accepted.
    place_main_window(*shell_, "+120", "80");
    int x = -1, y = -1;
    // The window manager moves the window some time after the request, so the position is polled;
    // x and y keep the last reading for the failure message.
    ASSERT_TRUE(pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        return x == 120 && y == 80;
    })) << x << "," << y;

    // Neither call may move the window: the first carries -10000, which is ignored and not pulled
    // to the screen edge, and the second lacks a y. After pumping, the window must still be at
    // 120, 80.
    place_main_window(*shell_, "-10000", "0");
    place_main_window(*shell_, "300", std::nullopt);
    pump_pending();
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(std::pair(x, y), std::pair(120, 80));

    // A place on no monitor (one unplugged) comes back onto the screen whole.
    place_main_window(*shell_, "5000", "-3000");
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        // On a screen 1280 wide, the 400 wide window fits whole up to x = 880, so 5000 becomes 880
        // and -3000 becomes 0.
        return x == 1280 - 400 && y == 0;
    })) << x << "," << y;

    // A first start, no game: beside the dock's first place on the monitor.
    place_main_window(*shell_, std::nullopt, std::nullopt);
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        // The sum is 66: a 12 margin, the dock's 42 and another 12.
        return x == 12 + 42 + 12 && y == 80;
    })) << x << "," << y;
}

TEST_F(ShellDisplay, MenusAndWindowsWearTheDarkLook) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    // The tray's menu, where this program draws it, and a window's own
    // background under its page: dark, never the light theme's.
    auto luminance = [](GtkWidget* widget) {
        GdkRGBA* colour = nullptr;
        GtkStyleContext* style = gtk_widget_get_style_context(widget);
        gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
        // The weights add up to 1, so a grey of 0.2 gives 0.2. A missing colour counts as 1.0,
        // full white, and so fails the checks below instead of passing unnoticed.
        const double value = colour ? 0.2126 * colour->red + 0.7152 * colour->green + 0.0722 * colour->blue : 1.0;
        if (colour) gdk_rgba_free(colour);
        return value;
    };
    GtkWidget* menu = gtk_menu_new();
    // A new widget starts with a floating reference; sinking it makes the test the owner, so the
    // unref below releases the menu.
    g_object_ref_sink(menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Show DPS meter"));
    EXPECT_LT(luminance(menu), 0.25);
    g_object_unref(menu);
    EXPECT_LT(luminance(GTK_WIDGET(shell_->window("main"))), 0.25);
}

TEST_F(ShellDisplay, WebStorageStaysPrivateInTheDataFolder) {
    // Something for the web views to keep.
    EXPECT_EQ(script_value(view_, "localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept');"),
              "\"yes\"");
    const auto webview = temp_path("shell-display-data") / "webview";
    // The web process writes the storage in its own time, so the folder can appear well after the
    // script has returned.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(webview / "data" / "localstorage"); }));
    pump_pending();

    // Keeps the file type bits, which the walk below needs to tell folders from files; the
    // permission bits are masked out at each comparison.
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    };
    for (const auto& folder : {webview, webview / "data", webview / "cache"}) {
        EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
    }
    // What the web views wrote below them is private too, whatever the umask.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(webview)) {
        const mode_t mode = mode_of(entry.path());
        if (S_ISDIR(mode)) {
            EXPECT_EQ(mode & 07777, 0700u) << entry.path();
        } else {
            // Anything but a folder must be a regular file: a link or a socket left here fails.
            EXPECT_TRUE(S_ISREG(mode)) << entry.path();
            EXPECT_EQ(mode & 07777, 0600u) << entry.path();
            ++files;
        }
    }
    // Makes sure the walk met at least one file, as an empty tree would pass every check above.
    EXPECT_GT(files, 0u);
    // Nothing in the toolkit's default places, which are named after the program.
    for (const char* folder : {"shell-display-xdg-data", "shell-display-xdg-cache"}) {
        // SetUpTestSuite emptied these two folders and pointed the XDG variables at them, so a
        // folder with the program's name could only come from this run.
        EXPECT_FALSE(std::filesystem::exists(temp_path(folder) / g_get_prgname())) << folder;
    }
}

TEST_F(ShellDisplay, ExitEndsTheLoopWithItsCode) {
    // The join puts the exit before run(), so the code must be remembered until the loop starts; a
    // lost request would leave run() waiting.
    std::thread([&] { shell_->exit(3); }).join();
    EXPECT_EQ(shell_->run(), 3);
}

}  // namespace
}  // namespace shell
