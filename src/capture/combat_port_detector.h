#pragma once
// The confirmed game flow: which wire flow carries the game's traffic, the
// server port it uses, its capture device and owning process, together with
// the user's manual device choice and the owned-socket list that the
// capture filters follow.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/flow_key.h"

namespace capture {

struct FlowProcess {
    uint32_t pid = 0;
    std::optional<uint64_t> started;  // raw process creation time

    bool operator==(const FlowProcess&) const = default;
};

class CombatPortDetector {
public:
    // Readers take the mutex for one read.
    std::optional<FlowKey> confirmed_flow() const;
    std::optional<FlowProcess> flow_process() const;
    std::optional<std::string> device() const;
    std::optional<uint16_t> locked_port() const;
    std::optional<std::string> manual_device() const;
    // Whether a manual device is set, without the mutex: the router asks
    // for every segment, and only then reads the name.
    bool has_manual_device() const { return manual_device_set_.load(std::memory_order_acquire); }
    std::optional<std::vector<SocketKey>> owned_sockets() const;

    // Writers of the fields this record only keeps for others.
    void set_manual_device(std::optional<std::string> device);
    void set_owned_sockets(std::optional<std::vector<SocketKey>> sockets);
    // The same for a list the caller keeps: copied into the room of the list
    // held, so that a list republished every refresh costs no allocation.
    void replace_owned_sockets(const std::vector<SocketKey>& sockets);

    // When game frames last arrived over the confirmed connection (wall-clock
    // ms, 0 before 1970; 0: never), written without the mutex.
    int64_t last_traffic_ms() const { return last_traffic_ms_.load(std::memory_order_relaxed); }
    void set_last_traffic_ms(int64_t ms) { last_traffic_ms_.store(ms, std::memory_order_relaxed); }

    // Read and bumped without the mutex; the dispatcher only compares values.
    uint64_t reset_generation() const { return reset_generation_.load(std::memory_order_relaxed); }
    void bump_reset_generation();

    // Counts the changes the capture filters follow (the owned-socket list,
    // the confirmed flow) and the resets of automatic detection. Each one
    // also calls every listener, after the count moved and outside the
    // detector's mutex, so that the threads that follow them wait for a
    // change instead of asking on a timer. A listener must not call back
    // into the detector.
    uint64_t change_count() const { return change_count_.load(std::memory_order_acquire); }
    uint64_t add_change_listener(std::function<void()> listener);
    void remove_change_listener(uint64_t id);

private:
    friend void confirm_flow(CombatPortDetector& detector, const FlowKey& flow);
    friend void note_flow_process(CombatPortDetector& detector, const SocketKey& socket);
    friend void reset_port_detector(CombatPortDetector& detector);

    mutable std::mutex mutex_;
    std::optional<FlowKey> confirmed_flow_;
    std::optional<FlowProcess> flow_process_;
    std::optional<std::string> device_;
    std::optional<std::string> manual_device_;
    std::optional<std::vector<SocketKey>> owned_sockets_;
    std::optional<uint16_t> locked_port_;
    void changed();

    std::atomic<uint64_t> reset_generation_{0};
    std::atomic<uint64_t> change_count_{0};
    mutable std::mutex listeners_mutex_;  // only ever taken alone
    uint64_t next_listener_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
    std::atomic<int64_t> last_traffic_ms_{0};
    std::atomic<bool> manual_device_set_{false};
};

// Records the server-to-client flow of the game connection.
void confirm_flow(CombatPortDetector& detector, const FlowKey& flow);

// Records the owning process when the socket is the confirmed flow's.
void note_flow_process(CombatPortDetector& detector, const SocketKey& socket);

// Forgets the confirmed flow; the manual device and owned sockets stay.
void reset_port_detector(CombatPortDetector& detector);

}  // namespace capture
