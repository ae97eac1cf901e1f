/*
 * Tests both directions of the helper protocol: JSON command lines that go through OutgoingQueue
 * to a writer thread, and length-prefixed bodies that a reader thread puts into IncomingQueue.
 * Socket pairs take the place of the helper, so blocking, queue limits and closed peers are
 * covered along with the bytes. The later tests need no threads: they pass tables of accepted and
 * refused input straight to the functions that build commands, check bodies, parse begin and
 * status records, and recognise a game frame.
 */
#include "merchant/helper_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace merchant {
namespace {

// Takes ints so that the tables need no casts; each value is cut to its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Writes the length as four bytes, lowest first, so 3 becomes 3, 0, 0, 0. It is passed apart from
// the body so that a test can announce a length the body does not have.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body, uint32_t length) {
    std::vector<uint8_t> out{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Feeds `wire` into a reader thread and collects what it queues.
std::vector<std::vector<uint8_t>> read_all(const std::vector<uint8_t>& wire, bool close_after = true) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HelperStream stream(pair[0]);
    IncomingQueue queue;
    std::thread reader([&] { read_helper_messages(stream, queue); });
    // Writing needs its own thread: once the queue and the socket buffer are full, a send blocks
    // until the loop below has taken messages out.
    std::thread writer([&] {
        size_t at = 0;
        while (at < wire.size()) {
            // One send may take only part of the data, hence the running offset. MSG_NOSIGNAL
            // turns a write to a closed peer into an error instead of a signal that would end the
            // test program.
            const ssize_t n = ::send(pair[1], wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        if (close_after) ::close(pair[1]);
    });
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> body;
    // The 10 seconds apply to each message afresh. Any outcome but a value ends the loop, so a
    // timeout looks the same to the caller as a closed queue.
    while (queue.receive(body, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ==
           IncomingQueue::Outcome::Value) {
        got.push_back(body);
    }
    // The order matters: the writer must be finished with pair[1] before it is closed, and the
    // close must come before the reader is joined, so that a reader still waiting for bytes sees
    // the end of the stream and returns.
    writer.join();
    if (!close_after) ::close(pair[1]);
    reader.join();
    return got;
}

TEST(HelperProtocol, ReaderLengthBoundsAndEndOfStream) {
    // Three messages, then the helper closes: all three arrive, then the end.
    std::vector<uint8_t> wire;
    for (int kind : {5, 6, 4}) {
        const auto one = framed({static_cast<uint8_t>(kind)}, 1);
        wire.insert(wire.end(), one.begin(), one.end());
    }
    EXPECT_EQ(read_all(wire).size(), 3u);

    // A body of exactly the limit is queued; the frame after it announces one byte more and is
    // not. Passing false keeps the socket open while bodies are collected, so a closed peer cannot
    // be what stops the reading.
    std::vector<uint8_t> largest(kMaxRelayMessageBytes, 0);
    largest[0] = 5;
    auto ok = framed(largest, kMaxRelayMessageBytes);
    const auto too_big = framed({5}, kMaxRelayMessageBytes + 1);
    ok.insert(ok.end(), too_big.begin(), too_big.end());
    const auto got = read_all(ok, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), kMaxRelayMessageBytes);

    // A good message followed by a frame of length 0: only the first is queued.
    auto zero = framed({5}, 1);
    const auto empty = framed({}, 0);
    zero.insert(zero.end(), empty.begin(), empty.end());
    EXPECT_EQ(read_all(zero, false).size(), 1u);

    // A body cut short by the end of the stream is not queued.
    EXPECT_EQ(read_all(framed({5, 1}, 3)).size(), 0u);
}

TEST(HelperProtocol, QueueBlocksAtSixteenAndReportsEnds) {
    OutgoingQueue queue;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue.send(std::to_string(i)));
    std::atomic<bool> sent{false};
    std::thread late([&] { sent = queue.send("16"); });
    // Time for the 17th send to reach the full queue and block; a shorter pause could let the
    // check below pass before the thread has even tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    std::string line;
    ASSERT_EQ(queue.receive(line), OutgoingQueue::Outcome::Value);
    EXPECT_EQ(line, "0");
    // Taking "0" freed one place, which lets the blocked send finish; without that receive this
    // join would hang.
    late.join();
    EXPECT_TRUE(sent.load());
    queue.close_sending();
    int left = 0;
    while (queue.receive(line) == OutgoingQueue::Outcome::Value) ++left;
    // Closing the sending side does not drop what is queued: "1" to "16" can still be received.
    EXPECT_EQ(left, 16);
    // The deadline has already come, yet the outcome is Closed and not TimedOut: an emptied,
    // closed queue is reported as such first.
    EXPECT_EQ(queue.receive(line, std::chrono::steady_clock::now()), OutgoingQueue::Outcome::Closed);

    IncomingQueue incoming;
    std::vector<uint8_t> body;
    EXPECT_EQ(incoming.receive(body, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
              IncomingQueue::Outcome::TimedOut);
    incoming.close_receiving();
    // Once the receiver has closed, a send reports failure instead of queueing a message that
    // nobody will take.
    EXPECT_FALSE(incoming.send({1}));
}

TEST(HelperProtocol, WriterSendsWholeLinesAndRefusesAfterAWriteError) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HelperStream stream(pair[0]);
    OutgoingQueue queue;
    std::thread writer([&] { write_helper_commands(stream, queue); });
    ASSERT_TRUE(send_helper_command(queue, arm_command()));
    ASSERT_TRUE(send_helper_command(queue, stop_command()));
    // Tells the writer that no more will come: it writes the two queued lines and returns, so the
    // join can finish.
    queue.close_sending();
    writer.join();
    char buffer[64] = {};
    // The writer has ended, so both lines already lie in the socket buffer; together they are 29
    // bytes, well within the 64.
    const ssize_t n = ::read(pair[1], buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "{\"cmd\":\"arm\"}\n{\"cmd\":\"stop\"}\n");

    // The helper is gone: the write fails, the thread ends, sends fail.
    ::close(pair[1]);
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    ::close(again[1]);
    HelperStream dead(again[0]);
    OutgoingQueue second;
    std::thread failing([&] { write_helper_commands(dead, second); });
    // Succeeds because sending only queues the line. The closed peer shows up when the thread
    // writes it, and after the join the queue refuses further sends.
    EXPECT_TRUE(send_helper_command(second, arm_command()));
    failing.join();
    EXPECT_FALSE(send_helper_command(second, arm_command()));
}

TEST(HelperProtocol, CommandLines) {
    // The json type keeps object keys sorted, so lines come out in alphabetical order whatever
    // order a command was filled in. Absent values are written as null, not left out. The address
    // 0x0A000105 is printed highest byte first as 10.0.1.5. A line break inside a scope is
    // escaped, so the only raw one is the end of the line.
    const struct {
        nlohmann::json command;
        std::string line;
    } cases[] = {
        {stop_command(), R"({"cmd":"stop"})"},
        {arm_command(), R"({"cmd":"arm"})"},
        {scope_command(7, std::string("1101:Näme:12"), std::array<uint32_t, 3>{101, 104, 103}, 1700000000123),
         R"({"categories":[101,104,103],"cmd":"scope","now":1700000000123,"scope":"1101:Näme:12","session":7})"},
        {scope_command(18446744073709551615ull, std::nullopt, std::nullopt, -5),
         R"({"categories":null,"cmd":"scope","now":-5,"scope":null,"session":18446744073709551615})"},
        {accept_command(3, false), R"({"accepted":false,"cmd":"accept","session":3})"},
        {endpoint_command(4242, 133000000000000000ull, 0x0A000105, 13329),
         R"({"cmd":"endpoint","gamePid":4242,"processStarted":133000000000000000,"remoteIp":"10.0.1.5","remotePort":13329})"},
        {scope_command(1, std::string("a\"b\n"), std::nullopt, 0),
         R"({"categories":null,"cmd":"scope","now":0,"scope":"a\"b\n","session":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_command_line(c.command), c.line + "\n");
    // The byte 0xFF can never occur in valid UTF-8, so this text cannot be written as JSON and no
    // line is returned.
    EXPECT_FALSE(helper_command_line(scope_command(1, std::string("\xff"), std::nullopt, 0)));
}

TEST(HelperProtocol, BodyChecks) {
    // The first byte is the message's kind. std::vector<uint8_t>(19, 2) is 19 bytes of value 2, so
    // its kind is 2 as well. The sizes come in pairs on either side of a limit: kind 3 is handled
    // at 17 bytes and ends the session at 18. A kind 4 body of 10 bytes is merely ignored.
    const struct {
        std::vector<uint8_t> body;
        BodyVerdict verdict;
    } cases[] = {
        {std::vector<uint8_t>(19, 2), BodyVerdict::Handle},
        {std::vector<uint8_t>(18, 2), BodyVerdict::EndSession},
        {bytes({0}), BodyVerdict::EndSession},
        {bytes({8}), BodyVerdict::EndSession},
        {bytes({255, 1}), BodyVerdict::EndSession},
        {std::vector<uint8_t>(17, 3), BodyVerdict::Handle},
        {std::vector<uint8_t>(18, 3), BodyVerdict::EndSession},
        {std::vector<uint8_t>(9, 4), BodyVerdict::Handle},
        {std::vector<uint8_t>(10, 4), BodyVerdict::Ignore},
        {std::vector<uint8_t>(18, 7), BodyVerdict::Handle},
        {std::vector<uint8_t>(17, 7), BodyVerdict::EndSession},
        {bytes({1}), BodyVerdict::Handle},
        {bytes({6, 1, 2}), BodyVerdict::Handle},
        {bytes({5}), BodyVerdict::Handle},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_body(c.body), c.verdict) << int(c.body[0]) << " size " << c.body.size();
    }
}

TEST(HelperProtocol, BeginRecords) {
    // Uses the largest session and process id that fit. The unknown key "extra" appears twice and
    // is accepted, whereas a repeated "crypto" is refused below.
    const std::string good =
        R"({"session":18446744073709551615,"gamePid":4294967295,"processStarted":5,"localIp":"127.0.0.1",)"
        R"("localPort":50000,"remoteIp":"10.0.0.2","remotePort":13328,"crypto":true,"extra":[1],"extra":{}})";
    const auto record = parse_begin(" \n" + good + "\r\n\t");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session, 18446744073709551615ull);
    EXPECT_EQ(record->game_pid, 4294967295u);
    EXPECT_EQ(record->local_ip, 0x7F000001u);
    EXPECT_EQ(record->remote_ip, 0x0A000002u);
    EXPECT_EQ(record->remote_port, 13328);
    EXPECT_TRUE(record->crypto);

    // Changes the first match in a copy of the good record. If `from` is not there, replace
    // throws, so a mistyped row fails instead of quietly testing the unchanged text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string bad[] = {
        good + "x",
        good + "{}",
        replaced(R"("crypto":true)", R"("crypto":1)"),
        replaced(R"("gamePid":4294967295)", R"("gamePid":4294967296)"),
        replaced(R"("localPort":50000)", R"("localPort":65536)"),
        replaced(R"("localPort":50000)", R"("localPort":-1)"),
        replaced(R"("localPort":50000)", R"("localPort":5.0)"),
        replaced(R"("session":18446744073709551615)", R"("session":18446744073709551616)"),
        replaced(R"("localIp":"127.0.0.1")", R"("localIp":"127.0.0")"),
        replaced(R"("remoteIp":"10.0.0.2")", R"("remoteIp":"10.0.0.256")"),
        replaced(R"("remoteIp":"10.0.0.2")", R"("remoteIp":167772162)"),
        replaced(R"("crypto":true,)", ""),
        replaced(R"("crypto":true)", R"("crypto":true,"crypto":false)"),
        "[]",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_begin(text)) << text;
}

TEST(HelperProtocol, StatusObjects) {
    EXPECT_FALSE(parse_status("{"));
    EXPECT_FALSE(parse_status("[\"state\"]"));
    EXPECT_FALSE(parse_status(R"({"state":1})"));
    EXPECT_FALSE(parse_status(R"({"phase":"stream"})"));
    const auto ready = parse_status(R"({"state":"endpoint-ready","remotePort":13329,"loopback":true,"session":4})");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->remote_port, 13329u);
    EXPECT_TRUE(ready->loopback);
    EXPECT_EQ(ready->session, 0u);  // read only for "candidate-failed"
    // Only "state" has to be right. Other fields of the wrong type are replaced, not refused:
    // phase 7 becomes "other", -1 bytes become 0, and the absent opcode becomes "none".
    const auto failed =
        parse_status(R"({"state":"candidate-failed","session":4,"phase":7,"error":"OSError","helloBytes":-1})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->session, 4u);
    EXPECT_EQ(failed->phase, "other");
    EXPECT_EQ(failed->error, "OSError");
    EXPECT_EQ(failed->hello_bytes, 0u);
    EXPECT_EQ(failed->hello_opcode, "none");

    EXPECT_EQ(narrowed_phase("native-accept"), "native-accept");
    // Names must match exactly, so the capital letter is enough to make it "other".
    EXPECT_EQ(narrowed_phase("Stream"), "other");
    EXPECT_EQ(narrowed_error("RuntimeError"), "RuntimeError");
    EXPECT_EQ(narrowed_error("KeyError"), "other");
    EXPECT_EQ(narrowed_hello_opcode("A9fF"), "A9fF");
    // An opcode needs four hex digits of either case: this one has three, and the next has a "G".
    EXPECT_EQ(narrowed_hello_opcode("A9F"), "none");
    EXPECT_EQ(narrowed_hello_opcode("A9FG"), "none");
}

TEST(HelperProtocol, SingleGameFrame) {
    std::vector<uint8_t> twenty(20, 0x11);
    // The frame starts with V in 7-bit groups, lowest first, where a set top bit means another
    // byte follows. With d prefix bytes the whole frame is V - 4 + d bytes long: V = 6 with d = 1
    // gives 3, and V = 128 with d = 2 gives 126.
    const struct {
        std::vector<uint8_t> frame;
        bool single;
    } cases[] = {
        {bytes({6, 0, 0}), true},                        // V = 6, d = 1: 3 bytes
        {bytes({5, 0}), false},                          // V below 6
        {bytes({7, 0, 0}), false},                       // says 4 bytes
        {bytes({0x86, 0x00, 0, 0}), false},              // 2-byte prefix ending in 0
        {bytes({0x80, 0x01, 0}), false},                 // V = 128 wants 126 bytes
        {bytes({0x80}), false},                          // continuation past the end
        {bytes({0x80, 0x80, 0x80, 0x80, 0x01}), false},  // past the 4th byte
        {twenty, false},                                 // prefix 0x11 = 17 says 14 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_single_game_frame(c.frame), c.single);
    std::vector<uint8_t> long_frame(130, 0);
    // 0x84 gives 4 and a continuation, and 0x01 adds 128, so V = 132 and the length is 132 - 4 + 2
    // = 130.
    long_frame[0] = 0x84;  // V = 132, d = 2: 130 bytes
    long_frame[1] = 0x01;
    EXPECT_TRUE(is_single_game_frame(long_frame));
    // Two frames in one message.
    std::vector<uint8_t> two = bytes({6, 1, 2, 6, 1, 2});
    // The first frame accounts for 3 of the 6 bytes, and anything left over makes the answer
    // false.
    EXPECT_FALSE(is_single_game_frame(two));
}

}  // namespace
}  // namespace merchant
