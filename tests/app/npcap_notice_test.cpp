/*
 * Checks that the Npcap notice is sent after a delay and not during the call itself. The test
 * hands notify_npcap_missing a recording handle, then blocks until emit stores an event and wakes
 * it. Both sides share the event list, so it is touched only under the mutex.
 */
#include "app/npcap_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/app_handle.h"
#include "common/runtime.h"

namespace app {
namespace {

// Records the events sent to the pages.
class RecordingHandle final : public AppHandle {
public:
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
        changed_.notify_all();
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void post_main(std::function<void()> job) override { job(); }
    void exit(int) override {}
    common::Runtime& runtime() override { return runtime_; }

    std::vector<std::pair<std::string, std::string>> wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate also covers an event stored before the wait began. After 30 seconds the
        // list is returned even if short, so a lost event fails the size check instead of hanging
        // the test.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    common::Runtime runtime_{1, 1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST(NpcapNotice, EveryPageHearsOnceAfterTheDelay) {
    RecordingHandle app;
    auto started = std::chrono::steady_clock::now();
    notify_npcap_missing(app);
    // Must run straight after the call, while the delay is still pending.
    EXPECT_TRUE(app.events().empty());
    auto events = app.wait_for_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "npcap-missing");
    EXPECT_EQ(events[0].second, "null");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1990));
}

}  // namespace
}  // namespace app
