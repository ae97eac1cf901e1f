#include "common/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace common {
namespace {

TEST(BoundedChannel, DropsAndCountsAtCapacity) {
    BoundedChannel<int> channel(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(channel.try_send(i));
    EXPECT_FALSE(channel.try_send(4));
    EXPECT_FALSE(channel.try_send(5));
    EXPECT_EQ(channel.dropped(), 2u);
    EXPECT_EQ(channel.offered(), 6u);  // a dropped value was traffic too
    EXPECT_EQ(channel.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(channel.try_receive(), i);  // order kept, drops left out
    EXPECT_TRUE(channel.try_send(6));
    EXPECT_EQ(channel.try_receive(), 6);
}

TEST(BoundedChannel, ReceiveTimesOutAndCloseWakesReceivers) {
    BoundedChannel<int> channel(2);
    EXPECT_FALSE(channel.receive_for(std::chrono::milliseconds(10)));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel.close();
    });
    EXPECT_FALSE(channel.receive_for(std::chrono::seconds(10)));
    closer.join();
    EXPECT_FALSE(channel.try_send(1));
    EXPECT_EQ(channel.dropped(), 1u);
}

// A receiver that waits for values and for something else: the nudge ends
// its wait without a value (also when it came first) and leaves the channel
// as it was.
TEST(BoundedChannel, NudgeEndsAWaitWithoutAValue) {
    BoundedChannel<int> channel(2);
    channel.nudge();
    EXPECT_FALSE(channel.receive_for(std::chrono::hours(1)));
    std::optional<int> received = 0;
    std::thread receiver([&] { received = channel.receive_for(std::chrono::hours(1)); });
    channel.nudge();
    receiver.join();
    EXPECT_FALSE(received);
    EXPECT_FALSE(channel.closed());
    EXPECT_TRUE(channel.try_send(3));
    EXPECT_EQ(channel.receive_for(std::chrono::hours(1)), 3);
}

TEST(BoundedChannel, ManyProducersLoseNothingBelowCapacity) {
    BoundedChannel<int> channel(4096);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) channel.try_send(p * 1000 + i);
        });
    }
    int received = 0;
    while (received < 2000) {
        if (channel.receive_for(std::chrono::seconds(5))) ++received;
        else break;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, 2000);
    EXPECT_EQ(channel.dropped(), 0u);
}

}  // namespace
}  // namespace common
