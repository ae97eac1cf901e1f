/*
 * Builds resource status payloads byte by byte, runs them through handle_resource_status_frame and
 * checks the odyle tracker, the tickets, the queued checklist updates and the log. The fixture's
 * feed sets the processor's replay time before each frame, so tests can place statuses before or
 * after kT0. Feeds within a test share one store, and what an earlier one left there can change
 * what a later one does. Cases that must start clean build their own store and processor.
 */
#include "protocol/decoders/resource_frames.h"

#include <gtest/gtest.h>

#include "game_frames.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

class ResourceFrames : public ::testing::Test {
protected:
    // Declaration order matters: members are built top to bottom, so the processor gets a store
    // that already exists, and s refers into that same store.
    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);
    store::DataStorage& s = store->data;
    logging::LogCapture lines{logging::Level::Info};

    void feed(bool full, const Bytes& payload, int64_t at = kT0) {
        processor->replay_now = at;
        // The first opcode byte tells a full status (0B) from the other kind (0C); the second is
        // 61 in both.
        const Bytes frame = framed(join({{static_cast<uint8_t>(full ? 0x0B : 0x0C), 0x61}, payload}));
        handle_resource_status_frame(*processor, view(frame));
    }
    void bind(int64_t at) { s.odyle_tracker.value.binding = store::OdyleTracker::Binding{"SELF", at, 1301}; }
    std::optional<store::ResourceReading> confirmed() {
        const auto& c = s.odyle_tracker.value.confirmed;
        return c ? std::optional(c->reading) : std::nullopt;
    }
    const std::deque<store::QueuedChecklistUpdate>& queued() { return s.checklist.value.queued_updates; }
};

// The lead byte says which amounts follow 87 93 03: 0x04 the first, 0x08 the second, 0x0C both;
// one left out counts as 0. The varint 90 03 is 16 + 3 * 128 = 400 and is taken, while C9 06 is 73
// + 6 * 128 = 841, one above the maximum of 840, and is refused.
TEST_F(ResourceFrames, OdylePatterns) {
    struct Case {
        Bytes payload;
        std::optional<store::ResourceReading> reading;
    };
    const std::vector<Case> cases = {
        {{0x0C, 0x01, 0x87, 0x93, 0x03, 0x2C, 0x0A}, store::ResourceReading{44, 10, 54, 840}},
        {{0x08, 0x01, 0x87, 0x93, 0x03, 0x05}, store::ResourceReading{0, 5, 5, 840}},
        {{0x04, 0x01, 0x87, 0x93, 0x03, 0xC9, 0x06}, std::nullopt},  // 841
        {{0x04, 0x01, 0x87, 0x93, 0x03, 0x90, 0x03}, store::ResourceReading{400, 0, 400, 840}},
        {{0x0C, 0x01, 0x87, 0x93, 0x03, 0x2C}, std::nullopt},  // B missing
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        store::StoreHandle fresh = store::new_data_storage();
        fresh->data.odyle_tracker.value.binding = store::OdyleTracker::Binding{"SELF", kT0, 1301};
        auto p = create_stream_processor(fresh, nullptr, nullptr);
        p->replay_now = kT0;
        const Bytes frame = framed(join({{0x0C, 0x61}, cases[i].payload}));
        handle_resource_status_frame(*p, view(frame));
        const auto& c = fresh->data.odyle_tracker.value.confirmed;
        EXPECT_EQ(c ? std::optional(c->reading) : std::nullopt, cases[i].reading) << i;
    }
}

TEST_F(ResourceFrames, OdyleIsLoggedOnChangeAndSentToTheChecklist) {
    bind(kT0);
    const Bytes payload{0x0C, 0x01, 0x87, 0x93, 0x03, 0x2C, 0x0A};
    feed(true, payload, kT0 + 100);
    EXPECT_EQ(confirmed(), (store::ResourceReading{44, 10, 54, 840}));
    EXPECT_EQ(lines.matching("[RESOURCE] odyle 44+10 = 54/840").size(), 1u);
    ASSERT_EQ(queued().size(), 1u);  // no checklist character bound yet
    EXPECT_EQ(queued()[0].update, (store::ChecklistUpdate{store::UpdateList{{store::SetReading{840, "odyle", 44, 10, false}}}}));

    // The same amounts arrive again in the other kind of status, so the number of odyle log lines
    // must stay at 1.
    feed(false, payload, kT0 + 200);
    EXPECT_EQ(lines.matching("[RESOURCE] odyle").size(), 1u);
}

TEST_F(ResourceFrames, FlagEntryGivesAZeroReadingAfterAFilledOne) {
    const Bytes flag{0x04, 0x02, 0x87, 0x93, 0x03, 0x02};
    // Nothing is bound and no reading came before, so the flag entry leaves nothing pending and is
    // reported as a miss.
    feed(false, flag);
    EXPECT_FALSE(s.odyle_tracker.value.pending);
    EXPECT_EQ(lines.matching("[RESOURCE_MISS] op=0C61 len=6 body=04 02 87 93 03 02 ").size(), 1u);

    bind(kT0);
    feed(false, {0x08, 0x01, 0x87, 0x93, 0x03, 0x05}, kT0 + 10);
    // After the reading of 0 + 5 the same six bytes are taken as 0 + 0: the earlier reading
    // decides what they do.
    feed(false, flag, kT0 + 20);
    EXPECT_EQ(confirmed(), (store::ResourceReading{0, 0, 0, 840}));

    // With a kind-3 flag entry too, even a fresh store takes the zero reading.
    store::StoreHandle fresh = store::new_data_storage();
    fresh->data.odyle_tracker.value.binding = store::OdyleTracker::Binding{"SELF", kT0, 1301};
    auto p = create_stream_processor(fresh, nullptr, nullptr);
    p->replay_now = kT0;
    const Bytes frame = framed(join({{0x0C, 0x61}, flag, {0x04, 0x03, 0x87, 0x93, 0x03, 0x02}}));
    handle_resource_status_frame(*p, view(frame));
    ASSERT_TRUE(fresh->data.odyle_tracker.value.confirmed);
}

// A ticket entry is 00, an id, a four-byte amount, then the cap: 04, 05 00 00 00, 0E reads as 5 of
// 14. The refused entry has the same id with amount 6, so finding 5 afterwards shows that it left
// the stored ticket alone.
TEST_F(ResourceFrames, Tickets) {
    feed(false, {0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0E});
    feed(false, {0x00, 0x04, 0x06, 0x00, 0x00, 0x00, 0x0F});           // cap 15: refused
    feed(false, {0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x0E});           // subscribed cap
    feed(false, {0x00, 0x65, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00});     // id 101: no label
    const auto& tickets = s.account_resources.value.tickets;
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets.at("bossChallenge"), (store::ResourceReading{5, 0, 5, 14}));
    EXPECT_EQ(tickets.at("shugoEntries"), (store::ResourceReading{9, 0, 9, 14}));
    EXPECT_EQ(lines.matching("[RESOURCE] bossChallenge 5/14").size(), 1u);
    EXPECT_EQ(lines.matching("[RESOURCE_MISS]").size(), 2u);

    // A full status replaces the tickets; an older one resets nothing.
    feed(true, {0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x07}, kT0 + 10);
    EXPECT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets.at("invasion").total, 2u);
    // This status is 20 ms older than the full one before it, so the invasion ticket must stay.
    feed(true, {0x01}, kT0 - 10);
    EXPECT_EQ(tickets.size(), 1u);
}

TEST_F(ResourceFrames, OneFrameIsOneChecklistList) {
    // No odyle binding is set here, yet the reading still goes to the checklist, ahead of the
    // ticket as in the frame.
    feed(false, {0x0C, 0x01, 0x87, 0x93, 0x03, 0x2C, 0x0A, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0E});
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].update, (store::ChecklistUpdate{store::UpdateList{{
                                      store::SetReading{840, "odyle", 44, 10, false},
                                      store::SetReading{14, "bossChallenge", 5, 0, false},
                                  }}}));
}

TEST_F(ResourceFrames, AtMostSixMissReports) {
    for (int i = 0; i < 9; ++i) feed(false, {0x01, 0x02});
    EXPECT_EQ(lines.matching("[RESOURCE_MISS]").size(), 6u);
}

// The odyle entry fills bytes 0 to 6 and the ticket entry bytes 7 to 13. A cut from 7 to 13 must
// still yield odyle, while the ticket always lacks at least its cap byte. The loop stops before
// 14, which would be the whole payload.
TEST_F(ResourceFrames, TruncatedPayloadsReadNothing) {
    const Bytes payload = {0x0C, 0x01, 0x87, 0x93, 0x03, 0x2C, 0x0A, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0E};
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        store::StoreHandle fresh = store::new_data_storage();
        fresh->data.odyle_tracker.value.binding = store::OdyleTracker::Binding{"SELF", kT0, 1301};
        auto p = create_stream_processor(fresh, nullptr, nullptr);
        p->replay_now = kT0;
        const Bytes frame =
            framed(join({{0x0C, 0x61}, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut))}));
        handle_resource_status_frame(*p, view(frame));
        const auto& d = fresh->data;
        const bool odyle = d.odyle_tracker.value.confirmed.has_value();
        // A reading is taken only once its bytes are all there.
        EXPECT_EQ(odyle, cut >= 7) << cut;
        EXPECT_TRUE(d.account_resources.value.tickets.empty()) << cut;
    }
}

}  // namespace
}  // namespace protocol
