#include "common/folder_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "temp_folder.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// The stop ends a wait under way at once, long before its bound, and a
// wait asked after it tries once without waiting: none while another holds
// the lock, the lock once it is free.
TEST(FolderLock, AStopEndsTheWaitAndLaterWaitsAskOnce) {
    test_folder::TempFolder folder;
    auto held = FolderLock::try_acquire(folder.path());
    ASSERT_TRUE(held && held->held());
    LockStop stop;
    const auto start = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] { return FolderLock::acquire(folder.path(), {20s, &stop}).has_value(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    stop.stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(FolderLock::acquire(folder.path(), {20s, &stop}));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
    held.reset();
    auto free = FolderLock::acquire(folder.path(), {20s, &stop});
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->held());
}

}  // namespace
}  // namespace common
