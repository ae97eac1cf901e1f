/*
 * Decides on a UI tick whether the meter and the assist panels are shown, kept above other windows
 * and, for the panels, click-through. The window in front is classified first, and the resulting
 * pause flag then goes to the meter's follow rule, the panel rule and the keep-above rule in that
 * order. Desktop questions go through RulesDesktop, whose X implementation here remembers answers
 * for one generation of the desktop view. The pause and the hide countdown live between ticks in
 * OverlayRuleState, so the caller has to pass the same object again on the next tick.
 */
#include "overlay/window_rules.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "config/settings.h"
#include <fmt/format.h>

#include "logging/logger.h"
#include "overlay/overlay_window.h"
#include "platform/x_desktop.h"
#include "platform/x_desktop_view.h"

namespace overlay {
namespace {

using platform::ForegroundCaptureTool;
using platform::WindowRect;

// The host's label for the meter's window. The follow and keep-above rules look it up afresh on
// their own turn, so a meter that does not exist makes them return early.
constexpr std::string_view kMainLabel = "main";

// Windows tools (run under Wine or Proton) and native Linux ones. A tool
// started through an interpreter shows the interpreter's name and is not
// recognised.
constexpr std::string_view kCaptureTools[] = {
    "snippingtool.exe", "screenclippinghost.exe", "screensketch.exe", "snipandsketch.exe", "gamebar.exe",
    "gamebarftserver.exe", "gamebarpresencewriter.exe", "xboxgamebar.exe", "nvidia share.exe",
    "nvidia overlay.exe", "nvcontainer.exe", "nvsphelper64.exe", "radeonsoftware.exe", "amddvr.exe", "amdow.exe",
    "intelgraphicsoverlay.exe", "gameoverlayui.exe", "overwolf.exe", "overwolfbrowser.exe", "medal.exe",
    "medalencoder.exe", "outplayed.exe", "plays.exe", "playstv.exe", "eossdk-win64-shipping.exe",
    "galaxyoverlay.exe", "sharex.exe", "lightshot.exe", "lightshot_launcher.exe", "greenshot.exe", "flameshot.exe",
    "picpick.exe", "picpickportable.exe", "screenpresso.exe", "monosnap.exe", "gyazo.exe", "gyazowin.exe",
    "gyazogif.exe", "joxi.exe", "joxi_launcher.exe", "snipaste.exe", "pixpin.exe", "ksnip.exe", "screencloud.exe",
    "lightscreen.exe", "cropper.exe", "wingrab.exe", "grabilla.exe", "shottr.exe", "puush.exe", "screentogif.exe",
    "licecap.exe", "gifcam.exe", "captura.exe", "clipclip.exe", "imgur.exe", "imgurscreenshot.exe",
    "screenshot captor.exe", "screenshotcaptor.exe", "gadwin printscreen.exe", "gadwinprintscreen.exe",
    "printkey.exe", "printkey2000.exe", "prtscr.exe", "prntscr.exe", "snipdo.exe", "screengrab.exe",
    "screencapture.exe", "screenshot.exe", "screenshots.exe", "screenshoter.exe", "screenshooter.exe", "snip.exe",
    "snagit32.exe", "snagit64.exe", "snagit.exe", "snagitcapture.exe", "snagiteditor.exe", "snagitpriv.exe",
    "hypersnap.exe", "hprsnap8.exe", "hprsnap9.exe", "winsnap.exe", "ashampoo_snap.exe", "ashampoosnap.exe",
    "fscapture.exe", "faststonecapture.exe", "faststone.exe", "screenhunter.exe", "screenhunter_free.exe",
    "tinytake.exe", "jing.exe", "nimbus.exe", "nimbuscapture.exe", "droplr.exe", "cloudapp.exe",
    "cloudapp_native.exe", "zight.exe", "loom.exe", "screencastify.exe", "screenpal.exe", "screencast-o-matic.exe",
    "screencastomatic.exe", "bandicam.exe", "bdcam.exe", "action.exe", "mirillis action.exe",
    "apowersoft screen capture.exe", "apowersoft screen recorder.exe", "apowerrec.exe", "icecreamscreenrecorder.exe",
    "movavi screen recorder.exe", "movaviscreenrecorder.exe", "filmora screen recorder.exe", "democreator.exe",
    "wondershare democreator.exe", "yandexdisk2.exe", "yandexdisk.exe", "yadisk.exe", "screenshot_mailru.exe",
    "cloudmailru.exe", "mail.ru cloud.exe", "screenshoter_mailru.exe",
    // Native tools.
    "flameshot", "spectacle", "gnome-screenshot", "ksnip", "xfce4-screenshooter", "deepin-screenshot",
    "deepin-screen-recorder", "maim", "scrot", "simplescreenrecorder", "peek", "vokoscreenng", "kooha",
    "gpu-screen-recorder", "gameoverlayui",
};

const char* text(bool value) { return value ? "true" : "false"; }

// Missing settings read as false for any key. Because locks are stored as "locked" flags, that
// means panels switched off but unlocked, and a meter that does not follow the game.
bool setting_flag(const WindowRuleHooks& hooks, std::string_view key) {
    return hooks.settings && hooks.settings->flag(key);
}

// The foreground window or its root owner belongs to this process.
bool own_front(RulesDesktop& desktop) {
    auto front = desktop.foreground();
    return front && desktop.is_own_window(*front);
}

// Raises a window to the top without activating it; a failure is logged
// only for panels.
void raise_to_top(platform::WindowHost& host, std::string_view label, std::optional<std::string_view> panel_kind) {
    (void)host.with_window(label, [kind = panel_kind ? std::optional<std::string>(*panel_kind) : std::nullopt](
                                      platform::NativeWindow& window) {
        // A native id of 0 means there is no X window to act on yet. The kind was copied into the
        // callback as a string, so the log line does not depend on how long the caller's view
        // lives.
        if (window.native_id() == 0) return;
        auto done = window.set_keep_above(true);
        if (!done && kind) {
            LOG_WARN(kWindowRulesTarget, "[ASSIST_WINDOW] panel={} topmost_error={}", *kind, done.error());
        }
    });
}

// Text for the panel status line. A window at x 10, y 20 gives "Some((10, 20))", one of 320 by 180
// gives "Some(320x180)", and a missing state gives "None".
std::string point_text(const std::optional<platform::WindowState>& state, bool size) {
    if (!state) return "None";
    if (size) return fmt::format("Some({}x{})", state->outer_size.width, state->outer_size.height);
    return fmt::format("Some(({}, {}))", state->outer_position.x, state->outer_position.y);
}

// Answers from the X server; while the desktop view serves, each answer is
// kept until the view's generation moves, so a tick on an unchanged desktop
// sends no X request.
class XRulesDesktop final : public RulesDesktop {
public:
    std::optional<uint64_t> foreground() override {
        std::lock_guard lock(mutex_);
        if (auto* memo = current()) return memo->foreground.get([&] { return ask_foreground(); });
        return ask_foreground();
    }
    std::optional<uint32_t> window_pid(uint64_t window) override {
        std::lock_guard lock(mutex_);
        if (auto* memo = current()) return memo->pid.get(window, [&] { return x_.window_pid(window); });
        return x_.window_pid(window);
    }
    std::optional<std::string> process_image(uint64_t window) override {
        std::lock_guard lock(mutex_);
        // The same pattern serves the other remembered questions: with a memo the X query runs on
        // a miss, without one it runs on every call. The lock is held throughout, because the memo
        // and the X connection are shared by all callers of this object.
        if (auto* memo = current()) {
            return memo->image.get(window, [&] { return platform::window_process_image(window); });
        }
        return platform::window_process_image(window);
    }
    bool is_own_window(uint64_t window) override {
        std::lock_guard lock(mutex_);
        if (auto* memo = current()) return memo->own.get(window, [&] { return x_.is_own_window(window); });
        return x_.is_own_window(window);
    }
    bool topmost(uint64_t window) override {
        std::lock_guard lock(mutex_);
        const auto ask = [&] {
            // A full-screen window counts as topmost even without the above state, since either
            // one can put it over the other windows.
            const auto hints = x_.state_hints(window);
            return hints.above || hints.fullscreen;
        };
        if (auto* memo = current()) return memo->topmost.get(window, ask);
        return ask();
    }
    std::optional<WindowRect> frame_rect(uint64_t window) override {
        std::lock_guard lock(mutex_);
        if (auto* memo = current()) return memo->frame.get(window, [&] { return x_.frame_rect(window); });
        return x_.frame_rect(window);
    }
    std::optional<WindowRect> nearest_monitor(const WindowRect& rect) override {
        std::lock_guard lock(mutex_);
        if (auto* memo = current()) {
            // The monitor list is remembered, not the answer for a rectangle. Rectangles vary from
            // call to call, while the list holds for the whole generation.
            return platform::nearest_monitor_of(memo->monitors.get([&] { return x_.monitors(); }), rect);
        }
        return x_.nearest_monitor(rect);
    }
    std::optional<WindowRect> game_window() override {
        // Neither this question nor game_foreground goes through the memo or the lock; both are
        // put to the window detector anew on each call.
        auto rect = platform::find_game_window_rect();
        if (!rect) return std::nullopt;
        return WindowRect{rect->x, rect->y, rect->width, rect->height};
    }
    bool game_foreground() override { return platform::is_game_foreground(); }
    std::optional<bool> input_passes(uint64_t native_id) override {
        std::lock_guard lock(mutex_);
        return x_.input_passes(native_id);
    }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    uint32_t own_pid() override { return static_cast<uint32_t>(::getpid()); }

private:
    // One remembered answer. The outer optional says whether the question was asked, so for a T
    // that is itself optional an answer of "none" is kept too and not asked again.
    template <typename T>
    struct Once {
        std::optional<T> value;
        template <typename Ask>
        const T& get(Ask ask) {
            if (!value) value = ask();
            return *value;
        }
    };
    template <typename T>
    struct PerWindow {
        // Answers by window id. Entries are not removed one by one; they go together when
        // current() replaces the memo, which also stops a reused window id from getting an answer
        // of an older generation.
        std::map<uint64_t, T> values;
        template <typename Ask>
        T get(uint64_t window, Ask ask) {
            auto it = values.find(window);
            if (it == values.end()) it = values.emplace(window, ask()).first;
            return it->second;
        }
    };
    // The answers of one desktop generation.
    struct Memo {
        uint64_t generation = 0;
        Once<std::optional<uint64_t>> foreground;
        PerWindow<std::optional<uint32_t>> pid;
        PerWindow<std::optional<std::string>> image;
        PerWindow<bool> own;
        PerWindow<bool> topmost;
        PerWindow<std::optional<WindowRect>> frame;
        Once<std::vector<WindowRect>> monitors;
    };

    std::optional<uint64_t> ask_foreground() {
        // Without an X connection the answer is "no window in front", which the rules treat as a
        // reason to leave things as they are rather than as a change of focus.
        if (!x_.available()) return std::nullopt;
        return x_.active_window();
    }

    // Must be called with mutex_ held; null while the view does not serve.
    Memo* current() {
        auto* view = platform::XDesktopView::shared();
        if (view == nullptr || !view->serving()) {
            // The memo is dropped as soon as the view stops serving. Kept, it could be taken up
            // again later with answers from before the gap.
            memo_.reset();
            return nullptr;
        }
        // The generation is read before any question is asked. If the desktop changes while an
        // answer is on its way, the next call sees a newer number and discards that answer.
        const uint64_t generation = view->generation();
        if (!memo_ || memo_->generation != generation) {
            memo_.emplace();
            memo_->generation = generation;
        }
        return &*memo_;
    }

    std::mutex mutex_;
    platform::XDesktop x_;
    std::optional<Memo> memo_;
};

}  // namespace

// Compares the whole name exactly, so the caller must pass lower case, and the extension matters:
// "ksnip" and "ksnip.exe" match because both are in the list.
bool is_capture_tool_image(std::string_view image) {
    for (auto tool : kCaptureTools) {
        if (tool == image) return true;
    }
    return false;
}

std::unique_ptr<RulesDesktop> new_x_rules_desktop() { return std::make_unique<XRulesDesktop>(); }

// Runs from the cheapest certain answer to the shape test. A listed name is enough by itself; any
// other window must belong to neither this program nor the game, be topmost and cover its monitor.
// A question that gets no answer ends in "ordinary window", so doubt does not pause the rules.
std::optional<ForegroundCaptureTool> classify_foreground(RulesDesktop& desktop) {
    auto front = desktop.foreground();
    if (!front) return std::nullopt;
    auto image = desktop.process_image(*front);
    if (!image) return std::nullopt;
    if (is_capture_tool_image(*image)) return ForegroundCaptureTool{ForegroundCaptureTool::Kind::Known, *image};
    // An unknown process id compares unequal to our own, so such a window goes on to the shape
    // test instead of being taken for ours.
    if (desktop.window_pid(*front) == desktop.own_pid() || platform::is_game_image_name(*image)) return std::nullopt;
    if (!desktop.topmost(*front)) return std::nullopt;
    auto rect = desktop.frame_rect(*front);
    if (!rect) return std::nullopt;
    auto monitor = desktop.nearest_monitor(*rect);
    if (!monitor) return std::nullopt;
    // The edges are summed in 64 bits, because a position plus a width near the 32-bit limit would
    // overflow.
    const int64_t right = int64_t{rect->x} + rect->width;
    const int64_t bottom = int64_t{rect->y} + rect->height;
    // The window must reach or pass all four edges. On a monitor at (0, 0) of 1920 x 1080, a frame
    // from (0, 0) to (1920, 1080) qualifies and one ending at 1079 does not. A frame hanging over
    // the edges qualifies as well.
    if (rect->x <= monitor->x && rect->y <= monitor->y && right >= int64_t{monitor->x} + monitor->width &&
        bottom >= int64_t{monitor->y} + monitor->height) {
        return ForegroundCaptureTool{ForegroundCaptureTool::Kind::Shaped, *image};
    }
    return std::nullopt;
}

bool update_capture_tool_pause(OverlayRuleState& state, RulesDesktop& desktop) {
    const auto tool = classify_foreground(desktop);
    if (!tool) {
        // Forgetting the start time here gives the next tool a full period of its own. The log
        // line is written only when a pause was in force, so a window whose pause had already run
        // out leaves silently.
        state.capture_seen_since.reset();
        if (state.capture_paused) {
            state.capture_paused = false;
            LOG_INFO(kWindowRulesTarget, "[CAPTURE_TOOL] gone — window management resumed");
        }
        return false;
    }
    const auto now = desktop.now();
    // The clock starts on the first tick with a tool in front and is not restarted when one tool
    // follows another directly.
    if (!state.capture_seen_since) state.capture_seen_since = now;
    bool paused = true;
    if (tool->kind == ForegroundCaptureTool::Kind::Shaped) {
        // Whole seconds, rounded down: at 19.9 s the count is 19 and the pause holds, at 20.0 s it
        // ends. A listed tool skips this test and pauses for as long as it stays in front.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *state.capture_seen_since).count();
        paused = seconds < kShapedPauseSeconds;
    }
    // Logs on a change only, so a tool that stays in front does not write a line on every tick.
    // The second message can come only from a shaped window, since a known one keeps paused true.
    if (paused != state.capture_paused) {
        state.capture_paused = paused;
        if (paused) {
            LOG_INFO(kWindowRulesTarget, "[CAPTURE_TOOL] {} in front — window management paused",
                     platform::to_log_string(*tool));
        } else {
            LOG_INFO(kWindowRulesTarget,
                     "[CAPTURE_TOOL] {} stayed in front past {}s — treated as an ordinary fullscreen window",
                     platform::to_log_string(*tool), kShapedPauseSeconds);
        }
    }
    return paused;
}

// Guards first, then three outcomes: leave the meter alone, count towards hiding it, or restore
// it. The meter_auto_hidden flag marks a hide done by this rule, and several guards let such a
// meter through so that it can come back.
void apply_main_window_follow(const WindowRuleHooks& hooks, OverlayRuleState& state, uint64_t tick, bool paused) {
    auto& desktop = hooks.desktop;
    const auto game = desktop.game_window();
    // With a game present, ticks up to 20 pass only for a meter this rule has hidden, and a pause
    // stops everything. Without a game a pause does not stop the rule: hiding needs a game, so
    // only a restore can follow.
    if (game && tick <= kStartupGraceTicks) {
        if (!state.meter_auto_hidden || paused) return;
    } else if (paused && game) {
        return;
    }
    // With following switched off the rule still runs for a meter it hid earlier; otherwise that
    // meter would stay hidden after the setting changed.
    if (!setting_flag(hooks, "vavUzuve.followGameWindow") && !state.meter_auto_hidden) return;
    if (setting_flag(hooks, "tools.meterHidden")) return;
    auto main = hooks.host.window_state(kMainLabel);
    if (!main) return;

    const bool game_front = desktop.game_foreground();
    // A request to show the meter lasts until the game comes to the front. From then on the
    // ordinary follow rule decides again.
    if (game_front) meter_show_request().store(false, std::memory_order_relaxed);
    const bool show_request = meter_show_request().load(std::memory_order_relaxed);
    // Two sources are asked because either can be the one that knows: the X server's active
    // window, or the host's own record of focus.
    const bool self_front = own_front(desktop) || main->focused;
    const bool visible = main->visible;
    const bool minimised = main->minimised;
    if (tick % 4 == 0) {
        LOG_TRACE(kWindowRulesTarget, "auto-hide: aion_fg={} self_fg={} visible={} minimized={} hide_delay={}",
                  text(game_front), text(self_front), text(visible), text(minimised), state.hide_delay);
    }
    if (main->native_id == 0) return;
    // No window in front (the focused one closed and the window manager
    // focused none): nothing else came to the front, so a shown meter is not
    // hidden, nor a hidden one shown.
    const bool nothing_front = !show_request && !desktop.foreground() && !main->focused;
    if (nothing_front && state.meter_auto_hidden) return;

    // Hiding needs all of these at once: some window in front, no show request, following on, a
    // game, and neither the game nor this program in front. If one fails, control falls through to
    // the restore below.
    if (!nothing_front && !show_request && setting_flag(hooks, "vavUzuve.followGameWindow") && game && !game_front &&
        !self_front) {
        if (visible && !minimised) {
            // Three qualifying ticks are needed: the count goes 1, 2, 3 and the third hides the
            // meter, so a short switch of focus does not make it flicker. A minimised or already
            // hidden meter does not advance the count and is not marked as hidden by this rule.
            if (++state.hide_delay >= kHideDelayTicks) {
                state.meter_auto_hidden = true;
                set_overlay_visible(hooks.host, kMainLabel, false);
            }
        }
        return;
    }
    // Has to be worked out before the flag is cleared on the next line. With no game, no request
    // and no automatic hide, a meter the user minimised stays minimised; in the other cases it is
    // brought back.
    const bool restore = game || show_request || state.meter_auto_hidden ? true : !minimised;
    state.meter_auto_hidden = false;
    state.hide_delay = 0;
    if (!main->above) raise_to_top(hooks.host, kMainLabel, std::nullopt);
    if (restore && (!visible || minimised)) {
        set_overlay_visible(hooks.host, kMainLabel, true);
        // Sent after the window is shown, and only when it really was hidden or minimised, so a
        // meter that stays visible gets no resize event on each tick.
        if (hooks.emit) hooks.emit(kForceResizeEvent, "null");
    }
}

// Works in two passes. The first takes a snapshot of the panels to learn whether one of them has
// the focus, as that keeps the others up too; the second fits, sets click-through and shows or
// hides them one at a time. The target-stats window is opened or destroyed before the snapshot, so
// the snapshot already reflects it.
void apply_assist_panel_visibility(const WindowRuleHooks& hooks, uint64_t tick, bool paused) {
    const bool assist_on = setting_flag(hooks, "assist.enabled");
    const bool notify_on = setting_flag(hooks, "notify.overlay");
    if (hooks.pvp_panel_enabled && hooks.pvp_panel_enabled()) {
        if (hooks.ensure_assist_window) hooks.ensure_assist_window(kTargetStatsPanel);
    } else if (hooks.host.has_window(kAssistPanels[kTargetStatsPanel].label)) {
        // The PvP tool closed (or its gate did): its target-stats panel goes with it.
        (void)hooks.host.destroy_window(kAssistPanels[kTargetStatsPanel].label);
    }

    std::array<std::optional<platform::WindowState>, kAssistPanels.size()> panels;
    bool any = false;
    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        panels[i] = hooks.host.window_state(kAssistPanels[i].label);
        any = any || panels[i].has_value();
    }
    if (!any) return;

    auto& desktop = hooks.desktop;
    const bool game_front = desktop.game_foreground();
    bool ours_front = false;
    for (const auto& panel : panels) {
        if (panel && panel->focused) {
            ours_front = true;
            break;
        }
    }
    bool meter_front = own_front(desktop);
    if (!meter_front) {
        auto main = hooks.host.window_state(kMainLabel);
        meter_front = main && main->focused;
    }
    const bool assist_unlocked = !setting_flag(hooks, "assist.locked");
    const bool notify_unlocked = !setting_flag(hooks, "notify.locked");
    const auto game = desktop.game_window();
    // During a capture pause both this and the held flag below are false, so panels on screen are
    // hidden until the pause ends.
    const bool want_visible = game && !paused && (game_front || ours_front || meter_front);
    // No window in front: a panel stays as it is, nothing else came to the front.
    const bool held = game && !paused && !want_visible && !desktop.foreground();
    const bool status_line = tick % 30 == 0 && hooks.debug_file_active && hooks.debug_file_active();

    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        if (!panels[i]) continue;
        const auto kind = kAssistPanels[i].kind;
        const auto label = kAssistPanels[i].label;
        // The assist settings are the default. The notify and target-stats panels replace both
        // values with their own, while the PvP-teams panel narrows the first and keeps the assist
        // lock.
        bool enabled = assist_on;
        bool unlocked = assist_unlocked;
        if (kind == "notify") {
            enabled = notify_on;
            unlocked = notify_unlocked;
        } else if (kind == "targetStats") {
            enabled = hooks.pvp_panel_enabled && hooks.pvp_panel_enabled();
            unlocked = !setting_flag(hooks, "tools.pvp.locked");
        } else if (kind == "pvpTeams") {
            enabled = assist_on && hooks.pvp_mode && hooks.pvp_mode() && setting_flag(hooks, "assist.pvpTeams");
        }
        // want_visible implies that a game was found, so the rectangle holds a value here. The
        // push and the fit come before the state is read again, because either may change the
        // window.
        if (kind == "pvpTeams" && want_visible && enabled && hooks.push_pvp_teams) {
            hooks.push_pvp_teams(label, tick, *game);
        }
        if (game && hooks.fit_panel) hooks.fit_panel(label, *game);

        // Fresh answers after the fit and the push.
        auto panel = hooks.host.window_state(label);
        if (!panel) continue;
        const bool visible = panel->visible;
        const bool minimised = panel->minimised;
        if (panel->native_id == 0) continue;

        // A panel takes the mouse only while it has content and is unlocked; otherwise clicks go
        // through to what lies beneath.
        const bool content = hooks.has_content && hooks.has_content(kind);
        const bool wanted_through = !(content && unlocked);
        const auto passes = desktop.input_passes(panel->native_id);
        // An unknown state is replaced by the opposite of the wanted one, so it forces a call. If
        // click-through is wanted, "none" reads as false and the call is made; a known true makes
        // no call.
        if (passes.value_or(!wanted_through) != wanted_through) {
            (void)set_overlay_ignore_mouse(hooks.host, label, wanted_through);
        }

        if (status_line) {
            LOG_INFO(kWindowRulesTarget,
                     "[ASSIST_WINDOW] panel={} enabled={} unlocked={} game_fg={} ours_fg={} meter_fg={} visible={} "
                     "minimized={} topmost={} want_visible={} content={} click_through={} position={} size={}",
                     kind, text(enabled), text(unlocked), text(game_front), text(ours_front), text(meter_front),
                     text(visible), text(minimised), text(panel->above), text(want_visible), text(content),
                     text(desktop.input_passes(panel->native_id).value_or(false)), point_text(panel, false),
                     point_text(panel, true));
        }

        // A panel with nothing to draw stays hidden: without a compositing
        // manager its empty window would be a dark box over the game.
        if ((want_visible || (held && visible && !minimised)) && enabled && content) {
            // A panel kept only because nothing is in front arrives here visible, so the show
            // branch below is reached through want_visible alone.
            if (visible && !minimised) {
                // Keep-above is a state on X, not a place in the stack: asking
                // again while the record shows it held changes nothing.
                if (tick % 5 == 0 && !panel->above) {
                    LOG_INFO(kWindowRulesTarget, "[ASSIST_WINDOW] panel={} action=restore_topmost", kind);
                    raise_to_top(hooks.host, label, kind);
                }
            } else {
                LOG_INFO(kWindowRulesTarget, "[ASSIST_WINDOW] panel={} action=show game_fg={} ours_fg={} meter_fg={} unlocked={}",
                         kind, text(game_front), text(ours_front), text(meter_front), text(unlocked));
                set_overlay_visible(hooks.host, label, true);
            }
        } else if (visible) {
            // Reached when the panel may not stay: the game or focus is gone, a pause runs, its
            // setting is off, or it has nothing to draw. A panel already hidden takes neither
            // branch and logs nothing.
            LOG_INFO(kWindowRulesTarget, "[ASSIST_WINDOW] panel={} action=hide game_fg={} ours_fg={} meter_fg={} unlocked={}",
                     kind, text(game_front), text(ours_front), text(meter_front), text(unlocked));
            set_overlay_visible(hooks.host, label, false);
        }
    }
}

void apply_main_window_topmost(const WindowRuleHooks& hooks, uint64_t tick, bool paused) {
    if (tick % 5 != 0 || paused) return;
    auto main = hooks.host.window_state(kMainLabel);
    // The state is read again here, after the follow rule of the same tick, so a meter that the
    // host already records as above is not asked for twice.
    if (!main || !main->visible || main->minimised || main->native_id == 0 || main->above) return;
    raise_to_top(hooks.host, kMainLabel, std::nullopt);
}

// The pause must come first because the three rules after it take its result. The keep-above rule
// comes last so that it sees the meter as the follow rule left it.
void apply_overlay_window_rules(const WindowRuleHooks& hooks, OverlayRuleState& state, uint64_t tick) {
    const bool paused = update_capture_tool_pause(state, hooks.desktop);
    apply_main_window_follow(hooks, state, tick, paused);
    apply_assist_panel_visibility(hooks, tick, paused);
    apply_main_window_topmost(hooks, tick, paused);
}

}  // namespace overlay
