/*
 * Runs the session simulator over real loopback sockets and checks what reaches the other end.
 * serve() opens a listener, lets a client thread connect and drain the stream, and has play()
 * write the chunks to the accepted socket. The tests then hold the received bytes against the
 * encoder's own stream and check the pacing, the stop flag, a refused speed and a failed connect.
 * The last test needs no socket and pins the JSON text of the damage sums.
 */
#include "session_simulator.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace session_simulator {
namespace {

namespace se = session_encoder;

se::Session short_fight() {
    se::PartyFightOptions options;
    options.duration_ms = 6'000;
    return se::party_fight(options);
}

// The client thread fills `received` and `read`, the calling thread the other two, so the whole is
// complete only after the join.
struct Served {
    PlayResult play;
    std::vector<uint8_t> received;
    int64_t read = 0;
    std::chrono::milliseconds took{};
};

// Plays `chunks` to a client thread over loopback.
Served serve(const std::vector<se::TimedFrame>& chunks, double speed, const std::atomic<bool>* stop) {
    std::string error;
    const int listener = listen_loopback(0, error);
    EXPECT_GE(listener, 0) << error;
    const uint16_t port = bound_port(listener);
    EXPECT_NE(port, 0);
    Served served;
    // The client reads while play() writes; without a reader a long stream could fill the socket
    // buffers and block the writer.
    std::thread client([&] {
        std::string client_error;
        const int fd = connect_loopback(port, client_error);
        // A fatal assertion returns from this lambda only; serve() itself goes on.
        ASSERT_GE(fd, 0) << client_error;
        served.read = read_to_end(fd, &served.received);
        ::close(fd);
    });
    const int fd = accept_one(listener, 10'000);
    ::close(listener);
    EXPECT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    served.play = play(fd, chunks, speed, stop);
    served.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::shutdown(fd, SHUT_WR);
    // Shutting down the write side first gives the client its end of stream; otherwise the join
    // could wait forever.
    client.join();
    ::close(fd);
    return served;
}

TEST(SessionSimulator, PlaysTheWholeStreamAtItsPace) {
    const se::Session session = short_fight();
    for (const bool bundled : {false, true}) {
        const auto chunks = se::stream_chunks(session, bundled);
        const Served served = serve(chunks, 4.0, nullptr);
        EXPECT_TRUE(served.play.complete) << served.play.error;
        EXPECT_EQ(served.play.chunks, chunks.size());
        EXPECT_EQ(served.received, se::stream_bytes(session, bundled));
        EXPECT_EQ(served.read, static_cast<int64_t>(served.received.size()));
        // Paced: never sooner than the session's span at four times its speed.
        const int64_t span = chunks.back().at_ms - chunks.front().at_ms;
        // A span of 6,000 ms, for example, must take at least 6,000 / 4 - 5 = 1,495 ms.
        EXPECT_GE(served.took.count(), span / 4 - 5) << "bundled=" << bundled;
    }
}

TEST(SessionSimulator, StopsWhenAskedAndRefusesABadSpeed) {
    const auto chunks = se::stream_chunks(short_fight(), false);
    // The flag is up before play() starts, and a stop is reported as incomplete without an error
    // text.
    std::atomic<bool> stop{true};
    const Served stopped = serve(chunks, 1.0, &stop);
    EXPECT_FALSE(stopped.play.complete);
    EXPECT_TRUE(stopped.play.error.empty());
    EXPECT_LT(stopped.play.chunks, chunks.size());

    const Served refused = serve(chunks, 0.0, nullptr);
    EXPECT_FALSE(refused.play.complete);
    EXPECT_EQ(refused.play.error, "speed must be above 0");
    EXPECT_EQ(refused.read, 0);
}

TEST(SessionSimulator, NothingListeningIsAnError) {
    std::string error;
    // Binding and closing a listener yields a port number on which nothing listens any more.
    const int listener = listen_loopback(0, error);
    ASSERT_GE(listener, 0) << error;
    const uint16_t port = bound_port(listener);
    ::close(listener);
    EXPECT_EQ(connect_loopback(port, error), -1);
    EXPECT_NE(error.find("connect"), std::string::npos) << error;
}

TEST(SessionSimulator, SumsListEveryPlayerWithTheBossColumn) {
    se::Session session;
    session.boss = 50'000;
    session.boss_name = "The \"Boss\"";
    session.players = {{1001, "Leader"}, {1002, "Aster"}, {1003, "Idle"}};
    // Leader's boss column takes target 50'000 alone (700), the total both targets (700 + 300 =
    // 1000).
    session.damage[1001][50'000] = 700;
    session.damage[1001][50'001] = 300;
    session.damage[1002][50'001] = 5;
    EXPECT_EQ(sums_json(session),
              "{\"boss\":50000,\"bossName\":\"The \\\"Boss\\\"\",\"players\":["
              "{\"boss\":700,\"id\":1001,\"name\":\"Leader\",\"targets\":{\"50000\":700,\"50001\":300},\"total\":1000},"
              "{\"boss\":0,\"id\":1002,\"name\":\"Aster\",\"targets\":{\"50001\":5},\"total\":5},"
              "{\"boss\":0,\"id\":1003,\"name\":\"Idle\",\"targets\":{},\"total\":0}]}");
}

}  // namespace
}  // namespace session_simulator
