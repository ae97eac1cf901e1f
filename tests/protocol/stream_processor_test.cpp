/*
 * Checks how split_frames cuts a byte stream into plain frames and bundles, how many bytes it
 * reports as consumed, and what it leaves for the next call. Observers plugged into the processor
 * record the views they are handed, so most tests run without a store and compare offsets, sizes
 * or copied bytes. The rest cover state around the walk: the replay clock, the store lock held for
 * a whole call, the fields cleared when the store generation changes, and the test for a bundle
 * that is still incomplete. A caller must keep unconsumed bytes and offer them again with the new
 * ones behind them.
 */
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "game_frames.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// A frame of `length` bytes in all (prefix included) whose body starts with
// `head`; the rest of the body is filled with `fill`.
Bytes frame(int64_t length, Bytes head, uint8_t fill = 0xAA) {
    // The prefix holds the bytes that follow it plus 4; its own width depends
    // on the value, so try the widths in turn.
    for (int width = 1; width <= 5; ++width) {
        // A frame's total length is the prefix value plus the prefix width minus 4. For 30,000
        // bytes and a width of 3 the value is 30,001, written B1 EA 01.
        Bytes prefix = varint(static_cast<uint64_t>(length - width + 4));
        // The value was computed for this width, so it only holds if the varint really comes out
        // that wide.
        if (static_cast<int>(prefix.size()) != width) continue;
        Bytes out = prefix;
        out.insert(out.end(), head.begin(), head.end());
        // Pads the body up to the requested length; a head too long for that length would be cut
        // here.
        out.resize(static_cast<size_t>(length), fill);
        return out;
    }
    // Some lengths have no encoding. For 125, width 1 needs the value 128, which takes two bytes,
    // while width 2 needs 127, which takes one. Callers then get an empty buffer.
    return {};
}

// Cuts a frame short to imitate one that has only partly arrived; n must not exceed the size of
// the buffer.
Bytes head_of(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<int64_t>(n)); }

// Records what the splitter hands on, by offset into the fed buffer.
class OffsetRecorder : public SplitObserver {
public:
    // With no base given, rebase() has to run before the first event, since offsets are measured
    // from the base pointer.
    explicit OffsetRecorder(const uint8_t* base = nullptr) : base_(base) {}

    // To be called whenever the fed buffer moves or loses its front. With 100 bytes dropped so
    // far, a frame 5 bytes into the buffer is reported at offset 105.
    void rebase(const uint8_t* base, int64_t stream_offset) {
        base_ = base;
        stream_offset_ = stream_offset;
    }

    // Copies the bytes because the view points into the caller's buffer, which may change after
    // the call. The clock is read here, inside the split, to show which time a decoder would see.
    void on_frame(ByteView frame) override {
        events.push_back("frame@" + std::to_string(offset(frame)) + "+" + std::to_string(frame.size()));
        frames.emplace_back(frame.begin(), frame.end());
        now_seen.push_back(common::current_time_ms());
    }
    // The bundle view starts at its FF FF marker, past the prefix and the optional flag byte. An
    // 8-byte flagged frame at offset 0 is therefore recorded as bundle@2+6.
    void on_bundle(ByteView bundle, ByteView following) override {
        events.push_back("bundle@" + std::to_string(offset(bundle)) + "+" + std::to_string(bundle.size()) +
                         " next=" + std::to_string(following.size()));
        frames.emplace_back(bundle.begin(), bundle.end());
        now_seen.push_back(common::current_time_ms());
    }
    // Recorded as an event only. The number of scans depends on how the input is divided into
    // calls, so they must stay out of the frame list that the chunking test compares.
    void on_raw_scan(ByteView consumed) override {
        events.push_back("scan@" + std::to_string(offset(consumed)) + "+" + std::to_string(consumed.size()));
    }

    std::vector<std::string> events;
    std::vector<Bytes> frames;
    std::vector<int64_t> now_seen;

private:
    // Subtracting the pointers is only defined while the view lies in the buffer that base_ points
    // to.
    int64_t offset(ByteView view) const { return stream_offset_ + (view.data() - base_); }

    const uint8_t* base_;
    int64_t stream_offset_ = 0;
};

// One input with the byte count that split_frames must return and the exact observer calls, in
// order, that it must make on the way.
struct SplitCase {
    const char* name;
    Bytes input;
    uint64_t consumed;
    std::vector<std::string> events;
};

TEST(SplitFrames, WalksPaddingFramesBundlesAndGarbage) {
    const Bytes big_bundle_head = frame(30'000, {0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00});
    // Filled with zeros so that, after the 232-byte frame found inside it, the remainder is
    // padding and the walk can run to the end of the input.
    const Bytes big_plain_head = frame(30'000, {0x04, 0x38}, 0x00);
    // Expected sizes follow from the prefix: 0B is 11 in one byte, so the frame has 11 + 1 - 4 = 8
    // bytes. A waiting frame is not counted as consumed, while a skipped prefix costs one byte and
    // the walk tries again from the next. The 16,385-byte case shows both: its prefix 82 80 01 is
    // skipped by one byte, then 80 01 reads as a 126-byte frame of which only 99 bytes are there,
    // so it waits and the result is 1.
    const SplitCase cases[] = {
        {"padding then a frame", {0x00, 0x00, 0x0B, 0x04, 0x38, 1, 2, 3, 4, 5}, 10, {"frame@2+8", "scan@0+10"}},
        {"head of a 12-byte frame after a whole one",
         join({frame(6, {0x04, 0x38}), head_of(frame(12, {0x05, 0x38}), 9)}),
         6,
         {"frame@0+6", "scan@0+6"}},
        {"head of a 12-byte frame alone", Bytes(9, 0x0F), 0, {}},
        {"20,000 bytes of a 30,000-byte bundle wait", head_of(big_bundle_head, 20'000), 0, {}},
        // Without the marker the prefix is garbage; the walk resumes one byte
        // later, where the prefix's tail reads as a 232-byte frame.
        {"20,000 bytes of a 30,000-byte plain frame skip",
         head_of(big_plain_head, 20'000),
         20'000,
         {"frame@1+232", "scan@0+20000"}},
        {"five-byte prefix with bit 7 throughout",
         join({{0x80, 0x80, 0x80, 0x80, 0x80}, zeros(4), frame(4, {0x04, 0x38})}),
         13,
         {"frame@9+4", "scan@0+13"}},
        {"flag byte before FF FF makes a bundle",
         join({frame(8, {0xF3, 0xFF, 0xFF, 1, 2, 3}), frame(4, {0x04, 0x38})}),
         12,
         {"bundle@2+6 next=4", "frame@8+4", "scan@0+12"}},
        {"bundle without flag", frame(7, {0xFF, 0xFF, 1, 2}), 7, {"bundle@1+6 next=0", "scan@0+7"}},
        {"flag byte alone is an opcode", frame(4, {0xF3, 0x01}), 4, {"frame@0+4", "scan@0+4"}},
        {"FF flag is no flag", frame(6, {0xFF, 0xFF, 0xFF, 0x01}), 6, {"bundle@1+5 next=0", "scan@0+6"}},
        {"flag then a single FF is plain", frame(6, {0xF3, 0xFF, 0x01}), 6, {"frame@0+6", "scan@0+6"}},
        {"marker must lie inside the frame", join({frame(2, {0xFF}), {0xFF}}), 2, {"frame@0+2"}},
        {"one to three bytes consumed run no scanners", {0x00, 0x00, 0x00}, 3, {}},
        {"four bytes consumed run the scanners", {0x00, 0x00, 0x00, 0x00}, 4, {"scan@0+4"}},
        {"zero length waits near the end", {0x80, 0x00}, 0, {}},
        {"zero length skips with five bytes left", join({{0x80, 0x00}, frame(4, {0x04, 0x38})}), 6,
         {"frame@2+4", "scan@0+6"}},
        // 80 80 80 80 08 is negative; its tail 80 08 then opens a 1,022-byte frame.
        {"negative as 32-bit skips", join({{0x80, 0x80, 0x80, 0x80, 0x08}, zeros(1'020)}), 1'025,
         {"frame@3+1022", "scan@0+1025"}},
        {"length below one skips", join({{0x02}, frame(4, {0x04, 0x38})}), 5, {"frame@1+4", "scan@0+5"}},
        {"one-byte frame", join({{0x04}, frame(4, {0x04, 0x38})}), 5, {"frame@0+1", "frame@1+4", "scan@0+5"}},
        {"truncated prefix at the end waits", join({frame(4, {0x04, 0x38}), {0x80}}), 4,
         {"frame@0+4", "scan@0+4"}},
        {"whole frame above 16,384 bytes", frame(20'000, {0x04, 0x38}), 20'000, {"frame@0+20000", "scan@0+20000"}},
        {"largest frame", frame(65'535, {0x04, 0x38}), 65'535, {"frame@0+65535", "scan@0+65535"}},
        {"incomplete plain frame of 16,384 bytes waits", head_of(frame(16'384, {0x04, 0x38}), 100), 0, {}},
        {"incomplete plain frame of 16,385 bytes is skipped", head_of(frame(16'385, {0x04, 0x38}), 100), 1, {}},
        {"incomplete flagged bundle waits", head_of(frame(30'000, {0xF3, 0xFF, 0xFF}), 6), 0, {}},
        // B1 EA 01 claims 30,000 bytes. Until the bytes after it show whether
        // a marker follows, the prefix is kept; once they rule one out, it is
        // garbage (and its tail EA 01 waits as a 232-byte frame).
        {"big prefix alone waits", {0xB1, 0xEA, 0x01}, 0, {}},
        {"big prefix and one FF wait", {0xB1, 0xEA, 0x01, 0xFF}, 0, {}},
        {"big prefix and a flag wait", {0xB1, 0xEA, 0x01, 0xF3}, 0, {}},
        {"big prefix, flag and one FF wait", {0xB1, 0xEA, 0x01, 0xF3, 0xFF}, 0, {}},
        {"big prefix, FF and another byte is garbage", {0xB1, 0xEA, 0x01, 0xFF, 0x04}, 1, {}},
        {"big prefix, flag, FF and another byte is garbage", {0xB1, 0xEA, 0x01, 0xF3, 0xFF, 0x04}, 1, {}},
    };
    for (const auto& c : cases) {
        // A new processor for each case keeps counters and other state of one input from affecting
        // the next.
        auto processor = create_stream_processor(nullptr, nullptr, nullptr);
        OffsetRecorder recorder(c.input.data());
        processor->split_observer = &recorder;
        EXPECT_EQ(split_frames(*processor, c.input), c.consumed) << c.name;
        EXPECT_EQ(recorder.events, c.events) << c.name;
    }
}

TEST(SplitFrames, FramesAreViewsIntoTheCallersBuffer) {
    Bytes input = join({frame(5, {0x04, 0x38}), frame(9, {0xFF, 0xFF, 1})});
    struct Views : SplitObserver {
        std::vector<const uint8_t*> starts;
        void on_frame(ByteView f) override { starts.push_back(f.data()); }
        void on_bundle(ByteView b, ByteView following) override {
            starts.push_back(b.data());
            starts.push_back(following.data());
        }
        void on_raw_scan(ByteView consumed) override { starts.push_back(consumed.data()); }
    } views;
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    processor->split_observer = &views;
    split_frames(*processor, input);
    // The first frame fills bytes 0 to 4. The bundle frame starts at 5 with its one-byte prefix,
    // so the bundle view starts at 6, and what follows it is the empty view at 14, the end of the
    // input. The raw scan comes last and starts at 0. The extra parentheses keep the commas in the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(views.starts, (std::vector<const uint8_t*>{input.data(), input.data() + 6, input.data() + 14,
                                                         input.data()}));
}

TEST(SplitFrames, OversizeDiagnosticsAreCountedAtMostEightTimesPerProcessor) {
    // 80 80 05 claims 81,919 bytes; one byte on, 80 05 opens a 638-byte frame.
    Bytes block = join({{0x80, 0x80, 0x05}, zeros(636)});
    Bytes input;
    // Each block is 639 bytes: one skipped byte and the 638-byte frame behind it. It therefore
    // adds one oversize count and one frame, and the next block starts cleanly after it.
    for (int i = 0; i < 6; ++i) input.insert(input.end(), block.begin(), block.end());
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    OffsetRecorder recorder(input.data());
    processor->split_observer = &recorder;
    EXPECT_EQ(split_frames(*processor, input), input.size());
    EXPECT_EQ(processor->oversize_log_count, 6u);
    EXPECT_EQ(recorder.frames.size(), 6u);
    split_frames(*processor, input);
    // The second pass meets six more oversize prefixes, but the count stops at 8 instead of
    // reaching 12.
    EXPECT_EQ(processor->oversize_log_count, 8u);
    // 65,536 bytes is one past the limit; 65,535 (above) is a frame.
    auto second = create_stream_processor(nullptr, nullptr, nullptr);
    // The prefix value is 65,537, which takes three bytes, so the claimed total is 65,537 + 3 - 4
    // = 65,536.
    Bytes over = join({varint(65'536 - 3 + 4), zeros(8)});
    split_frames(*second, over);
    EXPECT_EQ(second->oversize_log_count, 1u);
}

// A well-formed stream: frames of many sizes, padding, bundles with and
// without the flag byte, a bundle above the plain-frame wait limit.
Bytes sample_stream(std::mt19937& rng) {
    Bytes stream;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> small(3, 300);
    for (int i = 0; i < 400; ++i) {
        switch (kind(rng)) {
            case 0:
                // One to three bytes of padding, which the splitter consumes without reporting a
                // frame.
                stream.insert(stream.end(), 1 + rng() % 3, 0x00);
                break;
            case 1:
                // The added 7 keeps the length at 10 or more, so the prefix and the whole 7-byte
                // head fit. The next case adds 6 for its shorter head in the same way.
                stream = join({stream, frame(small(rng) + 7, {0xF3, 0xFF, 0xFF, 0x10, 0, 0, 0}, 0x5A)});
                break;
            case 2:
                stream = join({stream, frame(small(rng) + 6, {0xFF, 0xFF, 0x10, 0, 0, 0}, 0x5B)});
                break;
            case 3:
                // Lengths run from 2,000 to 15,999, below the 16,384 bytes up to which an
                // incomplete plain frame is waited for. A longer one would be skipped when it
                // arrives in pieces, and the chunked result would differ from the whole one.
                stream = join({stream, frame(2'000 + rng() % 14'000, {0x45, 0x36}, 0x5C)});
                break;
            default:
                // The second byte 0x38 keeps the frame plain whatever the random first byte is:
                // neither FF FF nor a flag followed by FF FF can arise. If the drawn length is
                // 125, frame() returns nothing and this round adds no bytes.
                stream = join({stream, frame(small(rng), {static_cast<uint8_t>(rng()), 0x38},
                                               static_cast<uint8_t>(1 + rng() % 200))});
        }
    }
    // The stream ends on a frame boundary, so a correct split leaves no bytes over, whichever way
    // it is fed.
    stream = join({stream, frame(40'000, {0xFF, 0xFF, 0x10, 0, 0, 0}, 0x5D), frame(9, {0x04, 0x38})});
    return stream;
}

// Feeds the stream as a capture owner does: append a chunk, split, drop what
// was consumed, keep the rest.
std::vector<Bytes> split_in_chunks(const Bytes& stream, std::mt19937& rng, int max_chunk) {
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    OffsetRecorder recorder;
    processor->split_observer = &recorder;
    Bytes pending;
    int64_t dropped = 0;
    size_t fed = 0;
    while (fed < stream.size()) {
        // Takes between 1 and max_chunk bytes, limited to what is left of the stream.
        size_t chunk = std::min<size_t>(1 + rng() % max_chunk, stream.size() - fed);
        pending.insert(pending.end(), stream.begin() + fed, stream.begin() + fed + chunk);
        fed += chunk;
        // Appending may have reallocated the buffer and the last erase shifted its contents, so
        // the base is set again before each split.
        recorder.rebase(pending.data(), dropped);
        uint64_t consumed = split_frames(*processor, pending);
        EXPECT_LE(consumed, pending.size());
        pending.erase(pending.begin(), pending.begin() + static_cast<int64_t>(consumed));
        // Counts the erased bytes so that recorded offsets keep referring to the whole stream.
        dropped += static_cast<int64_t>(consumed);
    }
    EXPECT_TRUE(pending.empty());
    return recorder.frames;
}

TEST(SplitFrames, ChunkedFeedingGivesTheSameFramesAsWholeFeeding) {
    std::mt19937 rng(20'261'213);
    const Bytes stream = sample_stream(rng);

    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    OffsetRecorder whole(stream.data());
    processor->split_observer = &whole;
    // A fatal check, because this result is the reference for all the chunked runs below.
    ASSERT_EQ(split_frames(*processor, stream), stream.size());
    // Guards against a comparison of two nearly empty lists. About nine in ten of the 400 rounds
    // add a frame or a bundle.
    ASSERT_GT(whole.frames.size(), 300u);

    for (int max_chunk : {1, 7, 1'460, 70'000}) {
        // Compares the copied frames and not the events, since smaller chunks mean more calls and
        // so a different series of raw scans. A limit of 1 makes every prefix, flag and marker
        // arrive split.
        EXPECT_EQ(split_in_chunks(stream, rng, max_chunk), whole.frames) << "chunks up to " << max_chunk;
    }
}

// The replay time must hold while frames are handed on and be gone afterwards, both when the input
// is used up and when the walk stops early. The prefix 0x20 claims 29 bytes and only two are
// there, which gives the early stop.
TEST(SplitFrames, InstallsTheReplayTimeAndRestoresTheThreadsOverride) {
    Bytes complete = join({frame(4, {0x04, 0x38}), frame(4, {0x05, 0x38})});
    Bytes waiting = join({frame(4, {0x04, 0x38}), {0x20, 0x04}});  // second frame incomplete: early stop

    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    OffsetRecorder recorder;
    processor->split_observer = &recorder;
    processor->replay_now = 1'700'000'000'123;

    for (const Bytes* input : {&complete, &waiting}) {
        recorder.now_seen.clear();
        recorder.rebase(input->data(), 0);
        {
            common::NowOverride outer(42);
            split_frames(*processor, *input);
            EXPECT_EQ(common::NowOverride::current(), 42);
        }
        // Without this the loop below would pass on an empty list.
        ASSERT_FALSE(recorder.now_seen.empty());
        for (int64_t now : recorder.now_seen) EXPECT_EQ(now, 1'700'000'000'123);

        // The outer override has ended with its block, so this call starts with none and must
        // leave none behind.
        split_frames(*processor, *input);
        EXPECT_FALSE(common::NowOverride::current());
    }

    // Without a replay time the thread's own override stays in force.
    processor->replay_now.reset();
    recorder.now_seen.clear();
    recorder.rebase(complete.data(), 0);
    common::NowOverride outer(77);
    split_frames(*processor, complete);
    EXPECT_EQ(recorder.now_seen, (std::vector<int64_t>{77, 77}));
    EXPECT_EQ(common::NowOverride::current(), 77);
}

// One call decodes under one hold of the store's write lock: the decoders'
// own store calls nest inside it, and no other thread reads the store until
// every frame of the call is applied.
class LockProbe : public SplitObserver {
public:
    LockProbe(store::StoreLock& store, const StreamProcessor& processor) : store_(store), processor_(processor) {}
    // Runs on the splitting thread in the middle of the call, the only moment at which the hold
    // can be observed.
    void on_frame(ByteView) override {
        // The decoders below take no lock of their own while it is set.
        if (processor_.store_batch_held) ++frames_marked_held;
        (void)store::store_server_id(store_);  // a nested store call on this thread
        // The attempt has to come from another thread, because this one already owns the lock. It
        // only tries: a blocking lock would wait for the split, while the split waits in join().
        std::thread other([&] {
            if (store_.mutex.try_lock_shared()) {
                store_.mutex.unlock_shared();
                ++other_thread_read;
            }
        });
        // Joining before returning also makes the plain counter safe to read and write without an
        // atomic.
        other.join();
        ++frames;
    }
    void on_bundle(ByteView, ByteView) override {}
    void on_raw_scan(ByteView) override {}

    int frames = 0;
    int frames_marked_held = 0;
    int other_thread_read = 0;

private:
    store::StoreLock& store_;
    const StreamProcessor& processor_;
};

TEST(SplitFrames, HoldsTheStoreForTheWholeCall) {
    store::StoreHandle store = store::new_data_storage();
    auto processor = create_stream_processor(store, nullptr, nullptr);
    LockProbe probe(*store, *processor);
    processor->split_observer = &probe;
    // Two frames of 9 + 1 - 4 = 6 bytes each, so the probe also runs after the first frame is done
    // and would notice a lock released between frames.
    const Bytes two_frames{0x09, 0xAA, 0xBB, 0x01, 0x02, 0x03, 0x09, 0xAA, 0xBB, 0x04, 0x05, 0x06};
    EXPECT_EQ(split_frames(*processor, two_frames), two_frames.size());
    EXPECT_EQ(probe.frames, 2);
    EXPECT_EQ(probe.frames_marked_held, 2);
    EXPECT_EQ(probe.other_thread_read, 0);
    // Cleared on return: a frame decoded outside a split takes the lock itself.
    EXPECT_FALSE(processor->store_batch_held);
    // Asks from a second thread again, this time after the split, to show that the hold has ended.
    std::thread after([&] {
        EXPECT_TRUE(store->mutex.try_lock_shared());
        store->mutex.unlock_shared();
    });
    after.join();
}

TEST(StreamProcessor, StoreGenerationChangeClearsPerSessionState) {
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    EXPECT_FALSE(processor->replay_now);
    EXPECT_EQ(processor->embedded_damage_key_limit, 16'384u);

    // The first frame takes the store's generation; nothing visible changes.
    apply_store_generation(*processor, 0);
    apply_store_generation(*processor, 5);
    EXPECT_EQ(processor->store_generation_seen, 5u);

    // Every field gets a value that differs from its cleared state, so that the checks after the
    // generation change can tell a reset field from one that was kept.
    processor->dot_skill_ids = {1001, 1002};
    processor->dot_skill_by_actor[7] = 1001;
    processor->dot_source_by_target[8] = 7;
    processor->dot_target_by_actor[7] = 8;
    processor->pending_skill = {1, 7, 1001};
    processor->observed_npc = 9;
    processor->recent_embedded_damage_keys = {"a", "b"};
    processor->embedded_damage_key_limit = 3;
    processor->unknown_opcode_log_counts[{0x12, 0x34}] = 2;
    processor->useful_frames = 11;
    processor->own_entity_id = 99;
    processor->replay_now = 123;

    // This runs for each frame, so with an unchanged generation it must leave the state gathered
    // from earlier frames alone.
    apply_store_generation(*processor, 5);  // same generation: nothing happens
    EXPECT_EQ(processor->observed_npc, 9u);
    EXPECT_EQ(processor->embedded_damage_key_limit, 3u);

    apply_store_generation(*processor, 6);
    EXPECT_EQ(processor->store_generation_seen, 6u);
    EXPECT_TRUE(processor->dot_skill_by_actor.empty());
    EXPECT_TRUE(processor->dot_source_by_target.empty());
    EXPECT_TRUE(processor->dot_target_by_actor.empty());
    EXPECT_EQ(processor->pending_skill.armed, 0u);
    EXPECT_EQ(processor->observed_npc, 0u);
    EXPECT_TRUE(processor->recent_embedded_damage_keys.empty());
    // The limit goes back to its default of 16,384 together with the emptied key set, not to the 3
    // assigned above.
    EXPECT_EQ(processor->embedded_damage_key_limit, 16'384u);
    // What outlives a store session:
    EXPECT_EQ(processor->dot_skill_ids.size(), 2u);
    // Indexing would create a missing entry with 0, so reading 2 proves that the entry survived.
    // The inner parentheses protect the comma in the key from the macro.
    EXPECT_EQ((processor->unknown_opcode_log_counts[{0x12, 0x34}]), 2u);
    EXPECT_EQ(processor->useful_frames, 11u);
    EXPECT_EQ(processor->own_entity_id, 99);
    EXPECT_EQ(processor->replay_now, 123);
}

// C1 B8 02 announces 40,000 bytes; FF FF with C0 D4 01 00 (120,000) marks a bundle.
TEST(BundleStillArriving, OnlyAPlausibleIncompleteBundle) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        bool arriving;
    };
    const std::vector<Case> cases = {
        {"bundle", {0xC1, 0xB8, 0x02, 0xFF, 0xFF, 0xC0, 0xD4, 0x01, 0x00}, true},
        {"flag byte before the marker", {0xC1, 0xB8, 0x02, 0xF3, 0xFF, 0xFF, 0xC0, 0xD4, 0x01, 0x00}, true},
        {"plain frame", {0xC1, 0xB8, 0x02, 0x01, 0x02, 0xC0, 0xD4, 0x01, 0x00}, false},
        {"bundle size 0", {0xC1, 0xB8, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, false},
        {"bundle size 1,000,001", {0xC1, 0xB8, 0x02, 0xFF, 0xFF, 0x41, 0x42, 0x0F, 0x00}, false},
        {"frame over 65,535 bytes", {0x84, 0x80, 0x04, 0xFF, 0xFF, 0xC0, 0xD4, 0x01, 0x00}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> head = c.head;
        // Gives each head 1,100 bytes, far fewer than announced, so that only the header decides
        // the answer.
        head.resize(1'100, 0x80);
        EXPECT_EQ(bundle_still_arriving(head), c.arriving) << c.name;
        // Once every announced byte is there, nothing is still arriving.
        head.resize(40'000, 0x80);
        // The last case announces 65,539 bytes and is still incomplete at 40,000; it stays false
        // because of the length limit.
        EXPECT_FALSE(bundle_still_arriving(head)) << c.name;
    }
}

}  // namespace
}  // namespace protocol
