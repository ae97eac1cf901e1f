#pragma once
// What the program's pages report of themselves through the accessibility
// tree (AT-SPI, on a session bus of the test's own): where a control is on
// the screen and whether a switch is on. A test clicks where the page says
// its control is, never at a fixed place, so a page that lays out late or
// differently on a loaded machine is clicked right all the same.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace e2e {

// A private session bus for the programs a test starts (they inherit its
// address), and with it the accessibility bus it starts on demand. The bus
// gets a runtime folder of its own: the accessibility bus's socket is named
// after the display only, so in a shared folder a launcher ending late (of
// the test before, or of another suite) removes the next one's socket.
class PrivateSessionBus {
public:
    // False when no bus could be started.
    bool start() {
        std::string folder = ::testing::TempDir() + "session-bus-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) return false;
        folder_ = folder;
        const std::string command =
            "XDG_RUNTIME_DIR='" + folder_ + "' dbus-daemon --session --fork --print-address=1 --print-pid=1";
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) return false;
        char address[512] = {};
        char pid[32] = {};
        const bool read = ::fgets(address, sizeof address, out) != nullptr && ::fgets(pid, sizeof pid, out) != nullptr;
        ::pclose(out);
        if (!read) return false;
        std::string text(address);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        pid_ = static_cast<pid_t>(std::atol(pid));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("NO_AT_BRIDGE");
        return pid_ > 0;
    }

    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = -1;
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            folder_.clear();
        }
    }

private:
    pid_t pid_ = -1;
    std::string folder_;
};

// A control's place on the screen, as its page reports it.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// The program's accessible objects, looked up afresh at every question.
class AccessiblePages {
public:
    explicit AccessiblePages(std::string application = "movrix-dps-meter") : application_(std::move(application)) {
        static const bool initialised = (atspi_init(), true);
        (void)initialised;
    }

    // The place of the first object in the window whose title ends in `window`, whose
    // name is `name` (and role `role`, when given), once it is laid out
    // (a size on the screen).
    std::optional<ScreenRect> place(const std::string& window, const std::string& name, const std::string& role = {}) {
        std::optional<ScreenRect> found;
        visit(window, name, role, [&](AtspiAccessible* object) {
            AtspiComponent* component = atspi_accessible_get_component_iface(object);
            if (component == nullptr) return false;
            AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
            g_object_unref(component);
            if (rect == nullptr) return false;
            if (rect->width > 0 && rect->height > 0) found = ScreenRect{rect->x, rect->y, rect->width, rect->height};
            g_free(rect);
            return found.has_value();
        });
        return found;
    }

    // Whether that object shows as checked (a switch) or pressed; none when
    // it is not there.
    std::optional<bool> checked(const std::string& window, const std::string& name, const std::string& role = {}) {
        std::optional<bool> answer;
        visit(window, name, role, [&](AtspiAccessible* object) {
            AtspiStateSet* states = atspi_accessible_get_state_set(object);
            if (states == nullptr) return false;
            answer = atspi_state_set_contains(states, ATSPI_STATE_CHECKED) ||
                     atspi_state_set_contains(states, ATSPI_STATE_PRESSED);
            g_object_unref(states);
            return true;
        });
        return answer;
    }

    // Gives that object the keyboard focus inside its page.
    bool focus(const std::string& window, const std::string& name, const std::string& role = {}) {
        bool focused = false;
        visit(window, name, role, [&](AtspiAccessible* object) {
            AtspiComponent* component = atspi_accessible_get_component_iface(object);
            if (component == nullptr) return false;
            focused = atspi_component_grab_focus(component, nullptr);
            g_object_unref(component);
            return focused;
        });
        return focused;
    }

    // Whether that object has the keyboard focus.
    bool has_focus(const std::string& window, const std::string& name, const std::string& role = {}) {
        bool focused = false;
        visit(window, name, role, [&](AtspiAccessible* object) {
            AtspiStateSet* states = atspi_accessible_get_state_set(object);
            if (states == nullptr) return false;
            focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            g_object_unref(states);
            return true;
        });
        return focused;
    }

    // The names and roles in a window, for the one who reads a failure.
    std::string outline(const std::string& window) {
        std::string text;
        visit(window, {}, {}, [&](AtspiAccessible* object) {
            gchar* role = atspi_accessible_get_role_name(object, nullptr);
            gchar* name = atspi_accessible_get_name(object, nullptr);
            if (name != nullptr && *name != '\0') text += std::string(role ? role : "?") + " \"" + name + "\"; ";
            g_free(role);
            g_free(name);
            return false;
        });
        return text.empty() ? "nothing named in \"" + window + "\"" : text;
    }

private:
    // Calls `take` on each match, depth first in document order, until it
    // answers true.
    void visit(const std::string& window, const std::string& name, const std::string& role,
               const std::function<bool(AtspiAccessible*)>& take) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (desktop == nullptr) return;
        const int apps = atspi_accessible_get_child_count(desktop, nullptr);
        bool done = false;
        for (int i = 0; i < apps && !done; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (app == nullptr) continue;
            if (text_of(atspi_accessible_get_name(app, nullptr)) == application_) {
                const int frames = atspi_accessible_get_child_count(app, nullptr);
                for (int f = 0; f < frames && !done; ++f) {
                    AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, f, nullptr);
                    if (frame == nullptr) continue;
                    // Matched as the window finder matches titles: by their end.
                    if (text_of(atspi_accessible_get_name(frame, nullptr)).ends_with(window)) {
                        done = walk(frame, name, role, take, 0);
                    }
                    g_object_unref(frame);
                }
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
    }

    static bool walk(AtspiAccessible* object, const std::string& name, const std::string& role,
                     const std::function<bool(AtspiAccessible*)>& take, int depth) {
        if (depth > 64) return false;
        const bool name_matches = name.empty() || text_of(atspi_accessible_get_name(object, nullptr)) == name;
        const bool role_matches = role.empty() || text_of(atspi_accessible_get_role_name(object, nullptr)) == role;
        if (name_matches && role_matches && take(object)) return true;
        const int children = atspi_accessible_get_child_count(object, nullptr);
        for (int i = 0; i < children; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
            if (child == nullptr) continue;
            const bool done = walk(child, name, role, take, depth + 1);
            g_object_unref(child);
            if (done) return true;
        }
        return false;
    }

    static std::string text_of(gchar* text) {
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    std::string application_;
};

}  // namespace e2e
