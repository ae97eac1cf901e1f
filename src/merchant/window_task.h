#pragma once
// The merchant window task: while the merchant is in use, rebuilds the
// merchant state about once a second and sends it to the pages as
// "merchant-state" when its signature (revision, state word, clock offset)
// changed; keeps the merchant card window closed and the card requests
// dismissed. Clock, sleep, settings, feature test, windows and events are
// handed in, so a fake shell and clock can drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_host.h"
#include "store/merchant_state.h"

namespace merchant {

inline constexpr std::string_view kMerchantStateEvent = "merchant-state";
// The longest wait for a settings change while the merchant is not in use:
// the bound on how late a card window opened meanwhile is closed, and on how
// long the thread outlives a test's application.
inline constexpr std::chrono::milliseconds kUnusedWait{5'000};

struct MerchantWindowDeps {
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    std::function<int64_t()> wall_ms;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::optional<std::string>(std::string_view key)> setting;
    // Whether the merchant is in use follows the settings alone: while it is
    // not, the task waits for a settings change after the revision read
    // before the decision, at most `bound`, instead of sleeping 950 ms.
    // Unset: the sleep.
    std::function<uint64_t()> settings_revision;
    std::function<void(uint64_t seen, std::chrono::milliseconds bound)> wait_settings_change;
    std::function<bool(std::string_view label)> feature_enabled;
    std::function<int64_t()> clock_offset_ms;
    // The assembled merchant state (view, state word, offset).
    std::function<store::MerchantView()> assemble;
    // Window lookup and destruction by label.
    platform::WindowHost* windows = nullptr;
    // Sends the event through the shell (every listening page gets it).
    std::function<void(std::string_view event, std::string_view payload)> emit;
    // The card values; the process-wide ones unless replaced.
    std::function<uint64_t()> card_request_counter;
    std::function<void(int64_t now_ms)> dismiss_cards;
};

// Feature "merchant", then "tools.merchant.enabled", then
// "vavUzuve.cloudMerchantBackground", then feature "notifications" with
// "notify.overlay"; settings count only when exactly "true".
bool merchant_in_use(const MerchantWindowDeps& deps);

class MerchantWindowTask {
public:
    explicit MerchantWindowTask(MerchantWindowDeps deps);

    // One pass: housekeeping and 950 ms while holding a state, 50 ms, then
    // the active decision, the rebuild and the emits. Not in use: a wait for
    // a settings change (at most kUnusedWait) ends the pass.
    void pass();
    [[noreturn]] void run_forever();

    bool active() const { return previous_.has_value(); }

private:
    struct Signature {
        uint64_t revision = 0;
        std::optional<std::string> background_state;
        int64_t server_offset_ms = 0;
        bool operator==(const Signature&) const = default;
    };

    void close_card_window();
    bool rebuild_due();

    MerchantWindowDeps deps_;
    std::optional<store::MerchantView> previous_;
    std::chrono::steady_clock::time_point last_rebuild_;
    std::optional<Signature> last_emitted_;
};

}  // namespace merchant
