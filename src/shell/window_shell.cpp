#include "shell/window_shell.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/command_dispatch.h"
#include "app/overlay_startup.h"
#include "app/settings_commands.h"
#include "common/embedded.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "logging/logger.h"
#include "overlay/activity_watcher.h"
#include "overlay/alt_click_listener.h"
#include "platform/launcher.h"
#include "shell/app_icons.h"
#include "shell/page_uri.h"
#include "shell/window_record.h"
#include "shell/window_theme.h"

namespace shell {
namespace {

constexpr const char* kWindowShellLog = "shell::window_shell";
constexpr const char* kInvokeHandler = "invoke";
constexpr const char* kListenHandler = "listen";

void run_posted_job(std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        common::report_exception(std::current_exception());
    }
}

// The thread that made the shell runs its event loop: window operations
// called there run at once, also outside the loop (the setup step).
std::atomic<std::thread::id> g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

// Queues `job` on the main loop; callable from any thread.
void queue_on_main(std::function<void()> job) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            run_posted_job(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One page call waiting for its answer. The answer is given exactly once, on
// the main thread, whichever thread replies; a call that ends without an
// answer is rejected rather than left hanging in the page.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() { send(fail("command ended without an answer")); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(Result<std::string> answer) {
        if (answered_.exchange(true)) return;
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        queue_on_main([reply, context, answer = std::move(answer)] {
            if (answer) {
                // Sent as JSON text: the bridge parses it in the page.
                JSCValue* value = jsc_value_new_string(context, answer->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

struct WindowRecord {
    GtkShell::Impl* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<LiveWindow> live;
    // The events its pages have listened to (announced by the bridge, never
    // taken back): the others are not sent, a script evaluation the page
    // would only drop (the dock heard every meter push).
    std::set<std::string, std::less<>> heard;
};

std::string emit_script(std::string_view event, std::string_view payload_json) {
    using common::json::Json;
    return "window.__movrixEmit && window.__movrixEmit(" + Json(std::string(event)).dump() + "," +
           Json(std::string(payload_json)).dump() + ");";
}

}  // namespace

struct GtkShell::Impl {
    GtkShell* owner = nullptr;
    std::filesystem::path data_folder;
    // The tasks mostly wait on timers: two workers serve them, where one per
    // core only passed each timer's wake-up from thread to thread.
    std::unique_ptr<common::Runtime> runtime = std::make_unique<common::Runtime>(2);
    WebKitWebContext* context = nullptr;
    std::map<std::string, WindowRecord*, std::less<>> windows;
    std::atomic<int> exit_code{0};
    std::atomic<bool> exit_requested{false};
    // The open windows' records, for any thread.
    mutable std::mutex live_mutex;
    std::map<std::string, std::shared_ptr<LiveWindow>, std::less<>> live;
    std::vector<std::function<void(std::string_view, platform::WindowEvent)>> listeners;

    std::shared_ptr<LiveWindow> find_live(std::string_view label) const {
        std::lock_guard lock(live_mutex);
        auto it = live.find(label);
        return it == live.end() ? nullptr : it->second;
    }

    void notify(const std::string& label, platform::WindowEvent event) {
        std::vector<std::function<void(std::string_view, platform::WindowEvent)>> copy;
        {
            std::lock_guard lock(live_mutex);
            copy = listeners;
        }
        for (auto& listener : copy) listener(label, event);
    }

    // Runs `job` with the window of the label on the main thread: at once
    // when already there, else posted. A window gone by then skips it.
    Status on_window(std::string_view label, std::function<void(WindowRecord&)> job) {
        if (!find_live(label)) return fail("no window labelled " + std::string(label));
        if (exit_requested.load()) return fail("the event loop has ended");
        auto run = [this, key = std::string(label), job = std::move(job)] {
            auto it = windows.find(key);
            if (it != windows.end()) job(*it->second);
        };
        if (on_main_thread()) {
            run();
        } else {
            queue_on_main(std::move(run));
        }
        return {};
    }

    void emit(WindowRecord& record, std::string_view event, const std::string& script) {
        if (record.heard.contains(event)) evaluate(record, script);
    }

    void evaluate(WindowRecord& record, const std::string& script) {
        const char* uri = webkit_web_view_get_uri(record.view);
        if (uri == nullptr || !is_app_uri(uri)) return;
        webkit_web_view_evaluate_javascript(record.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
};

namespace {

void serve_app_uri(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = embedded_path_for_uri(uri ? uri : "");
    std::optional<std::string_view> content;
    if (path) content = common::embedded_file(*path);
    if (!content) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Embedded data lives as long as the program: no copy, no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(content->data(), static_cast<gssize>(content->size()),
                                                                 nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content->size()));
    const std::string type(mime_type_for(*path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's type: without it, "nosniff"
    // refuses every script file of the program.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Pages may only ever show the program's own origin: links and scripts that
// try to go elsewhere or open windows are stopped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_app_uri(uri)) {
        LOG_WARN(kWindowShellLog, "navigation refused: {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

Result<std::pair<std::string, std::string>> read_invoke_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return fail("invalid command message");
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    // The envelope adds one level around the arguments, which then nest as
    // deep as the dispatcher allows, and no deeper, before they are written
    // back as text below.
    auto parsed = common::json::parse_strict(text, 4u * 1024u * 1024u, common::json::kMaxNestingDepth + 1);
    if (!parsed || !parsed->is_object()) return fail("invalid command message");
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return fail("invalid command message");
    std::string payload = "{}";
    if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
        if (!args->is_object()) return fail("command arguments must be an object");
        payload = args->dump();
    }
    return std::pair{cmd->get<std::string>(), std::move(payload)};
}

// Comes in order with the page's commands, before any command it sends after
// listening (a read of the state the event would update).
void on_listen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    const char* uri = webkit_web_view_get_uri(record->view);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (uri == nullptr || !is_app_uri(uri) || !jsc_value_is_string(value)) return;
    char* name = jsc_value_to_string(value);
    if (name != nullptr) record->heard.emplace(name);
    g_free(name);
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    const char* uri = webkit_web_view_get_uri(record->view);
    if (uri == nullptr || !is_app_uri(uri)) {
        LOG_WARN(kWindowShellLog, "command refused from {}", uri ? uri : "");
        webkit_script_message_reply_return_error_message(reply, "commands are refused from this page");
        return TRUE;
    }
    auto message = read_invoke_message(value);
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().c_str());
        return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    std::string command = message->first;
    app::InvokeMessage invoke{
        .command = command,
        .payload_json = std::move(message->second),
        .window_label = record->label,
        .reply = [pending](Result<std::string> answer) { pending->send(std::move(answer)); },
    };
    try {
        if (!app::dispatch_command(*record->shell->owner, std::move(invoke))) {
            pending->send(fail("command " + command + " not found"));
        }
    } catch (...) {
        // A command must not take the event loop down with it.
        common::report_exception(std::current_exception());
        pending->send(fail("command " + command + " failed"));
    }
    return TRUE;
}

// WebKit's network process writes the storage files with the umask it
// inherited. A default ACL of user::rwx, group::---, other::--- on the folder
// makes everything created below it (it is inherited by new folders) 0600
// for files and 0700 for folders, whatever that umask. False where the file
// system has no ACLs; the folder itself is private all the same.
bool make_new_entries_private(const std::filesystem::path& folder) {
    // The kernel's form of a POSIX ACL: a version, then (tag, permissions,
    // id) entries, little-endian.
    constexpr uint16_t kUserObject = 0x01, kGroupObject = 0x04, kOther = 0x20;
    constexpr uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
    uint8_t acl[4 + 3 * 8];
    size_t at = 0;
    const auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(kVersion, 4);
    for (const auto& [tag, permissions] : {std::pair{kUserObject, 7}, std::pair{kGroupObject, 0}, std::pair{kOther, 0}}) {
        put(tag, 2);
        put(static_cast<uint32_t>(permissions), 2);
        put(kNoId, 4);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool set = ::fsetxattr(fd, "system.posix_acl_default", acl, sizeof acl, 0) == 0;
    ::close(fd);
    return set;
}

// The web context's website data manager, with its storage and caches in
// the data folder. When those folders cannot be made, nothing is kept.
WebKitWebsiteDataManager* private_website_data(const std::filesystem::path& data_folder) {
    const auto data = data_folder / kWebViewDataFolder;
    const auto cache = data_folder / kWebViewCacheFolder;
    for (const auto& folder : {data, cache}) {
        if (auto created = logging::create_private_folder(folder); !created) {
            LOG_WARN(kWindowShellLog, "web view storage {} not created ({}); keeping none", folder.string(), created.error());
            return webkit_website_data_manager_new_ephemeral();
        }
        if (!make_new_entries_private(folder)) {
            LOG_DEBUG(kWindowShellLog, "web view storage {}: no default ACL ({})", folder.string(), std::strerror(errno));
        }
    }
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
}

}  // namespace

std::string web_render_device(const std::filesystem::path& dri_folder) {
    std::string first;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        // By number: renderD128 before renderD129 before renderD1000.
        if (first.empty() || std::pair(name.size(), name) < std::pair(first.size(), first)) first = name;
    }
    return first.empty() ? std::string("/dev/null") : (dri_folder / first).string();
}

bool init_gtk() {
    gdk_set_allowed_backends("x11");
    // The pages are a few rows and a chart: drawing them through the GL
    // compositor (software GL on many laptops and handhelds) cost the web
    // process over twice the CPU in a fight. Set before any thread starts;
    // a value the user set stands.
    platform::set_own_environment_default("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    // The pages' scripts are small and short: the optimising compilers
    // cost the web process about 6 MiB of code and compiler memory by the
    // end of a fight and saved no CPU there.
    platform::set_own_environment_default("JSC_useDFGJIT", "0");
    platform::set_own_environment_default("JSC_useFTLJIT", "0");
    // The web engine's own allocator hands freed pages back to the system
    // from a timer thread, and the next push faults them in again: about a
    // sixth of the web process's time in a fight. The C library's allocator
    // keeps them, at no more memory there. The pages run only the
    // program's own scripts, so its hardened heaps buy nothing here.
    platform::set_own_environment_default("Malloc", "1");
    // Nothing in this process draws with GL (the pages come as bitmaps with
    // compositing off), yet the toolkit's visual probe, the web engine's
    // search for a render node and its buffer-sharing check each start the
    // GL driver here: with software GL that maps libLLVM and about 11 MiB
    // of private memory. Naming the node spares the search.
    platform::set_own_environment_default("GDK_GL", "disable");
    platform::set_own_environment_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    platform::set_own_environment_default("WEBKIT_WEB_RENDER_DEVICE_FILE", web_render_device().c_str());
    if (!gtk_init_check(nullptr, nullptr)) return false;
    use_dark_look();
    return true;
}

GtkShell::GtkShell(const std::filesystem::path& data_folder) : impl_(std::make_unique<Impl>()) {
    g_main_thread.store(std::this_thread::get_id());
    impl_->owner = this;
    impl_->data_folder = data_folder;
    // Every window, the main one and those opened later, shows the program's icon.
    if (auto icons = use_program_icons(); !icons) LOG_WARN(kWindowShellLog, "window icon: {}", icons.error());
    WebKitWebsiteDataManager* website_data = private_website_data(data_folder);
    impl_->context = webkit_web_context_new_with_website_data_manager(website_data);
    g_object_unref(website_data);
    // The pages come from memory and are never browsed back and forth: no
    // page cache and small memory caches.
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(impl_->context, std::string(kAppScheme).c_str(), serve_app_uri, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    // Under the "C" or "POSIX" locale the pages would see navigator.language
    // "C", which is no language tag: Intl, and the chart library with it,
    // throws on it.
    const char* language = g_get_language_names()[0];
    if (language == nullptr || std::strcmp(language, "C") == 0 || std::strncmp(language, "C.", 2) == 0 ||
        std::strcmp(language, "POSIX") == 0) {
        const gchar* languages[] = {"en-US", nullptr};
        webkit_web_context_set_preferred_languages(impl_->context, languages);
    }
}

GtkShell::~GtkShell() {
    // Tasks and the meter's lock watcher may still hold the handle: stop
    // them before the windows go.
    overlay::stop_overlay_activity_watcher(*this);
    overlay::stop_alt_click_listener(*this);
    app::stop_panel_tracker(*this);
    app::stop_announcing_settings_written(*this);
    impl_->runtime->shutdown();
    auto windows = impl_->windows;
    for (auto& [label, record] : windows) gtk_widget_destroy(record->window);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_object_unref(impl_->context);
}

Status GtkShell::open_window(const WindowSpec& spec) {
    if (impl_->windows.contains(spec.label)) return fail("a window labelled " + spec.label + " already exists");
    auto bridge = common::embedded_file("web/bridge.js");
    if (!bridge) return fail("the page bridge is missing");

    auto* record = new WindowRecord{impl_.get(), spec.label, nullptr, nullptr};
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"movrix://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(std::string(*bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), record);
    webkit_user_content_manager_register_script_message_handler(content, kListenHandler);
    g_signal_connect(content, "script-message-received::listen", G_CALLBACK(on_listen), record);

    // Every page is of the one origin: a view made related to a live one
    // shares its web process, so the windows cost one process, not one each.
    WebKitWebView* related = nullptr;
    for (const auto& [label, open] : impl_->windows) {
        if (open->view != nullptr) {
            related = open->view;
            break;
        }
    }
    record->view = WEBKIT_WEB_VIEW(related != nullptr
                                       ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                      "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    own_file_chooser_for_inputs(record->view);

    if (!spec.init_script.empty()) {
        WebKitUserScript* init =
            webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(record->view), init);
        webkit_user_script_unref(init);
    }

    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(record->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_decorated(window, spec.decorated ? TRUE : FALSE);
    gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, spec.keep_above ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, spec.focus_on_map ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar ? TRUE : FALSE);
    if (spec.transparent) {
        use_see_through_background(record->window, record->view);
    } else {
        use_opaque_background(record->window, record->view);
    }
    if (spec.width > 0 && spec.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(record->window), spec.width, spec.height);
    }
    if (spec.min_width > 0 && spec.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(record->view), spec.min_width, spec.min_height);
    }
    gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    g_signal_connect(record->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* closed = static_cast<WindowRecord*>(data);
                         closed->shell->windows.erase(closed->label);
                         {
                             std::lock_guard lock(closed->shell->live_mutex);
                             closed->shell->live.erase(closed->label);
                         }
                         closed->shell->notify(closed->label, platform::WindowEvent::Destroyed);
                         g_signal_handlers_disconnect_by_data(
                             webkit_web_view_get_user_content_manager(closed->view), closed);
                         delete closed;
                     }),
                     record);
    record->live = std::make_shared<LiveWindow>(spec.label);
    impl_->windows.emplace(spec.label, record);
    {
        std::lock_guard lock(impl_->live_mutex);
        impl_->live[spec.label] = record->live;
    }
    track_window(record->window, record->live,
                 [impl = impl_.get(), label = spec.label](platform::WindowEvent event) { impl->notify(label, event); });
    if (spec.refuse_close) {
        // After the tracking handler, so that the request is still reported.
        g_signal_connect(record->window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    }
    webkit_web_view_load_uri(record->view, app_page_uri(spec.page).c_str());
    if (spec.hidden) {
        gtk_widget_show(GTK_WIDGET(record->view));
        gtk_widget_realize(record->window);
    } else {
        gtk_widget_show_all(record->window);
    }
    refresh_window_state(record->window, *record->live);
    return {};
}

GtkWindow* GtkShell::window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second->view;
}

const std::filesystem::path& GtkShell::data_folder() const { return impl_->data_folder; }

int GtkShell::run() {
    if (!impl_->exit_requested.load()) gtk_main();
    return impl_->exit_code.load();
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
    post_main([impl = impl_.get(), event = std::string(event), script = emit_script(event, payload_json)] {
        for (auto& [label, record] : impl->windows) impl->emit(*record, event, script);
    });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    post_main([impl = impl_.get(), label = std::string(label), event = std::string(event),
               script = emit_script(event, payload_json)] {
        auto it = impl->windows.find(label);
        if (it != impl->windows.end()) impl->emit(*it->second, event, script);
    });
}

void GtkShell::post_main(std::function<void()> job) { queue_on_main(std::move(job)); }

Result<bool> GtkShell::window_visible(std::string_view label) {
    auto live = impl_->find_live(label);
    if (!live) return fail("no window labelled " + std::string(label));
    return live->state().visible;
}

std::vector<std::string> GtkShell::window_labels() {
    std::lock_guard lock(impl_->live_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, live] : impl_->live) labels.push_back(label);
    return labels;
}

bool GtkShell::has_window(std::string_view label) { return impl_->find_live(label) != nullptr; }

Status GtkShell::create_window(const platform::WindowSpec& spec) {
    if (on_main_thread()) return open_window(spec);
    auto answer = std::make_shared<std::promise<Status>>();
    auto future = answer->get_future();
    queue_on_main([this, spec, answer] { answer->set_value(open_window(spec)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("event loop ended");
    return future.get();
}

bool GtkShell::destroy_window(std::string_view label) {
    if (on_main_thread()) {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return false;
        gtk_widget_destroy(it->second->window);
        return true;
    }
    if (!impl_->find_live(label)) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    queue_on_main([impl = impl_.get(), key = std::string(label), answer] {
        auto it = impl->windows.find(key);
        if (it == impl->windows.end()) {
            answer->set_value(false);
            return;
        }
        gtk_widget_destroy(it->second->window);
        answer->set_value(true);
    });
    // A loop that is ending may never run the job: the caller never waits for good.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return future.get();
}

std::optional<platform::WindowState> GtkShell::window_state(std::string_view label) {
    auto live = impl_->find_live(label);
    if (!live) return std::nullopt;
    return live->state();
}

namespace {

// Size and place of one window: questions from the window's record,
// changes through the shell's posted operations.
class ShellGeometry final : public platform::WindowGeometry {
public:
    ShellGeometry(GtkShell& shell, std::shared_ptr<LiveWindow> live) : shell_(shell), live_(std::move(live)) {}

    Result<double> scale_factor() override { return live_->state().scale; }
    Result<std::optional<platform::MonitorRect>> current_monitor() override { return live_->state().monitor; }
    Result<platform::PhysicalSize> inner_size() override { return live_->state().inner_size; }
    Status set_inner_size_logical(double width, double height) override {
        const auto whole = [](double value) {
            return static_cast<int32_t>(std::clamp(std::isfinite(value) ? std::round(value) : 1.0, 1.0, 32767.0));
        };
        return shell_.resize_window_logical(live_->label(), whole(width), whole(height));
    }
    Result<platform::PhysicalPoint> outer_position() override { return live_->state().outer_position; }
    Status set_outer_position(platform::PhysicalPoint point) override {
        return shell_.move_window(live_->label(), point);
    }

private:
    GtkShell& shell_;
    std::shared_ptr<LiveWindow> live_;
};

// Where the pointer is, in GTK's (logical) root coordinates.
std::pair<int, int> pointer_position(GtkWidget* window) {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x, y};
}

}  // namespace

std::unique_ptr<platform::WindowGeometry> GtkShell::window_geometry(std::string_view label) {
    auto live = impl_->find_live(label);
    if (!live) return nullptr;
    return std::make_unique<ShellGeometry>(*this, std::move(live));
}

Status GtkShell::with_window(std::string_view label, std::function<void(platform::NativeWindow&)> step) {
    return impl_->on_window(label, [step = std::move(step)](WindowRecord& record) {
        auto native = native_window(record.window, *record.live);
        step(*native);
        refresh_window_state(record.window, *record.live);
    });
}

Status GtkShell::present_window(std::string_view label) {
    return impl_->on_window(label, [](WindowRecord& record) { gtk_window_present(GTK_WINDOW(record.window)); });
}

Status GtkShell::move_window(std::string_view label, platform::PhysicalPoint point) {
    return impl_->on_window(label, [point](WindowRecord& record) {
        GtkWindow* window = GTK_WINDOW(record.window);
        const int scale = std::max(1, gtk_widget_get_scale_factor(record.window));
        gtk_window_set_gravity(window, GDK_GRAVITY_NORTH_WEST);
        expect_program_geometry(record.window, point, std::nullopt);
        gtk_window_move(window, point.x / scale, point.y / scale);
        // A window made hidden is realized already: GTK keeps the place for
        // its next show, which maps the X window where it was made. Move that.
        if (!gtk_widget_get_mapped(record.window)) {
            if (GdkWindow* gdk = gtk_widget_get_window(record.window)) gdk_window_move(gdk, point.x / scale, point.y / scale);
        }
        // Known at once, before the window manager's answer: a window placed
        // next beside this one must not take the old place for free.
        record.live->update([point](platform::WindowState& state) { state.outer_position = point; });
    });
}

// Marks a window created not resizable whose size the program pins.
constexpr const char* kPinnedSize = "movrix-pinned-size";

namespace {

// The desktop's extent in logical pixels: the union of its monitors, or the
// X limit when none is known.
std::pair<int32_t, int32_t> desktop_extent(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    int left = 0, top = 0, right = 0, bottom = 0;
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (area.width <= 0 || area.height <= 0) continue;
        const bool first = right == left;
        left = first ? area.x : std::min(left, area.x);
        top = first ? area.y : std::min(top, area.y);
        right = first ? area.x + area.width : std::max(right, area.x + area.width);
        bottom = first ? area.y + area.height : std::max(bottom, area.y + area.height);
    }
    if (right <= left || bottom <= top) return {32767, 32767};
    return {std::min(right - left, 32767), std::min(bottom - top, 32767)};
}

}  // namespace

Status GtkShell::resize_window_logical(std::string_view label, int32_t width, int32_t height) {
    width = std::clamp(width, 1, 32767);
    height = std::clamp(height, 1, 32767);
    return impl_->on_window(label, [width, height](WindowRecord& record) mutable {
        // No window grows past the desktop, as on other desktops: a page's
        // huge size would otherwise cost the X server and the web view a
        // buffer of gigabytes.
        const auto [most_width, most_height] = desktop_extent(record.window);
        width = std::min(width, most_width);
        height = std::min(height, most_height);
        // GTK sizes a window it may not resize to its web view's content,
        // so such a window cannot shrink. It becomes resizable for GTK with
        // its size pinned by the hints, which the user cannot change either.
        GObject* window = G_OBJECT(record.window);
        if (!gtk_window_get_resizable(GTK_WINDOW(record.window))) g_object_set_data(window, kPinnedSize, window);
        if (g_object_get_data(window, kPinnedSize) != nullptr) {
            gtk_window_set_resizable(GTK_WINDOW(record.window), TRUE);
            GdkGeometry pinned{};
            pinned.min_width = pinned.max_width = width;
            pinned.min_height = pinned.max_height = height;
            gtk_window_set_geometry_hints(GTK_WINDOW(record.window), nullptr, &pinned,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
        const auto scale = static_cast<uint32_t>(std::max(1, gtk_widget_get_scale_factor(record.window)));
        expect_program_geometry(record.window, std::nullopt,
                                platform::PhysicalSize{static_cast<uint32_t>(width) * scale,
                                                       static_cast<uint32_t>(height) * scale});
        gtk_window_resize(GTK_WINDOW(record.window), width, height);
    });
}

Status GtkShell::begin_move_drag(std::string_view label) {
    return impl_->on_window(label, [](WindowRecord& record) {
        auto [x, y] = pointer_position(record.window);
        gtk_window_begin_move_drag(GTK_WINDOW(record.window), 1, x, y, gtk_get_current_event_time());
    });
}

Status GtkShell::begin_resize_drag(std::string_view label) {
    return impl_->on_window(label, [](WindowRecord& record) {
        auto [x, y] = pointer_position(record.window);
        gtk_window_begin_resize_drag(GTK_WINDOW(record.window), GDK_WINDOW_EDGE_SOUTH_EAST, 1, x, y,
                                     gtk_get_current_event_time());
    });
}

Status GtkShell::evaluate_script(std::string_view label, std::string_view script) {
    return impl_->on_window(label, [impl = impl_.get(), script = std::string(script)](WindowRecord& record) {
        impl->evaluate(record, script);
    });
}

void GtkShell::on_window_event(std::function<void(std::string_view label, platform::WindowEvent event)> listener) {
    std::lock_guard lock(impl_->live_mutex);
    impl_->listeners.push_back(std::move(listener));
}

void GtkShell::exit(int code) {
    impl_->exit_code.store(code);
    impl_->exit_requested.store(true);
    post_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

common::Runtime& GtkShell::runtime() { return *impl_->runtime; }

GtkShell* gtk_shell(app::AppHandle& app) { return dynamic_cast<GtkShell*>(&app); }

}  // namespace shell
