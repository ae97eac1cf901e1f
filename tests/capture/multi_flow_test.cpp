#include "capture/multi_flow.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace capture {
namespace {

SocketKey game_socket() { return SocketKey{4242, 133'000'000'000'000'000ull, 0x0A000005, 50000, 0x01020304, 7777}; }

CapturedSegment segment(std::string src, uint16_t sport, std::string dst, uint16_t dport, size_t payload = 0) {
    CapturedSegment s;
    s.src_ip = std::move(src);
    s.dst_ip = std::move(dst);
    s.src_port = sport;
    s.dst_port = dport;
    s.payload.assign(payload, 0x42);
    return s;
}

TEST(SocketKey, EqualityAndHashCoverAllSixFields) {
    const SocketKey base = game_socket();
    std::vector<SocketKey> variants(6, base);
    variants[0].pid = 4243;
    variants[1].start.reset();  // absent differs from present
    variants[2].local = 0x0A000006;
    variants[3].local_port = 50001;
    variants[4].remote = 0x01020305;
    variants[5].remote_port = 7778;
    std::unordered_set<SocketKey, SocketKeyHash> set{base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        EXPECT_FALSE(set.contains(v));
        set.insert(v);
    }
    EXPECT_EQ(set.size(), 7u);
    EXPECT_TRUE(set.contains(game_socket()));
    EXPECT_EQ(SocketKeyHash{}(base), SocketKeyHash{}(game_socket()));
}

TEST(SocketKey, DebugForm) {
    EXPECT_EQ(debug_form(game_socket()),
              "SocketKey { pid: 4242, start: Some(133000000000000000), local: 10.0.0.5, local_port: 50000, "
              "remote: 1.2.3.4, remote_port: 7777 }");
    SocketKey no_start = game_socket();
    no_start.start.reset();
    EXPECT_EQ(debug_form(std::optional<SocketKey>(no_start)),
              "Some(SocketKey { pid: 4242, start: None, local: 10.0.0.5, local_port: 50000, remote: 1.2.3.4, "
              "remote_port: 7777 })");
    EXPECT_EQ(debug_form(std::optional<SocketKey>()), "None");
}

TEST(FlowKey, MadeFromASegmentAndComparedFieldByField) {
    CapturedSegment s = segment("1.2.3.4", 7777, "10.0.0.5", 50000);
    s.device = "eth0";
    const FlowKey key = flow_key_of(s);
    EXPECT_EQ(key, (FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, "eth0"}));
    FlowKey no_device = key;
    no_device.device.reset();
    EXPECT_NE(key, no_device);
    EXPECT_EQ(no_device, (FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, std::nullopt}));
    EXPECT_EQ(debug_form(key),
              "FlowKey { src_ip: Some(\"1.2.3.4\"), dst_ip: Some(\"10.0.0.5\"), src_port: 7777, dst_port: 50000, "
              "device: Some(\"eth0\") }");
    EXPECT_EQ(debug_form(FlowKey{std::nullopt, std::nullopt, 1, 2, "a\"b\\c"}),
              "FlowKey { src_ip: None, dst_ip: None, src_port: 1, dst_port: 2, device: Some(\"a\\\"b\\\\c\") }");
}

TEST(FlowRole, NumbersAndDebugForm) {
    EXPECT_EQ(static_cast<int>(FlowRole::World), 0);
    EXPECT_EQ(static_cast<int>(FlowRole::Metadata), 1);
    EXPECT_EQ(static_cast<int>(FlowRole::Retired), 2);
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::World)), "Some(World)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Metadata)), "Some(Metadata)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Retired)), "Some(Retired)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>()), "None");
}

TEST(SegmentDirection, RelativeToTheSocket) {
    const SocketKey key = game_socket();
    struct Case {
        const char* name;
        CapturedSegment seg;
        std::optional<SegmentDirection> expected;
    };
    const std::vector<Case> cases = {
        {"server to client", segment("1.2.3.4", 7777, "10.0.0.5", 50000), SegmentDirection::ServerToClient},
        {"client to server", segment("10.0.0.5", 50000, "1.2.3.4", 7777), SegmentDirection::ClientToServer},
        {"ports swapped", segment("1.2.3.4", 50000, "10.0.0.5", 7777), std::nullopt},
        {"other server", segment("1.2.3.5", 7777, "10.0.0.5", 50000), std::nullopt},
        {"other local port", segment("10.0.0.5", 50001, "1.2.3.4", 7777), std::nullopt},
        {"address text too long", segment("001.002.003.004", 7777, "10.0.0.5", 50000), std::nullopt},
        {"address text over 15 characters", segment("1.2.3.4        .", 7777, "10.0.0.5", 50000), std::nullopt},
        {"unparsable address", segment("1.2.3.x", 7777, "10.0.0.5", 50000), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_direction(key, c.seg), c.expected) << c.name;
}

TEST(SegmentQueue, BoundsByBytesEvictOldestFirst) {
    SegmentQueue queue;
    queue.push_segment(segment("a", 1, "b", 2, 100));
    queue.push_segment(segment("a", 2, "b", 2, 200));
    queue.push_segment(segment("a", 3, "b", 2, 0));
    EXPECT_EQ(queue.queued_bytes(), 300u);

    // Too long to ever be queued: refused and counted, the queue untouched.
    queue.push_segment(segment("a", 4, "b", 2, 262'145));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped_bytes(), 262'145u);

    // Exactly the byte limit: the oldest go until no payload bytes are left
    // queued; the empty segment behind them stays.
    queue.push_segment(segment("a", 5, "b", 2, 262'144));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.segments().front().src_port, 3);
    EXPECT_EQ(queue.segments().back().src_port, 5);
    EXPECT_EQ(queue.queued_bytes(), 262'144u);
    EXPECT_EQ(queue.dropped_bytes(), 262'145u + 300u);

    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 2u);
    EXPECT_EQ(taken.dropped_bytes, 262'145u + 300u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_EQ(queue.dropped_bytes(), 0u);
}

TEST(SegmentQueue, BoundsByCountAndTakesInArrivalOrder) {
    SegmentQueue queue;
    for (uint16_t i = 0; i < 257; ++i) queue.push_segment(segment("a", i, "b", 2, i == 0 ? 7 : 1));
    EXPECT_EQ(queue.size(), 256u);
    EXPECT_EQ(queue.dropped_bytes(), 7u);  // the first one, evicted by the 257th
    EXPECT_EQ(queue.queued_bytes(), 256u);
    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 256u);
    for (size_t i = 0; i < taken.segments.size(); ++i) EXPECT_EQ(taken.segments[i].src_port, i + 1);
}

}  // namespace
}  // namespace capture
