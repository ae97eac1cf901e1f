/*
 * Feeds hand-built packets to single frame handlers and gates and checks what ends up in the
 * store. Small builders lay out a body byte by byte, framed() puts the length prefix in front, and
 * the handler gets a view of it together with a StreamProcessor tied to a fresh store. Refused
 * packets matter as much as accepted ones, because a bad body must leave earlier values in place.
 * The siege tracker and the merchant handler are reached through free functions, so their state is
 * not tied to one test's store.
 */
#include "protocol/decoders/frame_stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "game_frames.h"
#include "protocol/decoders/artifact_siege_gate.h"
#include "store/artifact_siege.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// The kind byte and the three closing bytes come and go together: full status entries have both,
// partial ones neither. The varint 2 announces the two bytes 7, 7 after it. A negative amount goes
// through le64 as its two's complement, so -1 becomes eight FF bytes.
Bytes currency_entry(bool with_kind, uint8_t kind, uint32_t item, int64_t amount, uint8_t fill = 0) {
    Bytes out;
    if (with_kind) out.push_back(kind);
    out = join({out, {0}, Bytes(8, 0xAA), le32(item), le64(amount), {fill}, Bytes(4, 0), {1}, varint(2), {7, 7},
                Bytes(8, 0), {0}});
    if (with_kind) out = join({out, Bytes(3, 0)});
    return out;
}

Bytes full_status(std::initializer_list<Bytes> entries) {
    Bytes body = join({{0x1B, 0x56}, varint(entries.size())});
    for (const auto& e : entries) body = join({body, e});
    return body;
}

// Differs from the full form in three places: two bytes sit between opcode and count, the entries
// carry no kind, and six zero bytes close the body.
Bytes partial_status(std::initializer_list<Bytes> entries) {
    Bytes body = join({{0x11, 0x56}, {9, 9}, varint(entries.size())});
    for (const auto& e : entries) body = join({body, e});
    return join({body, Bytes(6, 0)});
}

class FrameStages : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the store has to come before the processor
    // built on it and the reference into its data.
    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);
    store::DataStorage& s = store->data;

    void currency(const Bytes& body) {
        const Bytes frame = framed(body);
        handle_currency_frame(*processor, view(frame));
    }
    std::optional<store::Wallet> wallet() { return s.account_resources.value.wallet; }
};

TEST_F(FrameStages, CurrencyKindsAndKeptValues) {
    currency(full_status({currency_entry(true, 0, 123, 5)}));
    EXPECT_FALSE(wallet());  // neither currency: no wallet

    // Item 5 is passed over without spoiling the packet, and kina stays unset instead of becoming
    // 0, because no packet has named it yet.
    currency(full_status({currency_entry(true, 0, kEngravedKinaItemId, 70), currency_entry(true, 0, 5, 1)}));
    ASSERT_TRUE(wallet());
    EXPECT_EQ(wallet()->engraved_kina, 70);
    EXPECT_FALSE(wallet()->kina);

    // Kind 2 stores 0 whatever the amount field says; the same entry with kind 0 stores the 500.
    currency(full_status({currency_entry(true, 2, kKinaItemId, 500)}));
    EXPECT_EQ(wallet()->kina, 0);
    currency(full_status({currency_entry(true, 0, kKinaItemId, 500)}));
    EXPECT_EQ(wallet()->kina, 500);
    // The two full statuses since then did not name engraved kina, so its 70 is kept.
    EXPECT_EQ(wallet()->engraved_kina, 70);
}

TEST_F(FrameStages, CurrencyAllOrNothing) {
    currency(full_status({currency_entry(true, 0, kKinaItemId, 500)}));
    // In order: the same item twice, a trailing byte, an amount one above the limit, a negative
    // amount and an unaccepted kind. Their amounts all differ from 500, so even a partly applied
    // packet would show.
    const std::vector<Bytes> refused = {
        full_status({currency_entry(true, 0, kKinaItemId, 1), currency_entry(true, 0, kKinaItemId, 2)}),
        join({full_status({currency_entry(true, 0, kKinaItemId, 1)}), {0}}),  // one byte too many
        full_status({currency_entry(true, 0, kKinaItemId, kMaxCurrencyAmount + 1)}),
        full_status({currency_entry(true, 0, kKinaItemId, -1)}),
        full_status({currency_entry(true, 3, kKinaItemId, 1)}),
    };
    for (const Bytes& body : refused) {
        currency(body);
        EXPECT_EQ(wallet()->kina, 500);
    }
    // Every cut of a good packet, re-framed, is refused too.
    const Bytes good = full_status({currency_entry(true, 0, kKinaItemId, 9), currency_entry(true, 0, 5, 1)});
    // Starts at 2 to keep the opcode whole. Framing each cut again makes the length prefix agree
    // with the shorter body, so the refusal has to come from reading the entries.
    for (size_t cut = 2; cut < good.size(); ++cut) {
        currency(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_EQ(wallet()->kina, 500) << cut;
    }
    currency(good);
    EXPECT_EQ(wallet()->kina, 9);
}

TEST_F(FrameStages, PartialStatusWithFillFlagZeroesTheMissingCurrency) {
    currency(full_status({currency_entry(true, 0, kKinaItemId, 500)}));
    // The fill flag sits on the entry of item 5, which is no wallet currency, and still sets the
    // unnamed kina to 0.
    currency(partial_status({currency_entry(false, 0, kEngravedKinaItemId, 44), currency_entry(false, 0, 5, 1, 1)}));
    EXPECT_EQ(wallet()->engraved_kina, 44);
    EXPECT_EQ(wallet()->kina, 0);
    // Without a fill flag the other currency keeps its value.
    currency(full_status({currency_entry(true, 0, kKinaItemId, 500)}));
    currency(partial_status({currency_entry(false, 0, kEngravedKinaItemId, 45)}));
    EXPECT_EQ(wallet()->kina, 500);
    // The flag byte before the opcode is allowed here.
    currency(join({{0xF3}, full_status({currency_entry(true, 0, kKinaItemId, 7)})}));
    EXPECT_EQ(wallet()->kina, 7);
}

TEST_F(FrameStages, SpiritstoneDuplicatesAliasesAndLayout) {
    s.last_death_ms[41] = kT0 - 100;
    s.self_aliases[40] = 41;
    // replay_now is the time the handler stamps on a use, so each call chooses its own moment.
    const auto use = [&](Bytes payload, int64_t at) {
        processor->replay_now = at;
        const Bytes frame = framed(join({{0x26, 0x8D}, payload}));
        handle_spiritstone_frame(*processor, view(frame));
    };
    use(varint(41), kT0);
    // Same id at the same millisecond is dropped as a repeat; one millisecond later it counts as a
    // new use.
    use(varint(41), kT0);
    EXPECT_EQ(s.spiritstone_uses.size(), 1u);
    use(varint(41), kT0 + 1);
    EXPECT_EQ(s.spiritstone_uses.size(), 2u);
    use(varint(40), kT0 + 2);  // credited to the aliased actor
    ASSERT_EQ(s.spiritstone_uses.size(), 3u);
    EXPECT_EQ(s.spiritstone_uses.back().entity, 41u);
    // The death time is looked up under the aliased id 41, where it was seeded, not under the 40
    // in the packet.
    EXPECT_EQ(s.spiritstone_uses.back().death_ms, kT0 - 100);
    use(join({varint(41), {0}}), kT0 + 3);      // a second byte
    use(varint(0), kT0 + 4);                     // id 0
    use(varint(0x8000'0000u), kT0 + 5);          // above 2^31 - 1
    use({0x80}, kT0 + 6);                        // truncated
    EXPECT_EQ(s.spiritstone_uses.size(), 3u);
}

TEST_F(FrameStages, PacketTimes) {
    const Bytes frame = framed({0x01, 0x02, 0x03});
    processor->replay_now = kT0 + 50;
    record_packet_times(*processor, view(frame));
    // An earlier clock moves neither value: the first time is the one recorded first, not the
    // smallest, and the last time only goes forward.
    processor->replay_now = kT0;
    record_packet_times(*processor, view(frame));
    EXPECT_EQ(s.first_frame_ms, kT0 + 50);
    EXPECT_EQ(s.last_frame_ms, kT0 + 50);
    processor->replay_now = kT0 + 90;
    record_packet_times(*processor, view(frame));
    EXPECT_EQ(s.last_frame_ms, kT0 + 90);
}

// Gate: 00 00, factions (has-time, id, phase, state, 8 bytes[, start]),
// artifacts of 17 bytes.
Bytes faction(uint32_t id, uint8_t phase, std::optional<int64_t> start) {
    // The leading flag and the optional start must agree: an entry takes 15 bytes without a start
    // and 23 with one.
    Bytes out = join({{static_cast<uint8_t>(start ? 1 : 0)}, le32(id), {phase, 0}, Bytes(8, 0)});
    if (start) out = join({out, le64(*start)});
    return out;
}
Bytes artifact(uint32_t id) { return join({le32(id), Bytes(4, 0), {1}, Bytes(8, 0)}); }

TEST(ArtifactSiegeGate, Layout) {
    const int64_t start = kT0 + 3'600'000;
    const Bytes good = join({{0, 0}, varint(2), faction(2001, 1, std::nullopt), faction(1001, 3, start), varint(2),
                             artifact(1001), artifact(2003)});
    const auto gate = read_artifact_siege_gate(view(good));
    ASSERT_TRUE(gate);
    EXPECT_TRUE(gate->present);
    // Start and phase come from faction 1001, although 2001 stands before it in the list with
    // phase 1.
    EXPECT_EQ(gate->starts_at_ms, start);
    EXPECT_EQ(gate->phase, 3);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_FALSE(read_artifact_siege_gate(ByteView(good.data(), cut))) << cut;
    }
    // In order: a repeated faction, a list without faction 1001, a repeated artifact, an artifact
    // id that is not accepted, and a byte left over after the artifacts.
    const std::vector<Bytes> refused = {
        join({{0, 0}, varint(2), faction(1001, 3, start), faction(1001, 3, start), varint(0)}),
        join({{0, 0}, varint(1), faction(2001, 3, start), varint(0)}),
        join({{0, 0}, varint(1), faction(1001, 3, start), varint(2), artifact(1001), artifact(1001)}),
        join({{0, 0}, varint(1), faction(1001, 3, start), varint(1), artifact(1004)}),
        join({{0, 0}, varint(1), faction(1001, 3, start), varint(0), {0}}),
    };
    for (const Bytes& p : refused) EXPECT_FALSE(read_artifact_siege_gate(view(p)));
}

TEST(ArtifactSiegeGate, GateReachesTheTrackerForGlobalServersOnly) {
    // The process id keeps test processes running side by side out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("siege_gate_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    store::load_artifact_siege_cache(folder, kT0);
    const int64_t start = kT0 + 3'600'000;
    const Bytes frame =
        framed(join({{0x07, 0xE3}, {0, 0}, varint(1), faction(1001, 3, start), varint(0)}));
    // Unknown server, 2018 and 1301 get the same frame; only 1301 may leave an entry.
    for (auto server : {std::optional<uint16_t>{}, std::optional<uint16_t>{2018}, std::optional<uint16_t>{1301}}) {
        auto store = store::new_data_storage();
        store->data.local_server_id = server;
        auto processor = create_stream_processor(store, nullptr, nullptr);
        processor->replay_now = kT0;
        gate_artifact_siege_frame(*processor, view(frame));
    }
    auto& tracker = store::artifact_siege_tracker();
    std::lock_guard lock(tracker.lock);
    ASSERT_EQ(tracker.entries.size(), 1u);
    EXPECT_EQ(tracker.entries.at(1301), (store::Entry{start, kT0}));
    std::filesystem::remove_all(folder);
}

TEST(MerchantGate, OpcodeWithSecondByteHigh) {
    // Static, so that the lambda can write to it without a capture.
    static uint16_t seen = 0;
    set_merchant_stock_handler([](store::StoreLock&, uint16_t opcode, ByteView, int64_t) { seen = opcode; });
    auto store = store::new_data_storage();
    auto processor = create_stream_processor(store, nullptr, nullptr);
    const Bytes frame = framed({0x5B, 0x8D, 1});
    gate_merchant_frame(*processor, view(frame));
    EXPECT_EQ(seen, 0x8D5B);
    // Only the second opcode byte differs, so a match on 5B alone would call the handler here.
    const Bytes other = framed({0x5B, 0x8E, 1});
    seen = 0;
    gate_merchant_frame(*processor, view(other));
    EXPECT_EQ(seen, 0);
    // The handler was installed through a free function and would otherwise stay in place for
    // later tests.
    set_merchant_stock_handler(nullptr);
}

}  // namespace
}  // namespace protocol
