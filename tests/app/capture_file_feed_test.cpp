/*
 * Checks how TCP connections are recognised in capture files and how their packets reach the
 * decoders. One group of tests hands single segments to FileSocketOwnership and compares its
 * socket listing and its log of changes. The other writes whole pcap files into a temporary
 * folder, runs feed_capture_files over them with a new flow table, and compares the bytes consumed
 * on the main store with the server stream that was cut into packets. Both groups build packets
 * from a Connection, in which offset 0 is the first byte after the handshake.
 */
#include "app/flow_wiring.h"
#include "protocol/stream_processor.h"
#include "stream/capture_file_feed.h"

// GCC 12 mistakes the packet builder's default payload list for an
// uninitialised read once it is inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../capture/pcap_writer.h"
#include "../stream/scripted_splitter.h"
#include "capture/captured_segment.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "i18n/lookup.h"
#include "store/registry.h"

namespace app {
namespace {

using namespace stream;

namespace fs = std::filesystem;
using capture::CapturedSegment;
using capture::SocketKey;
using stream::testing::Bytes;
using capture::testing::PcapRecord;
using capture::testing::TcpPacket;
using stream::testing::bundle_frame;
using stream::testing::frame;
using stream::testing::join;

constexpr uint8_t kSynAck = capture::kTcpSyn | capture::kTcpAck;
constexpr uint8_t kData = capture::kTcpAck | capture::kTcpPsh;

struct Endpoint {
    std::array<uint8_t, 4> ip;
    uint16_t port = 0;
};

uint32_t address(const Endpoint& e) {
    return uint32_t{e.ip[0]} << 24 | uint32_t{e.ip[1]} << 16 | uint32_t{e.ip[2]} << 8 | e.ip[3];
}

// The client is the local end of the key and the server the remote one. Swapping the arguments
// gives a different key, and that is how the tests tell a right guess of the roles from a wrong
// one.
SocketKey socket_key(const Endpoint& client, const Endpoint& server) {
    return SocketKey{stream::kCaptureFileProcessId, std::nullopt, address(client), client.port, address(server), server.port};
}

// One TCP connection and the packets of its two ends.
struct Connection {
    Endpoint client;
    Endpoint server;
    // A SYN uses up one sequence number, so the first data byte of each side is its initial number
    // plus one: 1'001 for the client and 500'001 for the server.
    uint32_t client_isn = 1'000;
    uint32_t server_isn = 500'000;

    // Chooses source and destination by direction, so one Connection yields both halves of the
    // conversation. The numbers are written as given, without a check against the initial ones;
    // some tests pass plain values such as 1 or 7 where only the ends and the flags matter.
    TcpPacket packet(bool from_client, uint32_t seq, uint32_t ack, uint8_t flags, Bytes payload) const {
        const Endpoint& from = from_client ? client : server;
        const Endpoint& to = from_client ? server : client;
        TcpPacket p;
        std::copy(from.ip.begin(), from.ip.end(), p.src);
        std::copy(to.ip.begin(), to.ip.end(), p.dst);
        p.src_port = from.port;
        p.dst_port = to.port;
        p.seq = seq;
        p.ack = ack;
        p.flags = flags;
        p.payload = std::move(payload);
        return p;
    }
    TcpPacket syn() const { return packet(true, client_isn, 0, capture::kTcpSyn, {}); }
    TcpPacket syn_ack() const { return packet(false, server_isn, client_isn + 1, kSynAck, {}); }
    TcpPacket ack() const { return packet(true, client_isn + 1, server_isn + 1, capture::kTcpAck, {}); }
    // Stream bytes from `offset` on (counted from the first data byte).
    TcpPacket server_data(uint32_t offset, Bytes bytes) const {
        // Offset 70 becomes sequence number 500'071. The acknowledgment stays at the client's
        // first data byte, whatever the client has sent by then.
        return packet(false, server_isn + 1 + offset, client_isn + 1, kData, std::move(bytes));
    }
    TcpPacket client_data(uint32_t offset, Bytes bytes) const {
        return packet(true, client_isn + 1 + offset, server_isn + 1, kData, std::move(bytes));
    }
};

// Goes through the parser as a raw IPv4 packet instead of filling in the fields by hand. Empty
// segments are kept because SYN, FIN and RST packets here carry no payload. If parsing fails, the
// test is marked as failed and goes on with an empty segment.
CapturedSegment as_segment(const TcpPacket& packet) {
    auto segment = capture::parse_captured_segment(capture::testing::kPcapLinkRaw, capture::testing::ipv4_tcp(packet),
                                                   1'700'000'000'000, capture::EmptySegments::Keep);
    EXPECT_TRUE(segment.has_value());
    return segment.value_or(CapturedSegment{});
}

// Cuts `stream` at the given offsets.
std::vector<Bytes> pieces(const Bytes& stream, std::vector<size_t> cuts) {
    // The end of the stream serves as the last cut, so n cuts give n + 1 pieces that join back to
    // the whole: {100, 260} gives [0, 100), [100, 260) and [260, end). The cuts must ascend and
    // stay within the stream, or an iterator range would run backwards or past the end.
    cuts.push_back(stream.size());
    std::vector<Bytes> out;
    size_t from = 0;
    for (size_t to : cuts) {
        out.emplace_back(stream.begin() + static_cast<int64_t>(from), stream.begin() + static_cast<int64_t>(to));
        from = to;
    }
    return out;
}

// A guess from the ports alone therefore gets the roles of this connection wrong. Tests that need
// the true roles have to show its SYN or SYN+ACK.
const Connection kGame{{{10, 0, 0, 5}, 50'000}, {{1, 2, 3, 4}, 61'000}};  // the server has the higher port

// One segment is enough to list a connection. Handshake flags come first: a SYN from port 50'000
// to 61'000 makes its sender the client although the other port is higher. Without them the ports
// decide, so of 50'000 and 7'777 the former is the client, whichever end sent the data.
TEST(FileSocketOwnership, LearnsClientAndServerOfEachConnection) {
    const Connection low_server{{{10, 0, 0, 5}, 50'000}, {{1, 2, 3, 4}, 7'777}};
    // With 7'000 at both ends the ports say nothing and the sender of the first segment is taken
    // for the client. The case below lets the server send first, so its expected key has the ends
    // reversed.
    const Connection same_ports{{{10, 0, 0, 5}, 7'000}, {{1, 2, 3, 4}, 7'000}};
    struct Case {
        const char* name;
        TcpPacket first;
        SocketKey expected;
    };
    const Case cases[] = {
        {"SYN: its sender", kGame.syn(), socket_key(kGame.client, kGame.server)},
        {"SYN+ACK: its receiver", kGame.syn_ack(), socket_key(kGame.client, kGame.server)},
        {"mid-stream from the server: the higher port", low_server.server_data(0, {1}),
         socket_key(low_server.client, low_server.server)},
        {"mid-stream from the client: the higher port", low_server.client_data(0, {1}),
         socket_key(low_server.client, low_server.server)},
        {"mid-stream, equal ports: the first sender", same_ports.server_data(0, {1}),
         socket_key(same_ports.server, same_ports.client)},
    };
    // Each case gets its own instance: two of them use the same connection, and in a shared one it
    // would already be listed when the second case ran.
    for (const auto& c : cases) {
        stream::FileSocketOwnership ownership;
        ownership.learn(as_segment(c.first));
        EXPECT_EQ(ownership.sockets(), std::vector<SocketKey>{c.expected}) << c.name;
    }
}

// Both directions of a connection belong to one entry, so five segments of two connections give
// two keys. `other` is seen first and keeps its place while the segments alternate. Its server
// port, 443, is the lower one, so its roles are right without a handshake.
TEST(FileSocketOwnership, ListsConnectionsOnceInFirstSeenOrder) {
    const Connection other{{{10, 0, 0, 5}, 50'001}, {{5, 6, 7, 8}, 443}};
    stream::FileSocketOwnership ownership;
    ownership.learn(as_segment(other.server_data(0, {1})));
    ownership.learn(as_segment(kGame.syn()));
    ownership.learn(as_segment(kGame.syn_ack()));
    ownership.learn(as_segment(other.client_data(0, {2})));
    ownership.learn(as_segment(kGame.server_data(0, {3})));
    EXPECT_EQ(ownership.sockets(),
              (std::vector<SocketKey>{socket_key(other.client, other.server), socket_key(kGame.client, kGame.server)}));
    EXPECT_EQ(ownership.sockets()[0].start, std::nullopt);  // no segment is older than the stand-in process
}

// A segment right after one of the game connection belongs to it only when
// both of its ends are the connection's, whichever way it goes.
TEST(FileSocketOwnership, OnlyBothEndsTieASegmentToTheLastConnection) {
    const Endpoint other_server{{1, 2, 3, 4}, 61'001};
    const Endpoint other_client{{10, 0, 0, 6}, 50'000};
    struct Case {
        const char* name;
        Connection next;
        bool listed;  // a connection of its own
    };
    const Case cases[] = {
        {"the same connection", kGame, false},
        {"the same connection, ends swapped", Connection{kGame.server, kGame.client}, false},
        {"the same client, another server port", Connection{kGame.client, other_server}, true},
        {"another client, the same server", Connection{other_client, kGame.server}, true},
        {"the client's address and the server's port swapped", Connection{{kGame.server.ip, kGame.client.port},
                                                                          {kGame.client.ip, kGame.server.port}},
         true},
    };
    for (const auto& c : cases) {
        for (const bool from_client : {true, false}) {
            // The game connection is both listed and the last one heard when the segment under
            // test arrives.
            stream::FileSocketOwnership ownership;
            ownership.learn(as_segment(kGame.syn()));
            ownership.learn(as_segment(kGame.server_data(0, {1})));
            // A bare ACK carries no SYN that would settle the roles and no FIN or RST that would
            // end the connection, so the outcome rests on the ends alone.
            ownership.learn(as_segment(c.next.packet(from_client, 7, 7, capture::kTcpAck, {})));
            // A size of two means that the segment was taken for a connection of its own. In
            // either case the game's key stays first and keeps its roles, even when the ends come
            // in swapped.
            EXPECT_EQ(ownership.sockets().size(), c.listed ? 2u : 1u) << c.name << " from_client=" << from_client;
            EXPECT_EQ(ownership.sockets()[0], socket_key(kGame.client, kGame.server)) << c.name;
        }
    }
}

// Roles have two sources of unequal weight. A handshake overrides a guess made from the ports,
// while a later handshake does not override an earlier one.
TEST(FileSocketOwnership, AHandshakeCorrectsAGuessButNotAnotherHandshake) {
    const Connection first{{{10, 0, 0, 5}, 40'000}, {{9, 9, 9, 9}, 80}};
    stream::FileSocketOwnership ownership;
    ownership.learn(as_segment(first.syn()));
    // Seen mid-stream first: the higher port, the server's, is taken for the client.
    ownership.learn(as_segment(kGame.server_data(0, {1})));
    ASSERT_EQ(ownership.sockets()[1], socket_key(kGame.server, kGame.client));

    // The connection starts over: its handshake shows the true roles, in place.
    ownership.learn(as_segment(kGame.syn()));
    const std::vector<SocketKey> corrected{socket_key(first.client, first.server),
                                           socket_key(kGame.client, kGame.server)};
    EXPECT_EQ(ownership.sockets(), corrected);

    // Roles read from a handshake stay.
    Connection reversed{kGame.server, kGame.client};
    // Both connections now get a SYN from their server's end. The roles of `first` came from its
    // opening SYN, those of the game from the SYN that corrected a guess, and neither pair turns
    // round.
    ownership.learn(as_segment(reversed.syn()));
    ownership.learn(as_segment(Connection{first.server, first.client}.syn()));
    EXPECT_EQ(ownership.sockets(), corrected);
}

// A connection leaves the listing once both ends have sent a FIN, or with a single RST.
TEST(FileSocketOwnership, ClosedConnectionsLeaveTheListingAsInTheTcpTable) {
    const Connection other{{{10, 0, 0, 5}, 40'000}, {{9, 9, 9, 9}, 8'080}};
    // The sequence number is 1 whatever the initial numbers are: closing goes by the flag and the
    // direction, not by where the FIN lies in the stream.
    const auto fin = [](const Connection& c, bool from_client) {
        return c.packet(from_client, 1, 1, capture::kTcpFin | capture::kTcpAck, {});
    };
    stream::FileSocketOwnership ownership;
    ownership.learn(as_segment(kGame.syn()));
    ownership.learn(as_segment(other.syn()));
    ownership.learn(as_segment(fin(kGame, false)));
    EXPECT_EQ(ownership.sockets().size(), 2u);  // half closed: still listed
    ownership.learn(as_segment(fin(kGame, true)));
    EXPECT_EQ(ownership.sockets(), std::vector<SocketKey>{socket_key(other.client, other.server)});
    // A late FIN lists nothing; a reset closes at once; a new SYN lists again.
    ownership.learn(as_segment(fin(kGame, true)));
    ownership.learn(as_segment(other.packet(false, 1, 1, capture::kTcpRst, {})));
    EXPECT_TRUE(ownership.sockets().empty());
    // The same pair of ends is listed afresh, so a closed connection does not stand in the way of
    // a later one on the same ports.
    ownership.learn(as_segment(kGame.syn()));
    EXPECT_EQ(ownership.sockets(), std::vector<SocketKey>{socket_key(kGame.client, kGame.server)});
}

// Replaces the fixed time that as_segment gives each segment, so that a test can set segments
// apart by exact amounts.
CapturedSegment at_ms(const TcpPacket& packet, int64_t ms) {
    CapturedSegment segment = as_segment(packet);
    segment.captured_at_ms = ms;
    return segment;
}

// Idleness is measured in the time of the capture, not of the machine that runs the test, so a
// limit of any length can be reached by choosing captured_at_ms.
TEST(FileSocketOwnership, QuietConnectionsLeaveTheListingAndEveryChangeIsReported) {
    const Connection other{{{10, 0, 0, 5}, 40'000}, {{9, 9, 9, 9}, 8'080}};
    const SocketKey game = socket_key(kGame.client, kGame.server);
    const SocketKey web = socket_key(other.client, other.server);
    const int64_t t0 = 1'700'000'000'000;
    FileSocketOwnership ownership;
    ownership.learn(at_ms(kGame.syn(), t0));
    ownership.learn(at_ms(other.server_data(0, {1}), t0));
    // `web` was last heard at t0 and is still listed one millisecond before the limit. The next
    // segment, at exactly t0 + kCaptureFileIdleMs, removes it, so the limit itself already counts
    // as quiet.
    ownership.learn(at_ms(kGame.server_data(0, {2}), t0 + kCaptureFileIdleMs - 1));
    EXPECT_EQ(ownership.sockets(), (std::vector<SocketKey>{game, web}));
    // Quiet for the whole limit, by the latest time seen on any connection.
    ownership.learn(at_ms(kGame.server_data(1, {3}), t0 + kCaptureFileIdleMs));
    EXPECT_EQ(ownership.sockets(), std::vector<SocketKey>{game});
    // Heard again: listed again, last.
    ownership.learn(at_ms(other.client_data(0, {4}), t0 + kCaptureFileIdleMs + 1));
    EXPECT_EQ(ownership.sockets(), (std::vector<SocketKey>{game, web}));

    using Change = OwnedSocketChange;
    // The listing shows only where things stand, while this log keeps each step as a pair of
    // before and after. An empty before is an arrival and an empty after a departure; `web` came,
    // went and came back, hence its three entries.
    EXPECT_EQ(ownership.take_changes(),
              (std::vector<Change>{{std::nullopt, game}, {std::nullopt, web}, {web, std::nullopt}, {std::nullopt, web}}));
    // Taking the changes empties the log, so each change is handed out once.
    EXPECT_TRUE(ownership.take_changes().empty());

    // A corrected guess changes the key in place; a close removes it.
    FileSocketOwnership corrected;
    corrected.learn(as_segment(kGame.server_data(0, {1})));  // the server's higher port is taken for the client
    corrected.learn(as_segment(kGame.syn()));
    corrected.learn(as_segment(kGame.packet(true, 1, 1, capture::kTcpRst, {})));
    const SocketKey guessed = socket_key(kGame.server, kGame.client);
    // The correction is one change with both sides filled, not a departure followed by an arrival.
    // The connection stays listed throughout and only its key is different.
    EXPECT_EQ(corrected.take_changes(),
              (std::vector<Change>{{std::nullopt, guessed}, {guessed, game}, {game, std::nullopt}}));
}

// Runs the feed on a fresh store, with a scripted splitter that records the
// bytes each decoding context on the main store consumed (probes decode on
// private stores and are left out).
struct FeedFixture : ::testing::Test {
    fs::path folder;
    DispatcherInputs inputs;
    stream::testing::ScriptedSplitter script;
    // The pointers serve only to tell contexts apart. They are not followed after the feed, when
    // the contexts may be gone.
    std::map<const protocol::StreamProcessor*, Bytes> decoded;  // per main-store context

    FeedFixture() {
        // mkdtemp writes the unique name over the X's, so it needs a writable string. A folder for
        // each fixture keeps the files of tests that run side by side apart.
        std::string pattern = (fs::temp_directory_path() / "capture_file_feed_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
        inputs.store = store::new_data_storage();
        inputs.language_tables = std::make_shared<i18n::NameTables>();
        inputs.npc_names = std::make_shared<store::NpcNameTable>();
        inputs.port_detector = std::make_shared<capture::CombatPortDetector>();
        inputs.ping = std::make_shared<capture::PingTracker>();
    }
    ~FeedFixture() override {
        // With an error code, a failed removal is ignored; an exception leaving the destructor
        // would end the whole test program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Wraps the scripted splitter and passes its result on unchanged. Only the consumed front part
    // of `bytes` is recorded, so what the splitter leaves over counts when a later call consumes
    // it, and not twice. The returned function holds `this` and must not outlive the fixture.
    stream::FrameSplitter splitter() {
        return [this, inner = script.function()](stream::DecodeState& state, common::ByteView bytes) {
        // The cast is unchecked, so this splitter may only be given states that are
        // StreamProcessor objects.
        auto& ctx = static_cast<protocol::StreamProcessor&>(state);
            const uint64_t consumed = inner(ctx, bytes);
            if (ctx.store == inputs.store) {
                Bytes& out = decoded[&ctx];
                out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<int64_t>(consumed));
            }
            return consumed;
        };
    }

    // Records `ms_step` apart from `start_ms` (ms since 1970).
    fs::path write(const std::string& name, int32_t link_type, const std::vector<TcpPacket>& packets,
                   int64_t start_ms = 1'700'000'000'000, int64_t ms_step = 10) {
        std::vector<PcapRecord> records;
        int64_t ms = start_ms;
        for (const auto& p : packets) {
            // The time is split into seconds and microseconds: 1'700'000'000'010 ms becomes
            // 1'700'000'000 and 10'000.
            records.push_back({ms / 1000, (ms % 1000) * 1000, capture::testing::link_frame(link_type, p), {}});
            ms += ms_step;
        }
        const fs::path path = folder / name;
        capture::testing::write_pcap_file(path, link_type, records);
        return path;
    }

    // Each call makes a new flow table over the same store. `decoded` keeps growing from one feed
    // to the next unless the test clears it.
    Result<stream::CaptureFileSummary> feed(const std::vector<fs::path>& files) {
        return stream::feed_capture_files(files, new_flow_table(inputs, splitter()));
    }

    // Sorted by content because the map is ordered by addresses, which can differ from run to run.
    // There is one entry for each context, so a stream split over two contexts, or a client stream
    // decoded as well, fails the comparison.
    std::vector<Bytes> streams() const {
        std::vector<Bytes> out;
        for (const auto& [context, bytes] : decoded) out.push_back(bytes);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Each record of a file counts either as a segment or as skipped, so in each call the last two
// numbers add up to `packets`, as in 11 = 10 + 1.
void expect_counts(const CaptureFileCounts& counts, const fs::path& file, uint64_t packets, uint64_t segments,
                   uint64_t skipped) {
    EXPECT_EQ(counts.file, file);
    EXPECT_EQ(counts.packets, packets) << file;
    EXPECT_EQ(counts.segments, segments) << file;
    EXPECT_EQ(counts.skipped, skipped) << file;
}

// Frames of a server stream; the bundles let the trial decoder confirm it.
const Bytes kServerStream = join({stream::testing::bundle_frame(40), stream::testing::frame(30, 0x21), stream::testing::frame(50, 0x22), stream::testing::bundle_frame(200), stream::testing::frame(25, 0x23)});

// The third piece arrives before the second, the second arrives twice, and client data lies in
// between. What was consumed must still be the server's bytes, in order and once, with nothing
// from the client.
TEST_F(FeedFixture, DecodesExactlyTheServersStreamOfAHandshakedConnection) {
    const std::vector<Bytes> s = pieces(kServerStream, {17, 70, 150, 260});
    // Where each piece starts: 0 followed by the cuts above. The two lists must change together,
    // or the sequence numbers would leave gaps or overlaps.
    const std::vector<uint32_t> at = {0, 17, 70, 150, 260};
    const std::vector<TcpPacket> packets = {
        kGame.syn(),
        kGame.syn_ack(),
        kGame.ack(),  // no payload: not used
        kGame.server_data(at[0], s[0]),
        kGame.client_data(0, stream::testing::frame(20, 0x07)),
        kGame.server_data(at[2], s[2]),  // ahead of its predecessor
        kGame.server_data(at[1], s[1]),
        kGame.server_data(at[1], s[1]),  // retransmitted
        kGame.server_data(at[3], s[3]),
        kGame.client_data(20, stream::testing::frame(22, 0x08)),
        kGame.server_data(at[4], s[4]),
    };
    for (int32_t link : {capture::testing::kPcapLinkEthernet, capture::testing::kPcapLinkRaw,
                         capture::testing::kPcapLinkIpv4}) {
        // Without this the streams of the previous link type would be counted again, and a new
        // context that happened to get an old address would add its bytes to them.
        decoded.clear();
        const fs::path file = write("game_" + std::to_string(link) + ".pcap", link, packets);
        auto summary = feed({file});
        ASSERT_TRUE(summary) << summary.error();
        ASSERT_EQ(summary->files.size(), 1u);
        // Only the bare ACK is skipped. SYN and SYN+ACK count as segments though they are empty,
        // and so do the client's data and the repeated piece.
        expect_counts(summary->files[0], file, 11, 10, 1);
        EXPECT_EQ(streams(), std::vector<Bytes>{kServerStream}) << "link type " << link;
    }
}

TEST_F(FeedFixture, ClosedConnectionsMakeRoomForTheGameConnection) {
    // Forty short connections, each closed, then the game's: with every one
    // of them still listed the flow table would be full.
    std::vector<TcpPacket> packets;
    // None of these connections carries data, so they take up room in the listing without adding a
    // stream to the result.
    for (uint16_t i = 0; i < 40; ++i) {
        const Connection web{{{10, 0, 0, 5}, static_cast<uint16_t>(40'000 + i)}, {{9, 9, 9, 9}, 8'080}};
        packets.push_back(web.syn());
        packets.push_back(web.syn_ack());
        packets.push_back(web.packet(false, web.server_isn + 1, web.client_isn + 1, capture::kTcpRst, {}));
    }
    packets.push_back(kGame.syn());
    packets.push_back(kGame.syn_ack());
    packets.push_back(kGame.server_data(0, kServerStream));
    // At 100 ms a packet the 120 web packets take 12 seconds of capture time. The listing is
    // refreshed by a period, not at each packet, so closes crowded together could still be pending
    // when the game connection starts.
    const fs::path file = write("busy.pcap", capture::testing::kPcapLinkRaw, packets, 1'700'000'000'000, 100);
    auto summary = feed({file});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(streams(), std::vector<Bytes>{kServerStream});
}

TEST_F(FeedFixture, ConnectionsThatNeverCloseLeaveRoomOnceQuiet) {
    // Forty handshakes that are never answered nor closed fill the flow
    // table; the game connection comes after they have been quiet for the
    // idle limit.
    std::vector<PcapRecord> records;
    int64_t ms = 1'700'000'000'000;
    // The records are built here because write() spaces its packets evenly, while this test needs
    // one long gap. After each call `ms` is the time of the next record, so raising it between two
    // calls makes the gap.
    const auto add = [&](const TcpPacket& p) {
        records.push_back({ms / 1000, (ms % 1000) * 1000, capture::testing::ipv4_tcp(p), {}});
        ms += 10;
    };
    for (uint16_t i = 0; i < 40; ++i) add(Connection{{{10, 0, 0, 5}, static_cast<uint16_t>(40'000 + i)}, {{9, 9, 9, 9}, 443}}.syn());
    // Counted from 10 ms after the last of the forty SYNs, so even the youngest connection is past
    // the idle limit, with a full refresh period to spare, when the game's SYN arrives.
    ms += kCaptureFileIdleMs + kOwnershipRefreshPeriod.count();
    add(kGame.syn());
    add(kGame.syn_ack());
    add(kGame.server_data(0, kServerStream));
    const fs::path file = folder / "unanswered.pcap";
    capture::testing::write_pcap_file(file, capture::testing::kPcapLinkRaw, records);
    auto summary = feed({file});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(streams(), std::vector<Bytes>{kServerStream});
}

TEST_F(FeedFixture, DataThatClosesTheConnectionIsStillDecoded) {
    // The client closes first; the server's last data carries its FIN. With
    // packets 600 ms apart every wake-up refreshes the ownership first.
    const std::vector<Bytes> s = pieces(kServerStream, {100});
    // The first 100 bytes end at server_isn + 100, so both the client's acknowledgment and the
    // server's last segment use server_isn + 101. The client's FIN takes up one number as well,
    // hence client_isn + 2. That last segment completes the close and carries data, so dropping
    // the connection before decoding would lose s[1].
    const fs::path file =
        write("closing.pcap", capture::testing::kPcapLinkRaw,
              {kGame.syn(), kGame.syn_ack(), kGame.server_data(0, s[0]),
               kGame.packet(true, kGame.client_isn + 1, kGame.server_isn + 101, capture::kTcpFin | capture::kTcpAck, {}),
               kGame.packet(false, kGame.server_isn + 101, kGame.client_isn + 2,
                            capture::kTcpFin | capture::kTcpAck | capture::kTcpPsh, s[1])},
              1'700'000'000'000, 600);
    auto summary = feed({file});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(streams(), std::vector<Bytes>{kServerStream});
}

TEST_F(FeedFixture, AConnectionSeenMidStreamTakesTheHigherPortForTheClient) {
    // Unlike kGame this server has the lower port, so the guess from the ports is right. There is
    // no handshake in the file to correct a wrong one.
    const Connection game{{{10, 0, 0, 5}, 50'000}, {{1, 2, 3, 4}, 7'777}};
    const std::vector<Bytes> s = pieces(kServerStream, {100, 260});
    const fs::path file = write("mid.pcap", capture::testing::kPcapLinkRaw,
                                {game.client_data(0, stream::testing::frame(20, 0x07)), game.server_data(0, s[0]),
                                 game.server_data(100, s[1]), game.server_data(260, s[2])});
    auto summary = feed({file});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(streams(), std::vector<Bytes>{kServerStream});
}

// The state of a connection has to survive the change of file: s[0] is in the first file and the
// rest in the second, and both must reach the same decoding context, or streams() would list the
// parts separately. The two connections share the server's address and port and differ only in the
// client's port.
TEST_F(FeedFixture, FilesFollowEachOtherAndLateSocketsAreReplayedAtTheEnd) {
    // One connection spread over two files; a second one starts in the
    // second file too soon before its end for a regular ownership refresh.
    const Connection second{{{10, 0, 0, 5}, 50'002}, {{1, 2, 3, 4}, 61'000}};
    const Bytes second_stream = join({stream::testing::bundle_frame(60), stream::testing::frame(33, 0x31)});
    const std::vector<Bytes> s = pieces(kServerStream, {70, 150});
    const int64_t t0 = 1'700'000'000'000;
    const fs::path a = write("a.pcap", capture::testing::kPcapLinkEthernet,
                             {kGame.syn(), kGame.syn_ack(), kGame.ack(), kGame.server_data(0, s[0])}, t0);
    // The second connection starts at t0 + 110 and its data comes at t0 + 140, the last packet of
    // all. The two files also have different link types, so each has to be read by its own header.
    const fs::path b = write("b.pcap", capture::testing::kPcapLinkIpv4,
                             {kGame.server_data(70, s[1]), second.syn(), second.syn_ack(), kGame.server_data(150, s[2]),
                              second.server_data(0, second_stream)},
                             t0 + 100);
    auto summary = feed({a, b});
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->files.size(), 2u);
    // The skipped packet is the bare ACK.
    expect_counts(summary->files[0], a, 4, 3, 1);
    expect_counts(summary->files[1], b, 5, 5, 0);
    std::vector<Bytes> expected{kServerStream, second_stream};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(streams(), expected);
}

TEST_F(FeedFixture, PacketsWithoutAUsableTcpSegmentAreCountedAsSkipped) {
    const Connection game{{{10, 0, 0, 5}, 50'000}, {{1, 2, 3, 4}, 7'777}};
    TcpPacket udp = game.server_data(0, {1, 2, 3});
    // Protocol 17 is UDP, so the bytes behind the IP header must not be read as a TCP header
    // although they look like one.
    udp.protocol = 17;
    TcpPacket fragment = game.server_data(0, {1, 2, 3});
    fragment.fragment_hi = 0x20;  // more fragments follow
    Bytes cut = capture::testing::link_frame(capture::testing::kPcapLinkRaw, game.server_data(0, {1, 2, 3, 4}));
    // The packet is now two bytes shorter than its IP header says. Its record below is well formed
    // and states the full length, so the packet is skipped and the file is read on.
    cut.resize(cut.size() - 2);
    // The one usable packet has the same sequence number as the unusable ones. Had one of those
    // been taken, its bytes would stand where this frame begins.
    const TcpPacket kept = game.server_data(0, stream::testing::bundle_frame(40));

    const fs::path file = folder / "mixed.pcap";
    const int64_t s = 1'700'000'000;
    // The fourth record holds only the first two bytes of an IPv4 header, so it ends before any
    // address or port.
    capture::testing::write_pcap_file(
        file, capture::testing::kPcapLinkRaw,
        {{s, 0, capture::testing::ipv4_tcp(udp), {}},
         {s, 1'000, capture::testing::ipv4_tcp(fragment), {}},
         {s, 2'000, cut, static_cast<uint32_t>(cut.size() + 2)},
         {s, 3'000, Bytes{0x45, 0x00}, {}},
         {s, 4'000, capture::testing::ipv4_tcp(kept), {}}});
    auto summary = feed({file});
    ASSERT_TRUE(summary) << summary.error();
    expect_counts(summary->files[0], file, 5, 1, 4);
    EXPECT_EQ(streams(), std::vector<Bytes>{stream::testing::bundle_frame(40)});
}

TEST_F(FeedFixture, AFileThatCannotBeReadStopsTheFeedAndIsNamed) {
    const fs::path good = write("good.pcap", capture::testing::kPcapLinkRaw, {kGame.syn()});
    const fs::path missing = folder / "missing.pcap";
    const fs::path not_a_capture = folder / "notes.txt";
    // Forty bytes are more than the 24 of a pcap file header, so the content is what gives this
    // file away, not its length.
    capture::testing::write_file_bytes(not_a_capture, Bytes(40, 'x'));
    Bytes cut_record = capture::testing::pcap_file_bytes(
        capture::testing::kPcapLinkRaw, {{1'700'000'000, 0, capture::testing::ipv4_tcp(kGame.syn()), {}}});
    // The file header and the record header stay whole, but the record announces five bytes more
    // than the file holds. This is an error of the file, unlike a packet that was cut short when
    // it was recorded.
    cut_record.resize(cut_record.size() - 5);
    const fs::path cut = folder / "cut.pcap";
    capture::testing::write_file_bytes(cut, cut_record);

    // The readable file in front must not turn the failure into a partial success, and the message
    // has to hold the full path, since several files are given at once.
    for (const fs::path& bad : {missing, not_a_capture, cut}) {
        auto summary = feed({good, bad, good});
        ASSERT_FALSE(summary) << bad;
        EXPECT_NE(summary.error().find(bad.string()), std::string::npos) << summary.error();
    }
}

// Only the last part of the path is kept, so files of the same name in different folders get the
// same device name.
TEST(CaptureFileDevice, NamesTheFileWithoutItsFolder) {
    EXPECT_EQ(stream::capture_file_device("/tmp/some folder/game.pcapng"), "file:game.pcapng");
}

}  // namespace
}  // namespace app
