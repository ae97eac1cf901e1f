/*
 * Checks that the replay recorder copies frames only while it is recording and keeps their total
 * size within a fixed byte budget by dropping the oldest.
 */
#include "store/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace store {
namespace {

TEST(ReplayFrames, KeptAsCopiesOnlyWhileRecording) {
    ReplayRecorder recorder;
    std::vector<uint8_t> frame = {0x06, 0x12, 0x34, 0x00};
    record_replay_frame(recorder, frame, 1000, "serverFrame");
    frame[1] = 0xFF;  // the ring holds its own copy
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames.front(), (std::vector<uint8_t>{0x06, 0x12, 0x34, 0x00}));
    EXPECT_EQ(recorder.frame_bytes, 4u);

    recorder.recording = false;
    record_replay_frame(recorder, frame, 1001, "serverFrame");
    EXPECT_EQ(recorder.frames.size(), 1u);
}

TEST(ReplayFrames, OldestFramesMakeRoomInTheByteBudget) {
    ReplayRecorder recorder;
    // The division rounds down, so the added 1 puts three frames over the limit whatever the
    // remainder: a limit of 10 would give 4, where 3 * 4 = 12 is too much and 2 * 4 = 8 fits.
    const uint64_t third = kReplayFrameByteLimit / 3 + 1;  // three do not fit
    std::vector<uint8_t> frame(third, 0);
    for (uint8_t i = 1; i <= 3; ++i) {
        frame[0] = i;
        record_replay_frame(recorder, frame, i, "serverFrame");
    }
    ASSERT_EQ(recorder.frames.size(), 2u);
    EXPECT_EQ(recorder.frames.front()[0], 2);
    EXPECT_EQ(recorder.frame_bytes, 2 * third);
    EXPECT_LE(recorder.frame_bytes, kReplayFrameByteLimit);
}

}  // namespace
}  // namespace store
