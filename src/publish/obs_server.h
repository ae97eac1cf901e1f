#pragma once
// The streaming page's HTTP server on 127.0.0.1: the built-in page at "/",
// the document at "/snapshot" and the icons under "/icons/". One thread
// serves up to 256 connections at once over non-blocking sockets, one
// request per connection, each request head within 500 ms of the accept.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/wait_readable.h"

namespace publish {

struct ObsSourceState;

// The running server: the flag the thread checks on every pass, and the
// thread. Destroying it stops the thread and waits for it.
struct ObsServer {
    std::shared_ptr<std::atomic<bool>> running;
    // Signalled by the stop: the thread waits for its sockets without a
    // timer and sees the stop at once.
    std::shared_ptr<common::WakeFd> wake = std::make_shared<common::WakeFd>();
    std::thread thread;

    // Clears the flag, wakes the thread and waits for it.
    void stop();

    ObsServer() = default;
    ~ObsServer();
    ObsServer(const ObsServer&) = delete;
    ObsServer& operator=(const ObsServer&) = delete;
};

inline constexpr uint16_t kObsPort = 18747;
inline constexpr std::string_view kObsPageAddress = "http://127.0.0.1:18747/";

// Starts or stops the server; starting while it runs and stopping while it
// is stopped succeed without change. A stop waits for the thread to end.
// `port` is for tests; the program always uses kObsPort.
Status set_obs_source_enabled(ObsSourceState& state, bool on, uint16_t port = kObsPort);

// Whether a request head may be answered: every Origin exactly the page's
// own origin, every Host 127.0.0.1 or localhost with the port (one at least),
// read only from the lines before the head's empty line.
bool obs_request_allowed(std::string_view request, uint16_t port = kObsPort);

}  // namespace publish
