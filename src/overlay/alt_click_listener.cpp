/*
 * Runs three threads that let Alt open locked overlays to the mouse. The grab thread reports the
 * slot of an Alt-click into a queue, and a receiver takes slots from it and unlocks the matching
 * overlay. The third thread polls Alt for the merchant overlay alone and changes whether it takes
 * clicks, without unlocking it. One static record holds the threads, their stop flag, wake
 * descriptor and queue; stopping sets the flag, wakes each wait and then joins.
 */
#include "overlay/alt_click_listener.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "common/wait_readable.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_window.h"
#include "overlay/pet_map.h"
#include "platform/locked_click.h"
#include "platform/locked_overlays.h"
#include "platform/x_desktop.h"

namespace overlay {
namespace {

constexpr const char* kAltClickListenerLog = "movrix_dps_lib::platform::locked_click::native";
// Indexed by slot number: 2 gives "bosses" and 8 gives "pvp". The first two entries are not read,
// because unlock_overlay_slot handles slots 0 and 1 before the lookup.
constexpr std::array<std::string_view, 9> kSlotKinds = {"",      "",         "bosses", "miniChecklist", "activities",
                                                        "party", "merchant", "cubes",  "pvp"};
constexpr std::string_view kMerchantLabel = "tool_merchant";

// Unbounded slot queue from the grab thread to the receiver; closed when
// the grab thread ends.
class UnlockChannel {
public:
    void send(size_t slot) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(slot);
        }
        ready_.notify_one();
    }
    // May be called twice, by the grab thread as it ends and by the stop.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // Closing does not discard what is queued: with 3 and 5 waiting at the close, the receiver
    // still gets 3, then 5, and only then nullopt, which ends its loop.
    std::optional<size_t> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        const size_t slot = queue_.front();
        queue_.pop_front();
        return slot;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<size_t> queue_;
    bool closed_ = false;
};

// Every 80 ms: a locked, shown merchant overlay takes clicks exactly while
// Alt is held.
void run_merchant_alt_hold_poller(LockHooks hooks, const std::atomic<bool>& stop) {
    platform::XDesktop desktop;
    auto& slot = platform::locked_overlay_slots()[platform::kMerchantSlot];
    while (!stop.load()) {
        // Without a locked merchant overlay there is nothing to hold open:
        // the thread sleeps until the lock table changes.
        const uint64_t seen = platform::locked_overlays_revision();
        if (slot.window.load() == 0 || !slot.locked.load()) {
            // The revision was read before the slot was tested, so a change between the test and
            // this wait already differs from `seen` and is not slept through.
            platform::wait_locked_overlays_change(seen, stop);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        // Read again, since the overlay may have closed or been unlocked during the sleep.
        const uint64_t window = slot.window.load();
        if (window == 0 || !slot.locked.load()) continue;
        if (!desktop.viewable(window) || desktop.state_hints(window).hidden) continue;
        const bool passes = !desktop.alt_held();
        // Compared with what the window does now, not with a remembered value, so a change made
        // elsewhere is corrected too.
        if (desktop.input_passes(window) == passes) continue;
        (void)set_overlay_ignore_mouse(hooks.host, kMerchantLabel, passes);
    }
}

// The running listener: its threads reach the host, so they end before it.
struct Listener {
    std::mutex mutex;
    platform::WindowHost* host = nullptr;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<common::WakeFd> stop_wake;  // ends the grab thread's wait
    std::shared_ptr<UnlockChannel> channel;
    std::vector<std::thread> threads;

    // A host never stopped (the process ends): no join at exit.
    ~Listener() {
        // Destroying a joinable std::thread ends the process through std::terminate, hence the
        // detach.
        for (auto& thread : threads) {
            if (thread.joinable()) thread.detach();
        }
    }
};

Listener& listener() {
    static Listener running;
    return running;
}

}  // namespace

void unlock_overlay_slot(const LockHooks& hooks, size_t slot) {
    if (slot == 0) {
        set_global_click_through(hooks, false);
        if (hooks.settings) (void)hooks.settings->set_setting("vavUzuve.locked", "false");
        if (hooks.emit_to) hooks.emit_to(kMainWindowLabel, "lock-unlock", "null");
    } else if (slot == 1) {
        set_pet_map_locked(hooks, false);
    } else if (slot < kSlotKinds.size()) {
        (void)set_tool_window_lock(hooks, kSlotKinds[slot], false);
    }
}

void start_alt_click_listener(const LockHooks& hooks) {
    auto& running = listener();
    std::lock_guard lock(running.mutex);
    // A set host marks the listener as running; another start does nothing until the stop clears
    // it.
    if (running.host != nullptr) return;
    running.host = &hooks.host;
    running.stop = std::make_shared<std::atomic<bool>>(false);
    running.stop_wake = std::make_shared<common::WakeFd>();
    running.channel = std::make_shared<UnlockChannel>();
    // The threads capture these copies, not the record, which a later start may fill anew while
    // holding the mutex.
    auto stop = running.stop;
    auto stop_wake = running.stop_wake;
    auto channel = running.channel;
    running.threads.emplace_back([hooks, stop] {
        common::set_thread_name("alt-hold-poll");
        run_merchant_alt_hold_poller(hooks, *stop);
    });
    running.threads.emplace_back([hooks, channel] {
        common::set_thread_name("alt-unlock");
        while (auto slot = channel->receive()) unlock_overlay_slot(hooks, *slot);
    });
    running.threads.emplace_back([stop, stop_wake, channel] {
        common::set_thread_name("alt-click-grab");
        auto grabbed = platform::run_alt_click_grab(
            *stop, [&channel](size_t slot) { channel->send(slot); }, {}, stop_wake->fd());
        if (!grabbed) LOG_WARN(kAltClickListenerLog, "[LOCK] Alt-click listener unavailable: {}", grabbed.error());
        // Reached whether the grab failed or was stopped, so the receiver does not wait forever
        // for a sender that is gone.
        channel->close();
    });
}

void stop_alt_click_listener(platform::WindowHost& host) {
    auto& running = listener();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(running.mutex);
        if (running.host != &host) return;
        running.stop->store(true);
        platform::note_locked_overlays_changed();  // wakes the poller
        running.stop_wake->signal();               // and the grab thread
        running.channel->close();
        // Taken out under the mutex and joined after it is released, so other callers are not held
        // up by threads that are still finishing.
        threads = std::move(running.threads);
        running.threads.clear();
        running.host = nullptr;
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace overlay
