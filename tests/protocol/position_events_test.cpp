/*
 * Feeds position frames to the handler and checks the map visit, own position, tracked entities
 * and view-edge observations kept in the store. The builders supply the bodies; feed sets the
 * processor's replay clock, adds the framing and calls the handler, so time moves only as a test
 * dictates. A map visit needs an arrival followed soon by a map record, and view-edge observations
 * can then replace the own position once it has aged. Some tests skip the frames and call the
 * event, observation or fit functions directly.
 */
#include "protocol/decoders/position_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <variant>

#include "game_frames.h"
#include "protocol/decoders/own_position.h"
#include "protocol/opcode_dispatch.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

Bytes xyz(float x, float y, float z = 0) { return join({f32(x), f32(y), f32(z)}); }

// After the opcode come the map id, a count of 1 and 13 bytes for that one entry: 4 + 2 + 13 = 19
// bytes.
Bytes map_record(uint32_t map) { return join({{0x02, 0x40}, le32(map), {1, 0}, Bytes(13, 0)}); }
Bytes arrival(float x, float y) { return join({{0x23, 0x36}, Bytes(6, 0), xyz(x, y), Bytes(6, 0)}); }
Bytes spawn(uint32_t entity, float x, float y, uint8_t kind = 1) {
    return join({{0x41, 0x36}, varint(entity), {kind, 0, 0}, Bytes(6, 0), xyz(x, y)});
}
Bytes despawn(uint32_t entity, uint8_t reason) { return join({{0x42, 0x36}, varint(entity), {0, reason}}); }
// 3C 37: kind 3, position, then the u16 0 and the byte 1 at v + 17..19.
Bytes move(uint32_t entity, float x, float y) {
    // Counting from the kind byte at v, the position fills v + 1..12 and the four 9s fill v +
    // 13..16, which puts the checked bytes at v + 17..19.
    return join({{0x3C, 0x37}, varint(entity), {3}, xyz(x, y), {9, 9, 9, 9}, {0, 0, 1}, Bytes(8, 0)});
}

class PositionEvents : public ::testing::Test {
protected:
    // Declaration order matters: the processor and the reference s are initialised from store, so
    // it has to come first.
    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);
    store::DataStorage& s = store->data;

    void feed(const Bytes& body, int64_t at) {
        processor->replay_now = at;
        const Bytes frame = framed(body);
        handle_position_frame(*processor, view(frame));
    }
    void make_own(uint32_t entity) {
        s.own_actor_id = entity;
        s.own_char_name = "Self";
    }
};

TEST_F(PositionEvents, MapRecordLayout) {
    struct Case {
        Bytes body;
        std::optional<uint32_t> map;
    };
    // For the counts used here the payload must be exactly 6 + 13 * count bytes: count 1 gives 19,
    // so 18 and 20 are ignored. A map id of 0 is ignored as well.
    const std::vector<Case> cases = {
        {map_record(1010), 1010},
        {join({{0x02, 0x40}, le32(1010), {1, 0}, Bytes(12, 0)}), std::nullopt},  // 18 bytes
        {join({{0x02, 0x40}, le32(1010), {1, 0}, Bytes(14, 0)}), std::nullopt},  // 20 bytes
        {map_record(0), std::nullopt},
        {join({{0x02, 0x40}, le32(1010), {0, 0}}), std::nullopt},  // 6 bytes, count 0: len >= 5 and 6 + 0
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        store::StoreHandle fresh = store::new_data_storage();
        auto p = create_stream_processor(fresh, nullptr, nullptr);
        p->replay_now = kT0;
        const Bytes frame = framed(cases[i].body);
        handle_position_frame(*p, view(frame));
        // With count 0 the six bytes are complete and the map is taken, so this row expects 1010
        // instead of its table entry. The index is tied to the row's place in the list.
        if (i == 4) {
            EXPECT_EQ(fresh->data.current_map, 1010u);
        } else {
            EXPECT_EQ(fresh->data.current_map, cases[i].map) << i;
        }
    }
}

TEST_F(PositionEvents, ArrivalThenMapRecordMakesTheVisit) {
    feed(arrival(100, 200), kT0);
    EXPECT_FALSE(s.current_map);
    EXPECT_TRUE(s.own_position.present);
    EXPECT_EQ(s.own_position.source, store::PositionSource::Exact);
    feed(map_record(1010), kT0 + 2'000);
    ASSERT_TRUE(s.map_visit);
    // The visit is dated by the arrival at kT0, not by the record that named the map 2,000 ms
    // later.
    EXPECT_EQ(*s.map_visit, (store::MapVisit{1010, kT0}));
    EXPECT_EQ(s.current_map, 1010u);

    // Repeated: nothing changes.
    feed(map_record(1010), kT0 + 5'000);
    EXPECT_EQ(*s.map_visit, (store::MapVisit{1010, kT0}));
    EXPECT_EQ(s.map_switch_ms, 0);

    // Arrival, then the same map as the last record: the earlier visit stays.
    feed(arrival(1, 1), kT0 + 9'000);
    // The record comes 500 ms after the arrival, but the map is still 1010, so the visit is not
    // restarted.
    feed(map_record(1010), kT0 + 9'500);
    EXPECT_EQ(*s.map_visit, (store::MapVisit{1010, kT0}));
    EXPECT_EQ(s.current_map, 1010u);
}

TEST_F(PositionEvents, LateMapRecordOrOwnMoveGivesNoVisit) {
    feed(map_record(20), kT0 - 50'000);
    feed(arrival(100, 200), kT0);
    // The pairing window includes 2,000 ms, so one millisecond more leaves the arrival unused and
    // the change is noted as a map switch instead.
    feed(map_record(1010), kT0 + 2'001);
    EXPECT_FALSE(s.map_visit);
    EXPECT_EQ(s.map_switch_ms, kT0 + 2'001);

    make_own(77);
    feed(arrival(100, 200), kT0 + 10'000);
    feed(move(77, 5, 5), kT0 + 10'500);
    EXPECT_EQ(s.last_arrival_ms, 0);
    EXPECT_FLOAT_EQ(s.own_position.x, 5);
    // The record is 1,000 ms after the arrival and would be in time, but the own move has already
    // cleared last_arrival_ms.
    feed(map_record(1011), kT0 + 11'000);
    EXPECT_FALSE(s.map_visit);
    EXPECT_EQ(s.map_switch_ms, kT0 + 11'000);
}

TEST_F(PositionEvents, SpawnsAndDespawnsFeedTheViewEdge) {
    feed(spawn(500, 1000, 2000), kT0);
    ASSERT_EQ(s.view_observations.size(), 1u);
    EXPECT_EQ(s.view_observations[0].radius, kViewEdgeAppearRadius);
    feed(spawn(500, 1100, 2000), kT0 + 10);  // known already: position only
    ASSERT_EQ(s.view_observations.size(), 1u);
    EXPECT_EQ(s.view_observations[0].time_ms, kT0);
    EXPECT_FLOAT_EQ(s.tracked_entities.at(500)[0], 1100);

    feed(despawn(500, 0), kT0 + 20);
    EXPECT_FALSE(s.tracked_entities.contains(500));
    EXPECT_EQ(s.view_observations.back().radius, kViewEdgeAppearRadius);

    feed(spawn(501, 7, 8), kT0 + 30);
    // A despawn carries no position, so the observation for reason 1 uses the tracked one, (7, 8).
    // Reason 0 above removed its entity without adding an observation.
    feed(despawn(501, 1), kT0 + 40);
    ASSERT_FALSE(s.view_observations.empty());
    const auto& last = s.view_observations.back();
    EXPECT_EQ(last.entity, 501u);
    EXPECT_EQ(last.radius, kViewEdgeVanishRadius);
    EXPECT_FLOAT_EQ(last.x, 7);

    // One byte short of the despawn layout: ignored.
    feed(spawn(502, 1, 1), kT0 + 50);
    feed(join({{0x42, 0x36}, varint(502), {1}}), kT0 + 60);
    EXPECT_TRUE(s.tracked_entities.contains(502));
}

TEST_F(PositionEvents, FilteredSpawnKindsAreRecordedForReplayOnly) {
    for (uint8_t kind : {20, 29, 31, 95}) {
        const size_t events = s.replay_recorder.event_ring.size();
        feed(spawn(600 + kind, 1, 1, kind), kT0);
        EXPECT_FALSE(s.tracked_entities.contains(600u + kind));
        ASSERT_EQ(s.replay_recorder.event_ring.size(), events + 1);
        const replay::Event last = s.replay_recorder.event_ring.back();
        const auto* e = std::get_if<replay::PositionEvent>(&last);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->source, replay::PositionSource::Spawn);
    }
}

TEST_F(PositionEvents, TableOverflowEmptiesIt) {
    for (uint32_t id = 1; id <= store::kTrackedEntityLimit; ++id) {
        apply_position_event(*store, PositionEvent{PositionEvent::Kind::Spawn, 1, id, 1, 1, 1}, kT0);
    }
    EXPECT_EQ(s.tracked_entities.size(), store::kTrackedEntityLimit);
    // The table may hold exactly kTrackedEntityLimit entities. The next new id clears it together
    // with the observations, and that id is not kept either; 99,999 must lie above the limit to
    // count as new.
    apply_position_event(*store, PositionEvent{PositionEvent::Kind::Spawn, 1, 99'999, 1, 1, 1}, kT0);
    EXPECT_TRUE(s.tracked_entities.empty());
    EXPECT_TRUE(s.view_observations.empty());
}

TEST_F(PositionEvents, FlagByteBeforeOpcodeIsNotRead) {
    feed(join({{0xF1}, map_record(1010)}), kT0);
    EXPECT_FALSE(s.current_map);
}

TEST_F(PositionEvents, VisitChangeResetsPerVisitState) {
    s.own_identity = store::CharIdentity{"Self", 1, 1, 1301};
    s.nicknames[5] = "Other";
    s.world_events.push_back(store::WorldEventSpawn{"hiddenCube", "cube", 0, std::nullopt});
    s.world_events.push_back(store::WorldEventSpawn{"boss", "b", 1, std::nullopt});
    s.hidden_cube_session.value.key = "old";
    const uint64_t revision = s.identity_generation;

    feed(arrival(1, 1), kT0);
    feed(map_record(1010), kT0 + 100);
    EXPECT_TRUE(s.nicknames.empty());
    EXPECT_EQ(s.identity_generation, revision + 1);
    // A hiddenCube event belongs to the visit and is dropped, while the boss event survives.
    ASSERT_EQ(s.world_events.size(), 1u);
    EXPECT_EQ(s.world_events[0].kind, "boss");
    EXPECT_FALSE(s.hidden_cube_session.value.key);
}

TEST_F(PositionEvents, ViewEdgeFitMovesTheOwnPosition) {
    feed(arrival(100, 100), kT0);
    feed(map_record(1010), kT0 + 100);
    // The three points lie 5,500 from (0, 0), so circles of that radius around them meet there. At
    // 3,000 ms the arrival is older than the two seconds for which an exact position is held, so
    // the third circle may replace it.
    feed(spawn(11, 0, 5500), kT0 + 3'000);
    feed(spawn(12, 5500, 0), kT0 + 3'000);
    EXPECT_EQ(s.own_position.source, store::PositionSource::Exact);  // two circles never move it
    feed(spawn(13, -5500, 0), kT0 + 3'000);
    EXPECT_EQ(s.own_position.source, store::PositionSource::ViewEdge);
    EXPECT_NEAR(s.own_position.x, 0, 5);
    EXPECT_NEAR(s.own_position.y, 0, 5);
    EXPECT_EQ(s.own_position.time_ms, kT0 + 3'000);
}

TEST_F(PositionEvents, ExactPositionHoldsForTwoSeconds) {
    feed(arrival(100, 100), kT0);
    feed(map_record(1010), kT0 + 100);
    // Same circles, but 1,500 ms after the arrival: the exact position is still held and the fit
    // is not applied.
    feed(spawn(11, 0, 5500), kT0 + 1'500);
    feed(spawn(12, 5500, 0), kT0 + 1'500);
    feed(spawn(13, -5500, 0), kT0 + 1'500);
    EXPECT_EQ(s.own_position.source, store::PositionSource::Exact);
    EXPECT_FLOAT_EQ(s.own_position.x, 100);
}

TEST_F(PositionEvents, NoEstimateWithoutAMap) {
    feed(arrival(100, 100), kT0);
    feed(spawn(11, 0, 5500), kT0 + 3'000);
    feed(spawn(12, 5500, 0), kT0 + 3'000);
    feed(spawn(13, -5500, 0), kT0 + 3'000);
    // Observations are collected without a map; it is the estimate from them that waits for one.
    EXPECT_EQ(s.view_observations.size(), 3u);
    EXPECT_EQ(s.own_position.source, store::PositionSource::Exact);
}

TEST_F(PositionEvents, ObservationsExpireAndReplaceTheirEntity) {
    auto& d = store->data;
    record_view_edge(d, 1, 0, 0, 0, 55, kT0);
    record_view_edge(d, 2, 0, 0, 0, 55, kT0 + 1);
    // Entity 1 moves to the back with its new values instead of being listed twice.
    record_view_edge(d, 1, 5, 0, 0, 65, kT0 + 2);
    ASSERT_EQ(d.view_observations.size(), 2u);
    EXPECT_EQ(d.view_observations.back().radius, 65);
    // Entity 1 was last entered at kT0 + 2 and is exactly 4,000 ms old, which is still kept.
    record_view_edge(d, 3, 0, 0, 0, 55, kT0 + 4'002);  // entity 2 is 4,001 ms old
    ASSERT_EQ(d.view_observations.size(), 2u);
    EXPECT_EQ(d.view_observations.front().entity, 1u);
}

TEST(ViewEdgeFit, MedianStartAllowsLargerJumpsWithAge) {
    // Circles around (200, 0) (units of 100); the held position at (0, 0)
    // is too far for a first fit from it to converge on them.
    std::deque<store::ViewObservation> ring;
    // In units of 100 the points are (200, 55), (255, 0) and (145, 0), each 55 from (200, 0), so
    // the exact answer is known. The fit returns those units too, 200 and not 20,000.
    ring.push_back({0, 1, 20000, 5500, 0, 55});
    ring.push_back({0, 2, 25500, 0, 0, 55});
    ring.push_back({0, 3, 14500, 0, 0, 55});
    EXPECT_FALSE(fit_view_edge_position(ring, 0, 0, false));
    const auto w = fit_view_edge_position(ring, 200, 1, true);
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->first, 200, 0.5);
    EXPECT_NEAR(w->second, 0, 0.5);
}

TEST_F(PositionEvents, TruncatedPayloadsChangeNothing) {
    make_own(77);
    const std::vector<Bytes> bodies = {
        map_record(1010),
        arrival(1, 2),
        move(77, 3, 4),
        spawn(900, 5, 6),
        join({{0x2F, 0x37}, varint(900), {0}, xyz(1, 2), Bytes(16, 0)}),
        join({{0x1A, 0x37}, varint(900), {0, 0}, xyz(1, 2), Bytes(2, 0)}),
        join({{0x1B, 0x37}, varint(900), {1, 0}, xyz(1, 2), Bytes(4, 0)}),
    };
    for (const Bytes& body : bodies) {
        // Cuts start at 2 to keep the opcode whole, and each shortened body is framed afresh, so
        // the length prefix fits and the payload check has to refuse it. A map record cut to 6
        // payload bytes is refused too, since its count of 1 asks for 19.
        for (size_t cut = 2; cut < body.size(); ++cut) {
            store::StoreHandle fresh = store::new_data_storage();
            fresh->data.own_actor_id = 77;
            fresh->data.own_char_name = "Self";
            auto p = create_stream_processor(fresh, nullptr, nullptr);
            p->replay_now = kT0;
            const Bytes frame = framed(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut)));
            handle_position_frame(*p, view(frame));
            const auto& d = fresh->data;
            EXPECT_TRUE(d.replay_recorder.event_ring.empty() && !d.current_map && !d.own_position.present &&
                        d.tracked_entities.empty())
                << "opcode " << int(body[0]) << " cut at " << cut;
        }
        // The whole payload does something.
        store::StoreHandle fresh = store::new_data_storage();
        // No own entity is set here; recording a replay event does not depend on it.
        auto p = create_stream_processor(fresh, nullptr, nullptr);
        p->replay_now = kT0;
        const Bytes frame = framed(body);
        handle_position_frame(*p, view(frame));
        EXPECT_FALSE(fresh->data.replay_recorder.event_ring.empty()) << "opcode " << int(body[0]);
    }
}

TEST_F(PositionEvents, MoveLayouts) {
    struct Case {
        Bytes body;
        bool moves;
    };
    // The tail length depends on the byte after the id: for 2F 37, 16 bytes suffice with 0, but 2
    // needs 17. 1C 37 accepts 4 and refuses 3, and 3C 37 wants 1 as the last of its three checked
    // bytes.
    const std::vector<Case> cases = {
        {join({{0x2F, 0x37}, varint(77), {0}, xyz(1, 2), Bytes(16, 0)}), true},
        {join({{0x2F, 0x37}, varint(77), {2}, xyz(1, 2), Bytes(17, 0)}), true},
        {join({{0x2F, 0x37}, varint(77), {2}, xyz(1, 2), Bytes(16, 0)}), false},
        {join({{0x1A, 0x37}, varint(77), {12, 0}, xyz(1, 2), Bytes(11, 0)}), true},
        {join({{0x1C, 0x37}, varint(77), {4}, xyz(1, 2), Bytes(5, 0)}), true},
        {join({{0x1C, 0x37}, varint(77), {3}, xyz(1, 2), Bytes(5, 0)}), false},
        {join({{0x3C, 0x37}, varint(77), {3}, xyz(1, 2), {9, 9, 9, 9}, {0, 0, 2}, Bytes(8, 0)}), false},
        {join({{0x3C, 0x37}, varint(10'000'000), {3}, xyz(1, 2), {9, 9, 9, 9}, {0, 0, 1}, Bytes(8, 0)}), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        store::StoreHandle fresh = store::new_data_storage();
        fresh->data.own_actor_id = 77;
        fresh->data.own_char_name = "Self";
        auto p = create_stream_processor(fresh, nullptr, nullptr);
        p->replay_now = kT0;
        const Bytes frame = framed(cases[i].body);
        handle_position_frame(*p, view(frame));
        EXPECT_EQ(fresh->data.own_position.present, cases[i].moves) << i;
    }
}

}  // namespace
}  // namespace protocol
