/*
 * Keeps the record of the confirmed connection behind one mutex and tells its followers when it
 * moves. confirm_flow stores a flow, note_flow_process can then attach a process to it, and
 * reset_port_detector clears both. Writers that report a change let go of the mutex first and then
 * call changed(), which raises the counter and runs the listeners under a second mutex. Followers
 * can therefore either compare counts or wait to be called.
 */
#include "capture/combat_port_detector.h"

#include "common/text_form.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kCombatPortDetectorLog = "capture::combat_port_detector";

// The flow runs from server to client, so its source is compared with the socket's remote end. An
// address the flow lacks is skipped, which leaves the ports to decide.
bool socket_matches(const FlowKey& flow, const SocketKey& socket) {
    if (flow.src_port != socket.remote_port || flow.dst_port != socket.local_port) return false;
    if (flow.src_ip && *flow.src_ip != format_ipv4(socket.remote)) return false;
    if (flow.dst_ip && *flow.dst_ip != format_ipv4(socket.local)) return false;
    return true;
}

}  // namespace

std::optional<FlowKey> CombatPortDetector::confirmed_flow() const {
    std::lock_guard lock(mutex_);
    return confirmed_flow_;
}

std::optional<FlowProcess> CombatPortDetector::flow_process() const {
    std::lock_guard lock(mutex_);
    return flow_process_;
}

std::optional<std::string> CombatPortDetector::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::optional<uint16_t> CombatPortDetector::locked_port() const {
    std::lock_guard lock(mutex_);
    return locked_port_;
}

std::optional<std::string> CombatPortDetector::manual_device() const {
    std::lock_guard lock(mutex_);
    return manual_device_;
}

std::optional<std::vector<SocketKey>> CombatPortDetector::owned_sockets() const {
    std::lock_guard lock(mutex_);
    return owned_sockets_;
}

void CombatPortDetector::set_manual_device(std::optional<std::string> device) {
    std::lock_guard lock(mutex_);
    manual_device_ = std::move(device);
    // Stored while the mutex is still held, so that with two writers the flag and the name end up
    // from the same call.
    manual_device_set_.store(manual_device_.has_value(), std::memory_order_release);
}

void CombatPortDetector::set_owned_sockets(std::optional<std::vector<SocketKey>> sockets) {
    {
        std::lock_guard lock(mutex_);
        // An equal list ends here, so publishing it again wakes no listener.
        if (owned_sockets_ == sockets) return;
        owned_sockets_ = std::move(sockets);
    }
    changed();
}

void CombatPortDetector::replace_owned_sockets(const std::vector<SocketKey>& sockets) {
    {
        std::lock_guard lock(mutex_);
        if (owned_sockets_) {
            if (*owned_sockets_ == sockets) return;
            owned_sockets_->assign(sockets.begin(), sockets.end());
        } else {
            owned_sockets_ = sockets;
        }
    }
    changed();
}

void CombatPortDetector::bump_reset_generation() {
    reset_generation_.fetch_add(1, std::memory_order_relaxed);
    changed();
}

uint64_t CombatPortDetector::add_change_listener(std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids start at 1 and rise, so a removed listener's id does not pass to a later one.
    const uint64_t id = next_listener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

// Waits for a running changed(), since both take the same mutex; after the return the listener is
// not called again. A listener that removed itself would deadlock.
void CombatPortDetector::remove_change_listener(uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [id](const auto& listener) { return listener.first == id; });
}

void CombatPortDetector::changed() {
    // Raised before the calls, so a thread woken by a listener already reads the new count.
    change_count_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(listeners_mutex_);
    for (const auto& listener : listeners_) listener.second();
}

void confirm_flow(CombatPortDetector& detector, const FlowKey& flow) {
    {
        std::lock_guard lock(detector.mutex_);
        LOG_INFO(kCombatPortDetectorLog, "[FLOW_CONFIRMED] {}", debug_form(flow));
        detector.locked_port_ = flow.src_port;
        detector.device_ = flow.device;
        // The old process belonged to the previous flow; note_flow_process has to run again after
        // each confirmation, even of the same flow.
        detector.flow_process_.reset();
        detector.confirmed_flow_ = flow;
    }
    detector.changed();
}

void note_flow_process(CombatPortDetector& detector, const SocketKey& socket) {
    std::lock_guard lock(detector.mutex_);
    if (!detector.confirmed_flow_ || !socket_matches(*detector.confirmed_flow_, socket)) return;
    detector.flow_process_ = FlowProcess{socket.pid, socket.start};
    LOG_INFO(kCombatPortDetectorLog, "[FLOW_PROCESS] pid={} started={}", socket.pid,
             common::debug_optional_number(socket.start));
}

void reset_port_detector(CombatPortDetector& detector) {
    bool had_flow = false;
    {
        std::lock_guard lock(detector.mutex_);
        const bool was_locked = detector.locked_port_.has_value();
        // Read before the fields are cleared; a reset without a confirmed flow notifies nobody.
        had_flow = detector.confirmed_flow_.has_value();
        detector.locked_port_.reset();
        detector.device_.reset();
        detector.confirmed_flow_.reset();
        detector.flow_process_.reset();
        if (was_locked) LOG_INFO(kCombatPortDetectorLog, "Combat port lock cleared");
    }
    if (had_flow) detector.changed();
}

}  // namespace capture
