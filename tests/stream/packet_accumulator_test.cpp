#include "stream/packet_accumulator.h"

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "clock_support.h"
#include "scripted_splitter.h"

namespace stream {
namespace {

using testing::Bytes;
using testing::frame;
using testing::join;
using testing::ScriptedSplitter;
using std::chrono::milliseconds;

using testing::t0;

struct AccumulatorTest : ::testing::Test {
    PacketAccumulator acc;
    DecodeState ctx;
    ScriptedSplitter script;
    FrameSplitter split = script.function();
    // Stands in for the frame stage's check: FF FF after a three-byte prefix.
    ArrivalCheck arriving = [](ByteView b) { return b.size() > 4 && b[3] == 0xFF && b[4] == 0xFF; };

    bool feed(const Bytes& bytes, std::optional<int64_t> captured_ms, std::chrono::steady_clock::time_point now = t0) {
        ctx.replay_now = captured_ms;
        return accumulate_stream(acc, bytes, ctx, split, arriving, now);
    }
    bool stall_marks() const { return acc.stall_start || acc.stall_start_capture_ms; }
};

TEST_F(AccumulatorTest, ConsumesWholeFramesAndKeepsTheTail) {
    const Bytes a = frame(20, 1), b = frame(300, 2), c = frame(40, 3);
    EXPECT_TRUE(feed(join({a, b}), 1000));
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_FALSE(stall_marks());

    // A chunk that ends inside a frame: the whole one goes, the rest waits.
    EXPECT_TRUE(feed(join({c, Bytes(b.begin(), b.begin() + 100)}), 1001));
    EXPECT_EQ(acc.buffer, Bytes(b.begin(), b.begin() + 100));
    EXPECT_TRUE(stall_marks());
    EXPECT_FALSE(feed(Bytes(b.begin() + 100, b.begin() + 200), 1002));
    EXPECT_TRUE(feed(Bytes(b.begin() + 200, b.end()), 1003));
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_FALSE(stall_marks());
    EXPECT_EQ(script.frames, (std::vector<Bytes>{a, b, c, b}));
    EXPECT_EQ(acc.latest_capture_ms, 1003);
}

// C1 B8 02 announces 40,000 bytes; FF FF with 120,000 marks a bundle.
TEST_F(AccumulatorTest, IncompleteBundleRestartsTheStallWithEveryChunk) {
    Bytes head = {0xC1, 0xB8, 0x02, 0xFF, 0xFF, 0xC0, 0xD4, 0x01, 0x00};
    head.resize(10'000, 0x55);
    EXPECT_FALSE(feed(head, 1'000));
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(feed(Bytes(1'000, 0x55), 1'000 + i * 2'000));
    EXPECT_EQ(acc.buffer.size(), 20'000u);
    EXPECT_EQ(acc.buffer[0], 0xC1);

    // The rest arrives: the bundle is decoded.
    EXPECT_TRUE(feed(Bytes(20'000, 0x55), 30'000));
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_EQ(ctx.useful_frames, 1u);
}

TEST_F(AccumulatorTest, OnlyAnArrivingBundleHoldsOffTheResync) {
    for (const bool held : {true, false}) {
        PacketAccumulator fresh;
        acc = std::move(fresh);
        arriving = [held](ByteView) { return held; };
        Bytes head = {0xC1, 0xB8, 0x02, 0xFF, 0xFF, 0xC0, 0xD4, 0x01, 0x00};
        head.resize(1'000, 0x80);  // bytes that never start a frame
        feed(head, 1'000);
        feed(Bytes(100, 0x80), 5'000);
        EXPECT_EQ(acc.buffer.size() == 1'100 && acc.buffer[0] == 0xC1, held) << held;
    }
}

TEST_F(AccumulatorTest, GarbageHeadIsResyncedOneByteAtATime) {
    logging::LogCapture log{logging::Level::Debug};
    const Bytes good = frame(20, 9);
    // 0x80 bytes never complete a prefix the splitter accepts.
    EXPECT_FALSE(feed(join({Bytes(300, 0x80), good}), 1'000));
    EXPECT_FALSE(feed({}, 3'999));
    EXPECT_EQ(acc.buffer.size(), 320u);

    // Three seconds of capture time: 256 bytes go in this call...
    EXPECT_FALSE(feed({}, 4'000));
    EXPECT_EQ(acc.buffer.size(), 64u);
    // ...and the next call reaches the frame.
    EXPECT_TRUE(feed({}, 4'001));
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_FALSE(stall_marks());
    EXPECT_EQ(script.frames, std::vector<Bytes>{good});

    const auto lines = log.matching("[STREAM_STALL]");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_NE(lines[0].find("head frame incomplete for 3s with 320 bytes buffered — resyncing one byte"),
              std::string::npos);
    EXPECT_NE(lines[1].find("with 319 bytes buffered"), std::string::npos);
    EXPECT_EQ(acc.stall_lines, 8u);
}

TEST_F(AccumulatorTest, StallIsMeasuredInCaptureTimeWhenThereIsOne) {
    const Bytes partial(50, 0x80);
    // Captured half a second apart but handed over ten seconds apart.
    feed(partial, 1'000, t0);
    feed(partial, 1'500, t0 + milliseconds(10'000));
    EXPECT_EQ(acc.buffer.size(), 100u);
    EXPECT_EQ(acc.stall_start_capture_ms, 1'000);

    // Without capture times the monotonic clock decides.
    PacketAccumulator plain;
    acc = std::move(plain);
    feed(partial, std::nullopt, t0);
    feed({}, std::nullopt, t0 + milliseconds(2'999));
    EXPECT_EQ(acc.buffer.size(), 50u);
    feed({}, std::nullopt, t0 + milliseconds(3'000));
    EXPECT_TRUE(acc.buffer.empty());
}

TEST_F(AccumulatorTest, BufferAboveTwoMebibytesIsEmptiedFirst) {
    logging::LogCapture log{logging::Level::Error};
    feed(Bytes(2'097'152, 0x80), 1'000);
    feed(Bytes(1, 0x80), 1'000);  // 2,097,152 held before: not above the bound
    EXPECT_EQ(acc.buffer.size(), 2'097'153u);
    EXPECT_TRUE(log.matching("PacketAccumulator").empty());

    const Bytes fresh = frame(10, 4);
    EXPECT_TRUE(feed(fresh, 1'001));
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_EQ(script.frames, std::vector<Bytes>{fresh});
    EXPECT_EQ(log.matching("PacketAccumulator buffer exceeded limit, resetting").size(), 1u);
}

// A failing split leaves everything it did not report consumed buffered
// (this splitter reports nothing of a call that throws), whether the bytes
// were buffered already or split straight from the caller's chunk.
TEST_F(AccumulatorTest, FailureKeepsTheUnconsumedBytes) {
    script.throw_on = 9;
    const Bytes good = frame(20, 1), bad = frame(30, 9), after = frame(10, 2);
    for (const bool buffered_before : {false, true}) {
        acc.clear();
        script.frames.clear();
        const Bytes head = Bytes(good.begin(), good.begin() + 5);
        if (buffered_before) feed(head, 1'000);
        const Bytes chunk = buffered_before ? join({Bytes(good.begin() + 5, good.end()), bad, after})
                                            : join({good, bad, after});
        EXPECT_THROW(feed(chunk, 1'001), std::runtime_error) << buffered_before;
        EXPECT_EQ(script.frames, std::vector<Bytes>{good}) << buffered_before;
        EXPECT_EQ(acc.buffer, join({good, bad, after})) << buffered_before;
    }
}

TEST_F(AccumulatorTest, ClearDropsBufferAndStallMarks) {
    feed(Bytes(10, 0x80), 1'000);
    ASSERT_TRUE(stall_marks());
    acc.clear();
    EXPECT_TRUE(acc.buffer.empty());
    EXPECT_FALSE(stall_marks());
    EXPECT_EQ(acc.latest_capture_ms, 1'000);
}

}  // namespace
}  // namespace stream
