#pragma once
// Serves a synthetic game session over a loopback TCP connection, paced at
// the session's own times, so that capture sees the game's traffic shape:
// the server side listens on 127.0.0.1, a client process named like the
// game connects and reads. Also writes the session's damage sums as JSON.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "session_encoder.h"

namespace session_simulator {

// A listening TCP socket on 127.0.0.1 (`port` 0: any free port); -1 and
// `error` set on failure.
int listen_loopback(uint16_t port, std::string& error);

// The port a socket is bound to; 0 when unknown.
uint16_t bound_port(int fd);

// The first connection on `listener`, or -1 after `timeout_ms` or when
// `stop` is raised.
int accept_one(int listener, int timeout_ms, const std::atomic<bool>* stop = nullptr);

// A connection to 127.0.0.1:`port`; -1 and `error` set on failure.
int connect_loopback(uint16_t port, std::string& error);

struct PlayResult {
    bool complete = false;  // every chunk was sent
    uint64_t bytes = 0;
    size_t chunks = 0;
    std::string error;  // why it stopped early; empty when complete or stopped
};

// Sends each chunk when its time comes: chunk times are taken relative to
// the first one and divided by `speed` (> 0). Stops early when `stop` is
// raised or the peer goes away.
PlayResult play(int fd, const std::vector<session_encoder::TimedFrame>& chunks, double speed,
                const std::atomic<bool>* stop = nullptr);

// Reads until the peer closes; the bytes read, or -1 on an error.
int64_t read_to_end(int fd, std::vector<uint8_t>* keep = nullptr);

// The session's damage sums:
// {"boss":ID,"bossName":TEXT,"players":[{"boss":N,"id":ID,"name":TEXT,
//  "targets":{"ID":N,...},"total":N},...]} with players in session order.
std::string sums_json(const session_encoder::Session& session);

}  // namespace session_simulator
