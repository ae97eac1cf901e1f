// The tray icon on a session bus of the test's own: the program's
// StatusNotifierItem meets a stand-in StatusNotifierWatcher, a left or middle
// click (Activate, SecondaryActivate) and the menu bring the hidden meter
// back, and the XEmbed icon is shown exactly while no StatusNotifier host
// shows the item.
#include "gtk_pump.h"
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/window_shell.h"
#include "temp_support.h"
#include "command_output.h"

namespace shell {
namespace {

using test_support::command_output;

using shell_test::pump_until;
using shell_test::temp_path;

// A method call from `connection`, the main loop running until it is
// answered (the item answers from this same loop). The reply, or none.
GVariant* call(GDBusConnection* connection, const std::string& destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection, destination.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                ADD_FAILURE() << error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << method;
    return outcome.reply;
}

// A StatusNotifierWatcher on a connection of its own, as a panel runs one:
// it records the items that register, answers whether a host is there and
// announces a host coming and going.
class StandInWatcher {
public:
    // `answers` false: it keeps every registration unanswered until
    // answer_held(), as a panel that hangs.
    StandInWatcher(const std::string& address, bool host, bool answers = true) : host_(host), answers_(answers) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
        if (!connection_) return;
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
        EXPECT_GT(g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr),
                  0u);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StandInWatcher*>(self)->owned_ = true; },
            nullptr, this, nullptr);
        EXPECT_TRUE(pump_until([&] { return owned_; })) << "the watcher's name";
    }
    ~StandInWatcher() { leave(); }

    // Ends its connection, as a panel that quits: its name goes with it.
    void leave() {
        if (!connection_) return;
        answer_held();
        g_bus_unown_name(owner_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
        g_dbus_node_info_unref(node_);
    }

    void set_host(bool host) {
        host_ = host;
        g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                      nullptr, nullptr);
    }

    void answer_held() {
        for (GDBusMethodInvocation* invocation : held_) g_dbus_method_invocation_return_value(invocation, nullptr);
        held_.clear();
    }

    GDBusConnection* connection() const { return connection_; }
    const std::vector<std::string>& items() const { return items_; }
    int host_reads() const { return host_reads_; }

private:
    static constexpr const char* kXml = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
        <signal name="StatusNotifierHostUnregistered"/>
      </interface>
    </node>)xml";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StandInWatcher*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            self->items_.push_back(service);
            if (!self->answers_) {
                self->held_.push_back(invocation);
                return;
            }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data) {
        auto* self = static_cast<StandInWatcher*>(data);
        const std::string_view name(property);
        if (name == "IsStatusNotifierHostRegistered") {
            ++self->host_reads_;
            return g_variant_new_boolean(self->host_);
        }
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& item : self->items_) g_variant_builder_add(&builder, "s", item.c_str());
        return g_variant_builder_end(&builder);
    }

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint owner_ = 0;
    bool owned_ = false;
    bool host_;
    bool answers_;
    std::vector<GDBusMethodInvocation*> held_;
    std::vector<std::string> items_;
    int host_reads_ = 0;
};

class TrayIconDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const auto& [variable, name] : {std::pair{"XDG_DATA_HOME", "tray-display-xdg-data"},
                                             std::pair{"XDG_CACHE_HOME", "tray-display-xdg-cache"}}) {
            std::filesystem::remove_all(temp_path(name));
            std::filesystem::create_directories(temp_path(name));
            ::setenv(variable, temp_path(name).c_str(), 1);
        }
        // A session bus of this test's own, before anything in the program
        // opens the session bus.
        std::istringstream lines(command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        std::string pid;
        ASSERT_TRUE(std::getline(lines, address_) && std::getline(lines, pid) && !address_.empty())
            << "needs dbus-daemon";
        bus_pid_ = std::stoi(pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        bool opened = init_gtk();
        for (int attempt = 0; !opened && attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            opened = init_gtk();
        }
        ASSERT_TRUE(opened) << "needs an X display (run under xvfb-run)";
    }
    static void TearDownTestSuite() {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }

    void SetUp() override {
        std::filesystem::remove_all(temp_path("tray-display-data"));
        shell_ = std::make_unique<GtkShell>(temp_path("tray-display-data"));
        ASSERT_TRUE(shell_->open_window({.label = "main", .page = "index.html", .title = "movrix", .width = 400,
                                         .height = 300}));
        ASSERT_TRUE(pump_until([&] { return shown(); }));
    }

    bool shown() const {
        GtkWidget* window = GTK_WIDGET(shell_->window("main"));
        return gtk_widget_get_visible(window) && gtk_widget_get_mapped(window);
    }

    void hide_meter() {
        gtk_widget_hide(GTK_WIDGET(shell_->window("main")));
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(shell_->window("main"))); }));
    }

    static bool status_icon_shown(const TrayIcon& tray) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return tray.status_icon() != nullptr && gtk_status_icon_get_visible(tray.status_icon());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    static inline std::string address_;
    static inline pid_t bus_pid_ = -1;
    std::unique_ptr<GtkShell> shell_;
};

TEST_F(TrayIconDisplay, ItemRegistersWithEveryWatcherAndItsClicksRestoreTheMeter) {
    // No watcher yet: the XEmbed icon, and the item waits on the bus.
    ASSERT_TRUE(build_tray_menu(*shell_, "de"));
    auto tray = shell_->state<TrayIcon>();
    ASSERT_TRUE(tray);
    ASSERT_NE(tray->item(), nullptr);
    const std::string service = tray->item()->bus_name();
    EXPECT_TRUE(std::regex_match(service, std::regex(R"(org\.kde\.StatusNotifierItem-\d+-1)"))) << service;
    ASSERT_TRUE(pump_until([&] { return status_icon_shown(*tray); }));

    // A panel starts: its watcher is given the item and its host shows it,
    // so the XEmbed icon goes.
    auto watcher = std::make_unique<StandInWatcher>(address_, true);
    ASSERT_TRUE(pump_until([&] { return watcher->items().size() == 1; }));
    EXPECT_EQ(watcher->items()[0], service);
    EXPECT_TRUE(pump_until([&] { return !status_icon_shown(*tray); }));

    // What the host reads: a left click is Activate (not the menu), the icon
    // from the data folder's theme, the menu's place.
    GVariant* all = call(watcher->connection(), service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                         "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_NE(all, nullptr);
    GVariant* properties = g_variant_get_child_value(all, 0);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const char* text = nullptr;
    gboolean is_menu = TRUE;
    EXPECT_TRUE(g_variant_dict_lookup(&dict, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu);
    const std::pair<const char*, std::string> strings[] = {
        {"Id", "meter-recovery"},
        {"Title", "movrix DPS"},
        {"Status", "Active"},
        {"IconName", "movrix-dps-meter"},
        {"IconThemePath", (temp_path("tray-display-data") / "icons").string()},
        {"Menu", "/StatusNotifierItem/Menu"},
    };
    for (const auto& [name, want] : strings) {
        GVariant* value = g_variant_dict_lookup_value(&dict, name, nullptr);
        ASSERT_NE(value, nullptr) << name;
        text = g_variant_get_string(value, nullptr);
        EXPECT_EQ(std::string(text), want) << name;
        g_variant_unref(value);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(all);

    // The left click and the middle click each bring the hidden meter back.
    for (const char* method : {"Activate", "SecondaryActivate"}) {
        ASSERT_NO_FATAL_FAILURE(hide_meter());
        if (GVariant* reply = call(watcher->connection(), service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   method, g_variant_new("(ii)", 10, 10))) {
            g_variant_unref(reply);
        }
        EXPECT_TRUE(pump_until([&] { return shown(); })) << method;
    }

    // The menu as the host draws it: the same items, labelled for the
    // language; its first item brings the meter back.
    GVariant* layout = call(watcher->connection(), service, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu",
                            "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    gchar* printed = g_variant_print(layout, FALSE);
    const std::string tree(printed);
    g_free(printed);
    g_variant_unref(layout);
    std::smatch restore;
    ASSERT_TRUE(std::regex_search(tree, restore, std::regex(R"(\((\d+), \{[^}]*'label': <'DPS-Meter anzeigen'>)")))
        << tree;
    EXPECT_NE(tree.find("'label': <'Beenden'>"), std::string::npos) << tree;
    ASSERT_NO_FATAL_FAILURE(hide_meter());
    if (GVariant* reply = call(watcher->connection(), service, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu",
                               "Event",
                               g_variant_new("(isvu)", std::stoi(restore[1].str()), "clicked", g_variant_new_int32(0),
                                             0u))) {
        g_variant_unref(reply);
    }
    EXPECT_TRUE(pump_until([&] { return shown(); }));

    // The panel quits: the XEmbed icon comes back.
    watcher->leave();
    EXPECT_TRUE(pump_until([&] { return status_icon_shown(*tray); }));

    // Another watcher, still without a host: the item registers again and
    // the XEmbed icon stays (checked once the item has read the answer: it
    // handles the click sent after it).
    watcher = std::make_unique<StandInWatcher>(address_, false);
    ASSERT_TRUE(pump_until([&] { return watcher->items().size() == 1 && watcher->host_reads() >= 1; }));
    EXPECT_EQ(watcher->items()[0], service);
    ASSERT_NO_FATAL_FAILURE(hide_meter());
    if (GVariant* reply = call(watcher->connection(), service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 0, 0))) {
        g_variant_unref(reply);
    }
    EXPECT_TRUE(pump_until([&] { return shown(); }));
    EXPECT_TRUE(status_icon_shown(*tray));

    // Its host comes, then goes.
    watcher->set_host(true);
    EXPECT_TRUE(pump_until([&] { return !status_icon_shown(*tray); }));
    watcher->set_host(false);
    EXPECT_TRUE(pump_until([&] { return status_icon_shown(*tray); }));
}

// A watcher that keeps the registration unanswered: the XEmbed icon stands
// in well before the bus's own 25 s time-out, and goes once the watcher
// answers and its host shows the item.
TEST_F(TrayIconDisplay, AWatcherThatDoesNotAnswerGetsTheXEmbedIconMeanwhile) {
    auto watcher = std::make_unique<StandInWatcher>(address_, true, false);
    ASSERT_TRUE(build_tray_menu(*shell_, std::nullopt));
    auto tray = shell_->state<TrayIcon>();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(pump_until([&] { return watcher->items().size() == 1; }));
    EXPECT_TRUE(pump_until([&] { return status_icon_shown(*tray); }, 20'000));
    EXPECT_EQ(watcher->host_reads(), 0);

    watcher->answer_held();
    EXPECT_TRUE(pump_until([&] { return watcher->host_reads() >= 1 && !status_icon_shown(*tray); }));
}

TEST_F(TrayIconDisplay, TheXEmbedIconsClickRestoresAndItsMenuPopsUp) {
    ASSERT_TRUE(build_tray_menu(*shell_, std::nullopt));
    auto tray = shell_->state<TrayIcon>();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(pump_until([&] { return status_icon_shown(*tray); }));

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_NO_FATAL_FAILURE(hide_meter());
    g_signal_emit_by_name(tray->status_icon(), "activate");
    EXPECT_TRUE(pump_until([&] { return shown(); }));

    // The right click's signal pops up the same menu as before.
    g_signal_emit_by_name(tray->status_icon(), "popup-menu", 3u, GDK_CURRENT_TIME);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(tray->menu()); }));
    gtk_menu_popdown(GTK_MENU(tray->menu()));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace
}  // namespace shell
