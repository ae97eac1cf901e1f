/*
 * Keeps a local copy of what the X server says about the active window and the listed client
 * windows, so questions are answered under a mutex without a round trip. start() opens a
 * connection, selects events, fills the copy once and hands the connection to a detached thread.
 * There run() drains the waiting events, note() turns them into flags of a Pending batch, and
 * apply() reads what the flags ask for and swaps the results in. After start() that thread alone
 * talks to X and writes the answers. Each swap raises the generation.
 */
#include "platform/x_desktop_view.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/thread_name.h"
#include "logging/logger.h"
#include "platform/proc_files.h"

// Xlib's macros clash with ordinary names: its headers come last.
#include "platform/xlib.h"

namespace platform {
namespace desktop_view_detail {

constexpr const char* kViewLog = "platform::x_desktop_view";
constexpr long kMaxClients = 65536;
constexpr int kMaxOwnerHops = 32;
// Both limits must be met: a 1000x150 game window is wide enough but too low, so it gives no
// rectangle.
constexpr uint32_t kMinGameWidth = 320;
constexpr uint32_t kMinGameHeight = 200;
// Property changes bring the pid, owner, title and state of a client; structure changes bring its
// own moves, mapping and destruction, which the root's selection misses once the window sits
// inside a frame.
constexpr long kClientEvents = PropertyChangeMask | StructureNotifyMask;

// What is kept of one listed client window; read when it joins the list,
// dropped when it leaves (X reuses the ids of closed windows).
struct Client {
    // Stays 0 when the window names no usable pid; such a window never counts as a game.
    uint32_t pid = 0;
    Window owner = 0;  // WM_TRANSIENT_FOR
    bool game = false;
    std::string title;  // game windows only
};

// What one batch of events asks to read again.
struct Pending {
    bool active = false;
    bool client_list = false;
    bool geometry = false;  // the game window's place, size or state may have moved
    bool changed = false;   // some answer or the stacking may differ
    std::unordered_set<Window> reread;  // clients whose pid, owner or title changed
};

class View final : public XDesktopView {
public:
    // Returns false only before the thread exists, so the caller may delete the object then. The
    // first apply() runs on the calling thread, so the answers are filled before anyone gets the
    // view.
    bool start() {
        auto loaded = xlib();
        if (!loaded) return false;
        x_ = *loaded;
        display_ = x_->XOpenDisplay(nullptr);
        if (display_ == nullptr) return false;
        // The extension slot exists only to hang an error hook on this one connection. Without it
        // a window that closes while it is being read would reach the process-wide handler.
        if (XExtCodes* codes = x_->XAddExtension(display_)) x_->XESetError(display_, codes->extension, swallow_x_error);
        root_ = DefaultRootWindow(display_);
        atoms_ = intern_window_atoms(display_);
        const char* names[] = {"_NET_CLIENT_LIST_STACKING"};
        x_->XInternAtoms(display_, const_cast<char**>(names), 1, False, &stacking_);
        // Selected before the first read, so no change falls between.
        x_->XSelectInput(display_, root_, PropertyChangeMask | SubstructureNotifyMask | StructureNotifyMask);
        Pending all;
        all.active = all.client_list = all.geometry = all.changed = true;
        apply(all);
        std::thread([this] { run(); }).detach();  // lives as long as the process
        return true;
    }

    bool serving() override {
        std::lock_guard lock(mutex_);
        return serving_;
    }
    // A caller that caches answers should read this before them: a swap in between then leaves
    // newer answers under an older number, which only costs one more look.
    uint64_t generation() override {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    std::optional<WindowHandle> active_window() override {
        std::lock_guard lock(mutex_);
        if (active_ == 0) return std::nullopt;
        return active_;
    }
    std::optional<uint32_t> client_pid(WindowHandle window) override {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(static_cast<Window>(window));
        if (it == clients_.end()) return std::nullopt;
        return it->second.pid;
    }
    std::optional<WindowHandle> client_root_owner(WindowHandle window) override {
        std::lock_guard lock(mutex_);
        Window at = static_cast<Window>(window);
        // The hop limit ends a chain that loops, such as two windows naming each other. In a plain
        // case a dialog 30 owned by 20, which has no owner, gives 20 after one step.
        for (int hop = 0; hop < kMaxOwnerHops; ++hop) {
            auto it = clients_.find(at);
            if (it == clients_.end()) return std::nullopt;  // an owner outside the list: ask X
            const Window owner = it->second.owner;
            // An owner of 0, the window itself or the root window all mean that the chain ends
            // here.
            if (owner == 0 || owner == at || owner == root_) break;
            at = owner;
        }
        return at;
    }
    std::optional<GameWindowRect> game_window_rect() override {
        std::lock_guard lock(mutex_);
        return game_rect_;
    }
    std::optional<std::string> game_window_title() override {
        std::lock_guard lock(mutex_);
        // Follows the client list's order and skips untitled game windows, so the title may come
        // from another window than game_window_rect(), which picks by area.
        for (Window window : order_) {
            auto it = clients_.find(window);
            if (it != clients_.end() && it->second.game && !it->second.title.empty()) return it->second.title;
        }
        return std::nullopt;
    }
    std::optional<bool> game_foreground() override {
        std::lock_guard lock(mutex_);
        // No active window is a known answer, false; only an active window outside the list is
        // left open.
        if (active_ == 0) return false;
        auto it = clients_.find(active_);
        if (it == clients_.end()) return std::nullopt;
        return it->second.game;
    }

private:
    void run() {
        common::set_thread_name("x-desktop");
        pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
        for (;;) {
            // XPending flushes, then reads what the server sent.
            while (x_->XPending(display_) == 0) {
                if (::poll(&descriptor, 1, -1) < 0 && errno != EINTR) return;
                if ((descriptor.revents & (POLLHUP | POLLERR)) != 0) {
                    std::lock_guard lock(mutex_);
                    serving_ = false;
                    ++generation_;
                    return;
                }
            }
            // Everything already queued goes into one batch, so a drag that sent 40
            // ConfigureNotify events costs one apply() and one generation step.
            Pending pending;
            while (x_->XPending(display_) > 0) {
                XEvent event{};
                x_->XNextEvent(display_, &event);
                note(event, pending);
            }
            if (pending.changed) apply(pending);
        }
    }

    void note(const XEvent& event, Pending& pending) {
        switch (event.type) {
            case PropertyNotify: {
                const Atom atom = event.xproperty.atom;
                if (event.xproperty.window == root_) {
                    if (atom == atoms_.net_active_window) pending.active = pending.changed = true;
                    if (atom == atoms_.net_client_list) pending.client_list = pending.changed = true;
                    // The stacking order itself is not kept; its change only makes apply() run and
                    // raise the generation for callers that depend on it.
                    if (atom == stacking_) pending.changed = true;
                    return;
                }
                if (atom == atoms_.net_wm_state) {
                    pending.geometry = pending.changed = true;
                } else if (atom == atoms_.net_wm_pid || atom == XA_WM_TRANSIENT_FOR || atom == atoms_.net_wm_name ||
                           atom == XA_WM_NAME) {
                    pending.reread.insert(event.xproperty.window);
                    pending.changed = true;
                }
                return;
            }
            case ConfigureNotify:
            case MapNotify:
            case UnmapNotify:
            case ReparentNotify:
            case DestroyNotify:
            case GravityNotify:
                pending.geometry = pending.changed = true;
                return;
            default:
                return;
        }
    }

    // Xlib hands out items of format 32 as C longs, eight bytes each on 64-bit Linux, hence the
    // unsigned long element type. `present` tells a property that exists but is empty from one
    // that is absent or of another type; both return an empty vector.
    std::vector<unsigned long> longs(Window window, Atom property, Atom type, long max_items, bool* present = nullptr) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        const bool read = x_->XGetWindowProperty(display_, window, property, 0, max_items, False, type, &actual, &format,
                                                 &count, &remaining, &data) == Success &&
                          actual == type && format == 32;
        if (read && data != nullptr) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        if (data != nullptr) x_->XFree(data);
        if (present != nullptr) *present = read;
        return values;
    }

    Client read_client(Window window) {
        Client client;
        auto pid = longs(window, atoms_.net_wm_pid, XA_CARDINAL, 1);
        if (!pid.empty() && pid[0] <= UINT32_MAX) client.pid = static_cast<uint32_t>(pid[0]);
        Window owner = 0;
        if (x_->XGetTransientForHint(display_, window, &owner) != 0) client.owner = owner;
        // The process name is looked up only here, so the game flag holds until the window is read
        // again. The title is fetched for game windows alone, which spares the requests for the
        // others.
        if (client.pid != 0) {
            auto image = process_image_name(client.pid);
            client.game = image && is_game_image_name(*image);
        }
        if (client.game) client.title = x_window_title(display_, window, atoms_);
        return client;
    }

    // Reads what the batch asks for on this thread's connection, then swaps
    // it in under the lock.
    void apply(const Pending& pending) {
        std::vector<Window> order;
        std::unordered_map<Window, Client> clients;
        Window active = 0;
        bool serving = false;
        {
            // Works on copies so that the lock is not held during X round trips and askers never
            // wait for the server. Nobody else writes these fields, so the copies cannot go stale
            // before the swap.
            std::lock_guard lock(mutex_);
            order = order_;
            clients = clients_;
            active = active_;
            serving = serving_;
        }
        if (pending.client_list) {
            bool present = false;
            auto ids = longs(root_, atoms_.net_client_list, XA_WINDOW, kMaxClients, &present);
            // An existing but empty list still counts as serving. When the property is gone, the
            // empty result also drops every client below.
            serving = present;
            order.assign(ids.begin(), ids.end());
            std::unordered_map<Window, Client> kept;
            for (Window window : order) {
                if (auto it = clients.find(window); it != clients.end()) {
                    kept.emplace(window, std::move(it->second));
                    continue;
                }
                // Events are selected before the window is read, so a change during the read
                // arrives as an event and causes another read.
                x_->XSelectInput(display_, window, kClientEvents);
                kept.emplace(window, read_client(window));
            }
            clients = std::move(kept);
        }
        for (Window window : pending.reread) {
            // A window that has left the list in the meantime is not added back.
            if (auto it = clients.find(window); it != clients.end()) it->second = read_client(window);
        }
        if (pending.active) {
            auto ids = longs(root_, atoms_.net_active_window, XA_WINDOW, 1);
            active = ids.empty() ? 0 : static_cast<Window>(ids[0]);
        }
        // Measured anew in every batch, whichever flags are set. The largest game window wins:
        // 1920x1080 (2,073,600) beats a launcher of 800x600 (480,000), and on a tie the earlier
        // one in the list stays.
        std::optional<GameWindowRect> game;
        uint64_t best_area = 0;
        for (Window window : order) {
            auto it = clients.find(window);
            if (it == clients.end() || !it->second.game) continue;
            auto rect = x_visible_client_rect(display_, window, atoms_);
            if (!rect || rect->width < kMinGameWidth || rect->height < kMinGameHeight) continue;
            const uint64_t area = uint64_t{rect->width} * rect->height;
            if (!game || area > best_area) {
                game = rect;
                best_area = area;
            }
        }
        // All answers and the generation change under one lock, so no single question sees a
        // half-finished swap.
        std::lock_guard lock(mutex_);
        if (serving && !serving_) LOG_DEBUG(kViewLog, "x_desktop_view: the window manager lists its clients");
        order_ = std::move(order);
        clients_ = std::move(clients);
        active_ = active;
        serving_ = serving;
        game_rect_ = game;
        ++generation_;
    }

    // Set in start() before the thread begins and left alone afterwards, down to `stacking_`; that
    // is why root_ can be read without the lock's help.
    const XLibrary* x_ = nullptr;
    Display* display_ = nullptr;
    Window root_ = 0;
    XWindowAtoms atoms_;
    Atom stacking_ = 0;

    // Guards all the fields below, which the asking threads share with the x-desktop thread.
    std::mutex mutex_;
    bool serving_ = false;
    uint64_t generation_ = 0;
    Window active_ = 0;
    std::vector<Window> order_;
    std::unordered_map<Window, Client> clients_;
    std::optional<GameWindowRect> game_rect_;
};

}  // namespace desktop_view_detail

XDesktopView* XDesktopView::shared() {
    // The static is initialised once even when several threads call together. A failed start
    // leaves null for the life of the process and is not tried again.
    static XDesktopView* const view = []() -> XDesktopView* {
        auto* made = new desktop_view_detail::View;  // outlives every thread that asks
        if (made->start()) return made;
        delete made;
        return nullptr;
    }();
    return view;
}

}  // namespace platform
