/*
 * Exports a tray item and its menu on the session bus and reports whether a host shows it. start
 * sets up the objects and asks for a bus name; gaining or losing that name leads to watch_watcher,
 * an appearing watcher to register_item, an accepted registration to query_host, and the answer to
 * set_hosted, which calls the handler. These steps run as main loop callbacks over one shared
 * State. Callbacks hold it weakly, so one that arrives after the item's destruction finds nothing
 * to act on. The round number separates answers of successive watchers.
 */
#include "shell/status_notifier_item.h"

#include <unistd.h>

#include <cstdint>
#include <optional>

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "logging/logger.h"

namespace shell {

// Owned by the StatusNotifierItem. Ids of 0 and null pointers mean "not set up", which lets the
// destructor clean up after a start that failed halfway.
struct StatusNotifierItem::State {
    TrayLook look;
    TrayHandlers handlers;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    GCancellable* cancellable = nullptr;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    // The name asked for at start. It may turn out to be taken, so registration uses service
    // instead.
    std::string bus_name;
    // The name given to the watcher: the owned one, else the unique one.
    std::string service;
    guint object_id = 0, own_id = 0, watch_id = 0, host_signal = 0;
    // Nonzero only while the timer is pending; its callback sets it back to 0 so that nobody
    // removes a source that is already gone.
    guint stand_in_timer = 0;
    bool watcher = false;
    // Set once the current watcher has accepted the item. Until then host signals and host answers
    // are ignored.
    bool registered = false;
    std::optional<bool> hosted;  // none until first known
    // Counts the watcher's comings and goings: an answer from an earlier
    // watcher is dropped.
    uint64_t round = 0;
};

namespace {

using State = StatusNotifierItem::State;
using Weak = std::weak_ptr<State>;

constexpr const char* kTrayLog = "shell::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long a watcher that has not answered yet leaves the tray without an
// icon: then the XEmbed icon stands in until its host is known to show the
// item. Its answer is still taken whenever it comes.
constexpr guint kRegistrationWaitMs = 1000;

// The item's interface as the hosts read it. XAyatanaSecondaryActivate is
// the middle click of the Ayatana hosts.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Makes the user data for a GLib callback: a weak pointer on the heap, one per registration,
// handed over together with free_weak so that GLib deletes it when the registration ends.
gpointer weak_of(const std::shared_ptr<State>& state) { return new Weak(state); }
void free_weak(gpointer data) { delete static_cast<Weak*>(data); }
// Null once the item is destroyed. Otherwise the result keeps State alive until the callback
// returns, even if a handler destroys the item meanwhile.
std::shared_ptr<State> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

// A call in flight to the watcher, answered for the round it was made in.
struct Pending {
    // Weak, because a registration call may stay unanswered for as long as the watcher likes and
    // must not keep the item's State alive.
    Weak state;
    uint64_t round;
};

void set_hosted(State& state, bool hosted) {
    // An empty optional equals neither true nor false, so the first answer gets through even when
    // it is false; repeats of a known answer stop here.
    if (state.hosted == hosted) return;
    // Stored before the handler runs, so hosted() called from inside it already gives the new
    // value.
    state.hosted = hosted;
    LOG_INFO(kTrayLog, "[TRAY] {}", hosted ? "shown by a StatusNotifier host" : "no StatusNotifier host");
    if (state.handlers.hosted_changed) state.handlers.hosted_changed(hosted);
}

// The answer of a call to the watcher, or none when it belongs to an item
// gone, to an earlier watcher, or was cancelled.
std::shared_ptr<State> answered(GObject* source, GAsyncResult* result, gpointer data, GVariant** reply,
                                GError** error) {
    auto* pending = static_cast<Pending*>(data);
    *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
    std::shared_ptr<State> state;
    // Cancellation comes from the destructor. The caller still receives the error and has to free
    // it, although no state is returned.
    if (!(*error && g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
        state = pending->state.lock();
        // Example: a call made in round 1 is still open when the watcher leaves (round 2) and
        // another appears (round 3). Its late answer carries round 1 and is dropped.
        if (state && state->round != pending->round) state.reset();
    }
    // Frees what the caller allocated with new for this one call, so each callback must pass
    // through here exactly once.
    delete pending;
    return state;
}

// Asks the watcher whether any host is registered. Runs after the item's registration and again on
// each host signal; the answer reaches set_hosted only while the item is still registered in the
// same round.
void query_host(const std::shared_ptr<State>& state) {
    g_dbus_connection_call(
        state->connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply = nullptr;
            GError* error = nullptr;
            auto state = answered(source, result, data, &reply, &error);
            if (state && state->registered) {
                bool hosted = false;
                // The finished call gives either a reply or an error, so error is set whenever
                // reply is null.
                if (reply) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    // The variant may hold any type; anything but a boolean counts as no host.
                    hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                    g_variant_unref(value);
                } else {
                    // Unknown: the XEmbed icon rather than none.
                    LOG_WARN(kTrayLog, "[TRAY] watcher's host unknown: {}", error->message);
                }
                set_hosted(*state, hosted);
            }
            // Freed outside the state check, since a dropped answer also brings a reply or an
            // error.
            if (reply) g_variant_unref(reply);
            if (error) g_error_free(error);
        },
        new Pending{state, state->round});
}

void stand_in_unless_answered(const std::shared_ptr<State>& state) {
    // Keeps at most one timer pending when watchers follow each other quickly.
    if (state->stand_in_timer != 0) g_source_remove(state->stand_in_timer);
    state->stand_in_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRegistrationWaitMs,
        [](gpointer data) -> gboolean {
            if (auto state = lock(data)) {
                state->stand_in_timer = 0;
                // Tests whether an answer is known, not whether it is true. Only set_hosted fills
                // the value, so the one second covers the registration and the host query
                // together; a known answer, even false, is left alone.
                if (!state->hosted) {
                    LOG_INFO(kTrayLog, "[TRAY] the StatusNotifier watcher has not answered yet");
                    set_hosted(*state, false);
                }
            }
            return G_SOURCE_REMOVE;
        },
        weak_of(state), free_weak);
}

// Announces service to the watcher now on the bus. The round must already be raised for that
// watcher, because the pending call copies it.
void register_item(const std::shared_ptr<State>& state) {
    stand_in_unless_answered(state);
    // No time-out: a watcher that answers late still shows the item.
    g_dbus_connection_call(
        state->connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", state->service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, state->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply = nullptr;
            GError* error = nullptr;
            if (auto state = answered(source, result, data, &reply, &error)) {
                if (reply) {
                    LOG_INFO(kTrayLog, "[TRAY] registered {} with the StatusNotifier watcher", state->service);
                    state->registered = true;
                    query_host(state);
                } else {
                    LOG_WARN(kTrayLog, "[TRAY] the StatusNotifier watcher refused the item: {}", error->message);
                    // registered stays false here, so later host signals from this watcher do not
                    // lead to a query.
                    set_hosted(*state, false);
                }
            }
            if (reply) g_variant_unref(reply);
            if (error) g_error_free(error);
        },
        new Pending{state, state->round});
}

// Call with service already set: the watcher may be found at once and is then given that name. The
// check on watch_id keeps a second name callback from starting a second watch.
void watch_watcher(const std::shared_ptr<State>& state) {
    if (state->watch_id != 0) return;
    // GLib calls one of the two callbacks even when no watcher runs, so its absence is reported as
    // "not hosted" without waiting for the timer.
    state->watch_id = g_bus_watch_name_on_connection(
        state->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto state = lock(data);
            if (!state) return;
            ++state->round;
            state->watcher = true;
            state->registered = false;
            register_item(state);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto state = lock(data);
            if (!state) return;
            // Raised here too, so that answers still on their way from the departed watcher cannot
            // change the state.
            ++state->round;
            state->watcher = false;
            state->registered = false;
            set_hosted(*state, false);
        },
        weak_of(state), free_weak);
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
    // Answered before the handler runs, so the host does not wait for what the click sets off.
    // Scroll, whose name matches no branch below, gets this empty answer and nothing else.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto state = lock(data);
    if (!state) return;
    const std::string_view name(method);
    if (name == "Activate" || name == "SecondaryActivate" || name == "XAyatanaSecondaryActivate") {
        if (state->handlers.activate) state->handlers.activate();
    } else if (name == "ContextMenu") {
        if (state->handlers.context_menu) state->handlers.context_menu();
    }
}

// An empty array has no element to take its type from, so the type is given; it has to match the
// a(iiay) of the XML.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Each value must have the type the XML declares for that property. Null is returned only together
// with an error, which GDBus passes to the caller.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto state = lock(data);
    const std::string_view name(property);
    if (!state) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the tray item is gone");
        return nullptr;
    }
    const TrayLook& look = state->look;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(look.id.c_str());
    if (name == "Title") return g_variant_new_string(look.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(look.icon_theme_path.c_str());
    if (name == "IconName") return g_variant_new_string(look.icon_name.c_str());
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    // The "@" takes in the ready-made empty array; the title is the tooltip's only text.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), look.title.c_str(), "");
    // A left click is Activate, not the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // A string_view does not promise a closing zero, hence the temporary string, which lives until
    // the call has copied it.
    if (name == "Menu") return g_variant_new_object_path(std::string(StatusNotifierItem::kMenuPath).c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// There is no setter because the XML declares the properties as read-only.
const GDBusInterfaceVTable kItemVTable{on_method_call, on_get_property, nullptr, {}};

// User data of one menu entry. It copies the id because the list of entries is gone once start
// returns.
struct MenuTarget {
    Weak state;
    std::string id;
};

void build_menu(const std::shared_ptr<State>& state, const std::vector<TrayMenuEntry>& entries) {
    state->menu_server = dbusmenu_server_new(std::string(StatusNotifierItem::kMenuPath).c_str());
    state->menu_root = dbusmenu_menuitem_new();
    for (const auto& entry : entries) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        // The signal's destroy callback deletes the MenuTarget when the connection to the menu
        // item ends, so no list of targets is needed.
        g_signal_connect_data(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                auto* target = static_cast<MenuTarget*>(data);
                auto state = target->state.lock();
                if (state && state->handlers.menu_item) state->handlers.menu_item(target->id);
            }),
            new MenuTarget{state, entry.id}, [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
            GConnectFlags{});
        dbusmenu_menuitem_child_append(state->menu_root, item);
        // The root took its own reference on appending; dropping this one leaves the root as the
        // owner.
        g_object_unref(item);
    }
    // Set last, so the server gets a menu that already has its entries in order.
    dbusmenu_server_set_root(state->menu_server, state->menu_root);
}

}  // namespace

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(TrayLook look, std::vector<TrayMenuEntry> menu,
                                                                      TrayHandlers handlers) {
    GError* error = nullptr;
    // The menu's server exports on this same shared session connection.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return fail("no session bus: " + why);
    }
    auto state = std::make_shared<State>();
    // Created before the state is filled, so that the error return below runs the destructor,
    // which releases whatever exists by then.
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(state));
    state->look = std::move(look);
    state->handlers = std::move(handlers);
    state->connection = connection;
    state->cancellable = g_cancellable_new();
    state->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    state->object_id = g_dbus_connection_register_object(
        connection, std::string(kItemPath).c_str(), g_dbus_node_info_lookup_interface(state->node, kItemInterface),
        &kItemVTable, weak_of(state), free_weak, &error);
    // An id of 0 is the failure value. No name has been asked for yet, so no watcher has heard of
    // this item.
    if (state->object_id == 0) {
        std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return fail("cannot export the tray item: " + why);
    }
    // The item and its menu are both set up before the name is requested, so a host that reacts to
    // the registration finds them in place.
    build_menu(state, menu);

    // Subscribes to all signals of the watcher's interface, as no member is named; the callback
    // picks out the two about hosts.
    state->host_signal = g_dbus_connection_signal_subscribe(
        connection, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
            const std::string_view name(signal);
            if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
            auto state = lock(data);
            // The signal only prompts a fresh query: when one host leaves, another may still be
            // there, and the property tells.
            if (state && state->watcher && state->registered) query_host(state);
        },
        weak_of(state), free_weak);

    state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // The outcome arrives later through one of the two callbacks, and both can lead to
    // watch_watcher.
    state->own_id = g_bus_own_name_on_connection(
        connection, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar* name, gpointer data) {
            auto state = lock(data);
            if (!state) return;
            state->service = name;
            watch_watcher(state);
        },
        [](GDBusConnection* connection, const gchar* name, gpointer data) {
            auto state = lock(data);
            // A nonzero watch_id means the name was owned before and is lost now. The watch and
            // the service name then stay as they are.
            if (!state || state->watch_id != 0) return;
            // The name is taken: the watcher is given the connection's own.
            LOG_WARN(kTrayLog, "[TRAY] could not own {}", name);
            const gchar* unique = connection ? g_dbus_connection_get_unique_name(connection) : nullptr;
            // Without a unique name there is nothing to register, so the answer is final here: no
            // host.
            if (unique == nullptr) {
                set_hosted(*state, false);
                return;
            }
            state->service = unique;
            watch_watcher(state);
        },
        weak_of(state), free_weak);
    // Returned before the bus has answered: hosted() is false at this point, and the handler hears
    // the first result once the main loop runs.
    return item;
}

StatusNotifierItem::~StatusNotifierItem() {
    State& state = *state_;
    // First, so that calls in flight end with a cancellation. Their callbacks may still run after
    // this destructor; they then find no state and just free their Pending.
    if (state.cancellable) g_cancellable_cancel(state.cancellable);
    if (state.stand_in_timer) g_source_remove(state.stand_in_timer);
    // Stopping the watch, the name and the subscription also releases the weak pointers handed to
    // them.
    if (state.watch_id) g_bus_unwatch_name(state.watch_id);
    if (state.own_id) g_bus_unown_name(state.own_id);
    if (state.host_signal) g_dbus_connection_signal_unsubscribe(state.connection, state.host_signal);
    if (state.object_id) g_dbus_connection_unregister_object(state.connection, state.object_id);
    if (state.menu_server) g_object_unref(state.menu_server);
    // The state's own reference from creating the root, separate from the one the server held.
    if (state.menu_root) g_object_unref(state.menu_root);
    if (state.node) g_dbus_node_info_unref(state.node);
    if (state.cancellable) g_object_unref(state.cancellable);
    // Last, because the unsubscribe and unregister calls above still need the connection.
    if (state.connection) g_object_unref(state.connection);
}

const std::string& StatusNotifierItem::bus_name() const { return state_->bus_name; }

// Not yet known also reads as false. The hosted_changed handler is what tells the two apart, as it
// is not called before an answer or the timer.
bool StatusNotifierItem::hosted() const { return state_->hosted.value_or(false); }

}  // namespace shell
