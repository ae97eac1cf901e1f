/*
 * Exercises bundles, compressed blocks of frames carried inside one outer frame, from inflation to
 * the dispatch of what they hold. decode_bundle checks the header and inflates, recovering from a
 * length that is off by one, and dispatch_bundle walks the resulting block, skips padding and
 * passes on each frame, which may be a bundle again. A Recorder hooked into the processor keeps
 * the inflated blocks, dispatched frames and parsers that ran, so the tests compare those and the
 * log lines. The last test covers the debug dump writer, which needs only a store.
 */
#include "protocol/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "game_frames.h"
#include "logging/logger.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// A block of plain frames: a few opcodes with payloads and some padding.
Bytes sample_block() {
    // Six frames of 20 to 25 letters, each followed by one zero byte. The letters start one
    // further along per frame, so the first runs from 'a' to 't', and a lost or swapped frame
    // would show.
    Bytes block;
    for (int i = 0; i < 6; ++i) {
        Bytes body = {0x49, 0x36};
        for (int j = 0; j < 20 + i; ++j) body.push_back(static_cast<uint8_t>('a' + (i + j) % 26));
        block = join({block, framed(body), {0x00}});
    }
    return block;
}

struct BundleTest : ::testing::Test {
    void SetUp() override {
        processor = create_stream_processor(nullptr, nullptr, nullptr);
        recorder.processor = processor.get();
        // The observer is a plain pointer into the fixture, so it has to be set again for every
        // new processor. Without it the recorder stays empty.
        processor->split_observer = &recorder;
    }
    std::unique_ptr<StreamProcessor> processor;
    Recorder recorder;
    logging::LogCapture logs{logging::Level::Info};
};

TEST_F(BundleTest, PlainBundleThroughTheSplitterInflatesAndDispatchesItsFrames) {
    const Bytes block = sample_block();
    const Bytes stream = framed(bundle_of(block));
    // The return value is the number of bytes consumed, and equality means that nothing of the
    // stream was left waiting.
    EXPECT_EQ(split_frames(*processor, view(stream)), stream.size());
    ASSERT_EQ(recorder.inflated.size(), 1u);
    EXPECT_EQ(recorder.inflated[0], block);
    EXPECT_EQ(recorder.dispatched.size(), 6u);
    EXPECT_EQ(recorder.dispatched[0], framed({0x49, 0x36, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',
                                              'm', 'n', 'o', 'p', 'q', 'r', 's', 't'}));
    // The block counts once; each named frame inside counts too.
    EXPECT_EQ(processor->useful_frames, 7u);
    EXPECT_TRUE(logs.matching("[BUNDLE").empty());
}

TEST_F(BundleTest, MalformedHeadersAreIgnoredSilently) {
    // The compressed data itself is valid, so in the last two cases the declared size alone, 0 or
    // 1,000,001, causes the refusal.
    const Bytes compressed = lz4_block(sample_block());
    const std::vector<Bytes> cases = {
        {0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00},  // six bytes
        bundle_bytes(compressed, 0),
        bundle_bytes(compressed, 1'000'001),
    };
    for (const Bytes& bundle : cases) {
        decode_bundle(*processor, view(bundle), {});
    }
    EXPECT_TRUE(recorder.inflated.empty());
    EXPECT_TRUE(logs.lines().empty());
    // Refused headers must not use up the log count either.
    EXPECT_EQ(processor->bundle_log_count, 0u);
}

TEST_F(BundleTest, LengthRecoveryTakesTheNextStreamByteOrDropsAStrayOne) {
    const Bytes block = sample_block();
    const Bytes compressed = lz4_block(block);
    const auto declared = static_cast<uint32_t>(block.size());

    // One byte short: the next stream byte completes the block.
    const Bytes short_bundle = bundle_bytes(Bytes(compressed.begin(), compressed.end() - 1), declared);
    const Bytes following = {compressed.back(), 0x0B, 0x49};
    decode_bundle(*processor, view(short_bundle), view(following));

    // One stray byte at the end.
    const Bytes long_bundle = bundle_bytes(join({compressed, {0x5A}}), declared);
    decode_bundle(*processor, view(long_bundle), {});

    ASSERT_EQ(recorder.inflated.size(), 2u);
    EXPECT_EQ(recorder.inflated[0], block);
    EXPECT_EQ(recorder.inflated[1], block);
    const auto lines = logs.matching("[BUNDLE_RELEN]");
    ASSERT_EQ(lines.size(), 2u);
    const std::string tail = "recovered " + std::to_string(block.size()) + " bytes (declared " +
                             std::to_string(declared) + ", given ";
    // The offset is the length needed minus the length given: 1 when a byte was missing and -1
    // when there was one too many. The given length in the line is the one before the repair.
    EXPECT_NE(lines[0].find("frame length off by 1: " + tail + std::to_string(compressed.size() - 1) + ")"),
              std::string::npos);
    EXPECT_NE(lines[1].find("frame length off by -1: " + tail + std::to_string(compressed.size() + 1) + ")"),
              std::string::npos);
    EXPECT_EQ(processor->bundle_log_count, 2u);
}

TEST_F(BundleTest, TwoGluedBundlesAreSplitAtTheInnerMarker) {
    const Bytes first = sample_block();
    Bytes second = framed({0x4A, 0x36, 1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes first_compressed = lz4_block(first);
    // The split looks for the FF FF that opens the second bundle. If the first compressed block
    // held that pair by chance, the cut could fall there, so the fixture is checked before it is
    // used.
    for (size_t i = 0; i + 1 < first_compressed.size(); ++i) {
        ASSERT_FALSE(first_compressed[i] == 0xFF && first_compressed[i + 1] == 0xFF) << "fixture holds FF FF";
    }
    // One outer frame spans both bundles, while the first header declares the inflated size of the
    // first block alone.
    const Bytes glued = join({bundle_bytes(first_compressed, static_cast<uint32_t>(first.size())), bundle_of(second)});
    const Bytes stream = framed(glued);
    EXPECT_EQ(split_frames(*processor, view(stream)), stream.size());

    ASSERT_EQ(recorder.inflated.size(), 2u);
    EXPECT_EQ(recorder.inflated[0], first);
    EXPECT_EQ(recorder.inflated[1], second);
    EXPECT_TRUE(logs.matching("[BUNDLE_FAIL]").empty());
}

TEST_F(BundleTest, FailuresAreLoggedTwelveTimesPerProcessor) {
    // Read as an LZ4 block, F0 01 announces 15 + 1 = 16 literals but three bytes follow, so
    // inflating fails each time.
    const Bytes garbage = bundle_bytes({0xF0, 0x01, 0x02, 0x03, 0x04}, 100);
    for (int i = 0; i < 14; ++i) decode_bundle(*processor, view(garbage), {});
    const auto lines = logs.matching("[BUNDLE_FAIL]");
    // 14 failures give 12 lines: the rest are silent, so a broken stream can't flood the log.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_NE(lines[0].find("decompress failed: decompressed_size=100 compressed_len=5"), std::string::npos);
    EXPECT_TRUE(recorder.inflated.empty());
}

TEST_F(BundleTest, SixteenBadStartsEndTheWalkFifteenDoNot) {
    const Bytes good = framed({0x49, 0x36, 9, 9, 9});
    // The walk moves past a bad start byte by byte and gives up at the sixteenth. After 15 of them
    // the good frame is still reached.
    for (const auto& [bad_bytes, dispatched] : std::vector<std::pair<size_t, bool>>{{15, true}, {16, false}}) {
        recorder.dispatched.clear();
        const Bytes block = join({Bytes(bad_bytes, 0x01), good});
        dispatch_bundle(*processor, view(block));
        EXPECT_EQ(recorder.dispatched.size(), dispatched ? 1u : 0u) << bad_bytes << " bad starts";
    }
}

TEST_F(BundleTest, PaddingBetweenFramesIsNotABadStart) {
    const Bytes good = framed({0x49, 0x36, 9, 9, 9});
    // The 50 zero bytes would pass the limit of 16 on their own. The frame gets through because
    // they don't count, which leaves 15 bad starts.
    const Bytes block = join({Bytes(40, 0x00), Bytes(15, 0x01), Bytes(10, 0x00), good});
    dispatch_bundle(*processor, view(block));
    EXPECT_EQ(recorder.dispatched.size(), 1u);
}

TEST_F(BundleTest, BlockSizeChoosesTheGenusPetsParser) {
    struct Case {
        size_t size;
        const char* parser;  // nullptr: neither
    };
    // Pairs of neighbouring sizes pin each edge: 16 to 2,999 bytes run the small parser, 3,000 to
    // 262,144 the bundle parser, and outside that neither runs.
    const Case cases[] = {
        {15, nullptr},
        {16, "parse_genus_pets_small"},
        {2'999, "parse_genus_pets_small"},
        {3'000, "parse_genus_pets_bundle"},
        {262'144, "parse_genus_pets_bundle"},
        {262'145, nullptr},
    };
    for (const Case& c : cases) {
        recorder.arms.clear();
        // An all-zero block holds padding and no frames, so the size alone decides which parser
        // runs.
        dispatch_bundle(*processor, view(Bytes(c.size, 0x00)));
        const bool small = recorder.ran("parse_genus_pets_small");
        const bool large = recorder.ran("parse_genus_pets_bundle");
        if (c.parser == nullptr) {
            EXPECT_FALSE(small || large) << c.size;
        } else {
            EXPECT_TRUE(recorder.ran(c.parser)) << c.size;
            EXPECT_FALSE(small && large) << c.size;
        }
    }
}

TEST_F(BundleTest, NestingIsBoundedAtEightLevels) {
    const Bytes inner = framed({0x49, 0x36, 7, 7, 7});
    for (const auto& [levels, reaches] : std::vector<std::pair<int, bool>>{{8, true}, {9, false}}) {
        recorder.dispatched.clear();
        Bytes block = inner;
        // Each turn wraps the former result in a bundle and a frame, so the inner frame shows up
        // only after all levels have been opened. At nine levels it must not be reached.
        for (int i = 0; i < levels; ++i) block = framed(bundle_of(block));
        split_frames(*processor, view(block));
        EXPECT_EQ(recorder.dispatched.size(), reaches ? 1u : 0u) << levels << " levels";
    }
}

TEST_F(BundleTest, EmbeddedSkillRecordArmsThePendingSkillForTheFrameOnly) {
    // 08 3B 38 00 00, then 38, the actor varint, one byte and the skill code.
    const Bytes with_record = framed(join({{0x49, 0x36, 0x08, 0x3B, 0x38, 0x00, 0x00, 0x11, 0x38}, varint(300),
                                           {0x01}, le32(30'000'123), {0x00}}));
    const Bytes without = framed({0x49, 0x36, 1, 2, 3, 4, 5});
    dispatch_bundle(*processor, view(join({with_record, without})));
    // One snapshot is taken per dispatched frame, so index 0 is the frame with the record and
    // index 1 the one after it.
    ASSERT_EQ(recorder.pending_at_dispatch.size(), 2u);
    EXPECT_EQ(recorder.pending_at_dispatch[0].armed, 1u);
    EXPECT_EQ(recorder.pending_at_dispatch[0].actor, 300u);
    EXPECT_EQ(recorder.pending_at_dispatch[0].skill, 30'000'123u);
    // Nothing resets it between frames of one walk, but the walk's end does.
    EXPECT_EQ(processor->pending_skill.armed, 0u);

    // A 38 00 00 without the record's first two bytes is passed over, and
    // so is a 38 with no room after it for the record.
    recorder.pending_at_dispatch.clear();
    const Bytes decoys = framed(join({{0x49, 0x36, 0x07, 0x3B, 0x38, 0x00, 0x00, 0x08, 0x3D, 0x38, 0x00, 0x00, 0x11,
                                       0x38},
                                      varint(301), {0x01}, le32(30'000'124), {0x00}}));
    // Ends inside the record's opening bytes. It must neither read past its end nor replace the
    // skill armed by the frame before it.
    const Bytes cut_short = framed({0x49, 0x36, 0x08, 0x3B, 0x38, 0x00});
    dispatch_bundle(*processor, view(join({decoys, cut_short})));
    ASSERT_EQ(recorder.pending_at_dispatch.size(), 2u);
    // The frame still arms the skill: actor 301 and skill 30,000,124 are the values written after
    // its last 38.
    EXPECT_EQ(recorder.pending_at_dispatch[0].armed, 1u);
    EXPECT_EQ(recorder.pending_at_dispatch[0].actor, 301u);
    EXPECT_EQ(recorder.pending_at_dispatch[0].skill, 30'000'124u);
    EXPECT_EQ(recorder.pending_at_dispatch[1].actor, 301u);  // still armed from the frame before
}

TEST_F(BundleTest, EmptyInflationDoesNotCountAsUseful) {
    dispatch_bundle(*processor, {});
    EXPECT_EQ(processor->useful_frames, 0u);
    // A single padding byte holds no frame, yet the block counts as useful because it isn't empty.
    // This is the extra one in the 7 of the first test.
    dispatch_bundle(*processor, view(Bytes{0x00}));
    EXPECT_EQ(processor->useful_frames, 1u);
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// Failure dumps go to the store's data folder only, replace their file, stay
// private and never exceed the cap.
TEST(BundleDebugDump, WritesIntoTheDataFolderBoundedAndPrivate) {
    namespace fs = std::filesystem;
    std::random_device rd;
    // A random suffix keeps runs on the same machine out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("bundle_dump_test_" + std::to_string(rd()));
    fs::create_directories(folder);
    const auto store = store::new_data_storage();
    const Bytes bytes = {0xFF, 0x00, 0x41};

    // No folder known yet (the caches were not loaded), or no store.
    EXPECT_FALSE(write_debug_dump(store.get(), "bundle_fail.bin", view(bytes)));
    EXPECT_FALSE(write_debug_dump(nullptr, "bundle_fail.bin", view(bytes)));
    EXPECT_TRUE(fs::is_empty(folder));

    store->data.data_dir.value = folder.string();
    ASSERT_TRUE(write_debug_dump(store.get(), "bundle_fail.bin", view(bytes)));
    const fs::path dump = folder / "bundle_fail.bin";
    EXPECT_EQ(fs::file_size(dump), bytes.size());
    // Masking with perms::all leaves out the set-id and sticky bits. What remains must be read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A second dump replaces the first; an empty one is written empty.
    const Bytes big(kMaxDebugDumpBytes + 10'000, 0x5A);
    ASSERT_TRUE(write_debug_dump(store.get(), "bundle_fail.bin", view(big)));
    EXPECT_EQ(fs::file_size(dump), kMaxDebugDumpBytes);
    ASSERT_TRUE(write_debug_dump(store.get(), "bundle_fail_next.bin", {}));
    EXPECT_EQ(fs::file_size(folder / "bundle_fail_next.bin"), 0u);

    // Names that would leave the folder are refused.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape.bin", "sub/dump.bin", std::string("a\0b", 3)}) {
        EXPECT_FALSE(write_debug_dump(store.get(), name, view(bytes))) << name;
    }
    EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.bin"));

    // A folder that cannot be written: false, no throw.
    store->data.data_dir.value = (folder / "missing" / "deeper").string();
    EXPECT_FALSE(write_debug_dump(store.get(), "bundle_fail.bin", view(bytes)));

    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
    // Just bundle_fail.bin and bundle_fail_next.bin: the refused names and failed writes left
    // nothing behind, temporary files included.
    EXPECT_EQ(files, 2u);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace protocol
