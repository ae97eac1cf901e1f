#pragma once
// The tray icon as a StatusNotifierItem of this program's own on the session
// bus: the item (left and middle click, context menu), its menu through
// dbusmenu, and the registration with the StatusNotifierWatcher whenever one
// runs. Whether a host shows the item decides whether the XEmbed icon is
// needed instead.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace shell {

struct TrayLook {
    std::string id;
    std::string title;  // also the tooltip
    std::string icon_name;  // empty: no image
    std::string icon_theme_path;
};

struct TrayMenuEntry {
    std::string id;
    std::string label;
};

struct TrayHandlers {
    std::function<void()> activate;  // left click (Activate) and middle click (SecondaryActivate)
    std::function<void()> context_menu;  // a host that draws no menu of its own asks for ours
    std::function<void(std::string_view id)> menu_item;
    // Whether a StatusNotifier host now shows the item. Called once the
    // first answer is known (a watcher or none on the bus, its host; false
    // when a watcher has not answered within a second), then on every
    // change.
    std::function<void(bool hosted)> hosted_changed;
};

class StatusNotifierItem {
public:
    // Object paths of the item and of its menu.
    static constexpr std::string_view kItemPath = "/StatusNotifierItem";
    static constexpr std::string_view kMenuPath = "/StatusNotifierItem/Menu";

    // Serves the item and its menu on the session bus, owns the name
    // "org.kde.StatusNotifierItem-<pid>-1" and registers it with every
    // watcher that appears. Main thread; the handlers run there. Errors when
    // there is no session bus or the item cannot be exported.
    static Result<std::unique_ptr<StatusNotifierItem>> start(TrayLook look, std::vector<TrayMenuEntry> menu,
                                                             TrayHandlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& bus_name() const;
    bool hosted() const;

    struct State;

private:
    explicit StatusNotifierItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace shell
