#pragma once
// Capture devices as the library lists them, their statistics handles, how
// a device is opened (preferring time stamps from the host clock), the
// capture threads (one per device, each with a filter that narrows to the
// game's own sockets), and the capture start with its device rediscovery.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pcap/pcap.h>

#include "capture/capture_library.h"
#include "capture/captured_segment.h"
#include "capture/combat_port_detector.h"
#include "capture/flow_key.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/wait_readable.h"

namespace capture {

struct CaptureDevice {
    std::string name;
    std::string description;
    bool has_addresses = false;
    bool loopback = false;
};

// The description when there is one, else the name.
std::string display_name(const CaptureDevice& device);

// A value behind its own short mutex, held only to read or replace it.
template <typename T>
class Guarded {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Statistics handle of one device, shared by its capture worker, the
// rediscovery and the health report.
struct CaptureStats {
    explicit CaptureStats(const CaptureDevice& device) : name(device.name), display_name(capture::display_name(device)) {}

    const std::string name;
    const std::string display_name;
    std::atomic<uint64_t> packets_seen{0};
    std::atomic<uint64_t> segments_parsed{0};
    std::atomic<uint64_t> channel_drops{0};
    Guarded<std::optional<std::string>> last_error;
    // The open failure last written to the log: a device that stays down
    // fails the same way on every rediscovery scan and is reported once.
    Guarded<std::optional<std::string>> reported_open_failure;
    std::atomic<uint64_t> driver_received{0};
    std::atomic<uint64_t> driver_drops{0};
    std::atomic<uint64_t> interface_drops{0};
    Guarded<std::optional<std::string>> stats_error;
    Guarded<std::optional<std::string>> filter_text;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_activity;
    // Opens that failed in a row since the last one that worked: the
    // rediscovery waits longer before each retry of a device that stays down.
    std::atomic<uint32_t> open_failures{0};
    std::atomic<bool> worker_active{false};
    std::atomic<bool> stats_available{false};
};

// Every device the library lists, in its order, or "pcap_findalldevs
// failed: ..." (an empty list counts as a failure too).
Result<std::vector<CaptureDevice>> list_capture_devices(const CaptureLibrary& library);

// Label of a game-accelerator, VPN or tunnel adapter, or absent.
std::optional<std::string> classify_accelerator_adapter(const CaptureDevice& device);

// Loopback, tunnel, VPN and accelerator adapters, which are opened first.
bool is_virtual_adapter(const CaptureDevice& device);

inline constexpr int kSnapLength = 65'535;
inline constexpr int kReadTimeoutMs = 100;
inline constexpr int kKernelBufferBytes = 8 * 1024 * 1024;

struct OpenedCapture {
    pcap_t* handle = nullptr;   // owned by the caller, closed with pcap_close
    bool synchronized = false;  // time stamps come from the host clock
};

// Opens a device, preferring a host time-stamp type; any failure on that
// path falls back to the plain open, which is not synchronized.
Result<OpenedCapture> open_capture_device(const CaptureLibrary& library, const std::string& name);

// The library's last error text of a handle.
std::string capture_error_text(const CaptureLibrary& library, pcap_t* handle);

// Reads one packet. True when the library delivered one (whatever became of
// it), false when none was ready; an error text for any other return code.
Result<bool> read_captured_packet(const CaptureLibrary& library, pcap_t* handle, bool synchronized,
                                  int32_t link_type, const std::string& device, CaptureStats& stats,
                                  common::BoundedChannel<CapturedSegment>& channel);

using SegmentChannel = common::BoundedChannel<CapturedSegment>;

// Capacity of the segment channel between the capture threads and the
// dispatcher.
inline constexpr size_t kSegmentChannelCapacity = 4096;

// The running flag of one capture start, shared by every thread started
// under it, together with those threads so that a stop can wait for them.
class CaptureRunning {
public:
    explicit CaptureRunning(bool running) : running_(running) {}
    ~CaptureRunning();
    CaptureRunning(const CaptureRunning&) = delete;
    CaptureRunning& operator=(const CaptureRunning&) = delete;

    bool is_running() const { return running_.load(std::memory_order_acquire); }
    // Clears the flag and wakes every thread that sleeps on it or waits on
    // stop_fd().
    void clear();
    // Sleeps up to `duration`; false as soon as the flag is cleared.
    bool sleep_while_running(std::chrono::milliseconds duration);
    // Readable from the clear on (never drained): a thread that waits on a
    // descriptor of its own waits on this one beside it.
    int stop_fd() const { return stop_.fd(); }

    // Counts the ends of capture workers started under this flag; each end
    // wakes sleep_until_worker_change.
    uint64_t worker_changes() const;
    void note_worker_change();
    // Sleeps until `deadline`, the flag's clear, or a worker change after
    // the count `seen`; false once the flag is cleared.
    bool sleep_until_worker_change(std::chrono::steady_clock::time_point deadline, uint64_t seen);

    // Starts a thread under this flag. Threads that already ended are
    // joined here, so a long session does not collect them.
    void start_thread(std::function<void()> body);
    // Clears the flag and joins every thread started under it, including
    // those started while waiting.
    void stop_and_join();

private:
    struct Started {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::atomic<bool> running_;
    common::WakeFd stop_;
    uint64_t worker_changes_ = 0;  // under sleep_mutex_
    mutable std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::mutex threads_mutex_;
    std::vector<Started> threads_;
};

// What one capture thread is given; it holds these for its whole life.
struct CaptureWorker {
    std::string name;          // opens the device
    std::string display_name;  // in log lines and in every segment
    std::shared_ptr<const CaptureLibrary> library;
    std::shared_ptr<CaptureStats> stats;
    std::shared_ptr<CaptureRunning> running;
    std::shared_ptr<CombatPortDetector> detector;
    std::shared_ptr<SegmentChannel> sender;
    bool loopback = false;
};

inline constexpr auto kFilterStepPeriod = std::chrono::milliseconds(500);
inline constexpr auto kStatsStepPeriod = std::chrono::seconds(15);
inline constexpr auto kEmptyReadPause = std::chrono::milliseconds(10);
inline constexpr int kFilterDrainLimit = 4096;

// Starts the capture thread of a device unless one is active for its
// statistics handle (claimed by compare-and-swap on `worker_active`).
void spawn_capture_worker(const CaptureDevice& device, std::shared_ptr<const CaptureLibrary> library,
                          std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CaptureRunning> running,
                          std::shared_ptr<CaptureStats> stats, std::shared_ptr<CombatPortDetector> detector);

// The capture thread's body.
void run_capture_loop(CaptureWorker worker);

// One capture thread's handle and filter state; the thread body drives it,
// and it can be driven one step at a time.
class CaptureLoop {
public:
    explicit CaptureLoop(CaptureWorker worker);
    ~CaptureLoop();
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    // Opens the device and readies the handle; false when the open failed,
    // which ends the worker.
    bool open();
    // Works out the filter the handle should carry and sets it when it
    // changed: on the live handle the first time, later through a
    // replacement handle after draining the old one.
    void filter_step();
    // Copies the driver statistics into the device's statistics handle.
    void stats_step();
    // One read from the handle in use.
    Result<bool> read_step();
    // Periodic steps and reads until the running flag clears or a read
    // fails; then closes the handle.
    void run();

    bool nonblocking() const { return nonblocking_; }
    const std::optional<std::string>& current_filter() const { return current_filter_; }
    // Whether the handle carries the filter the last step worked out (a
    // failed step is repeated 500 ms later).
    bool filter_settled() const { return filter_settled_; }

private:
    void close();
    void pause_after_empty_read(std::chrono::steady_clock::time_point next_step) const;
    void filter_step_once();
    void commit_filter(const std::string& filter, std::optional<std::string> drain_problem);
    void filter_failed(const std::string& error) const;
    std::optional<std::string> drain(pcap_t* handle, bool synchronized, int32_t link);

    CaptureWorker worker_;
    pcap_t* handle_ = nullptr;
    bool synchronized_ = false;
    int32_t link_ = 0;
    bool nonblocking_ = false;
    std::optional<std::string> current_filter_;
    bool first_filter_ = true;
    bool filter_settled_ = false;
    // Signalled by the port detector on each change the filter follows.
    std::shared_ptr<common::WakeFd> detector_wake_ = std::make_shared<common::WakeFd>();
};

// When a capture thread's periodic steps are due. The filter is worked out
// again when the port detector changed since the last step or that step
// could not set the filter, at most every 500 ms; the statistics every 15 s.
struct CaptureSchedule {
    using Clock = std::chrono::steady_clock;
    Clock::time_point filter_at;
    Clock::time_point stats_at;
    std::optional<uint64_t> filter_seen;  // the detector's change count at the last filter step
    bool filter_settled = false;

    // Both steps run on the first pass.
    static CaptureSchedule starting(Clock::time_point now);
    bool filter_due(Clock::time_point now, uint64_t changes) const;
    bool stats_due(Clock::time_point now) const;
    // The next instant a step falls due while nothing changes.
    Clock::time_point next_step(uint64_t changes) const;
};

// "tcp port <port>" or "tcp"; on Ethernet also matched inside one or two
// VLAN tags.
std::string build_port_filter(bool has_port, uint16_t port, int32_t link_type);

// Only the TCP connections of the given sockets (not empty), both
// directions, with the same VLAN wrapping on Ethernet.
std::string build_socket_filter(const std::vector<SocketKey>& sockets, int32_t link_type);

// The filter a handle should carry: all TCP on loopback devices and on
// blocking handles, the game's sockets once they are published, else the
// confirmed server port when there is one.
std::string choose_capture_filter(bool loopback, bool nonblocking, const std::optional<std::vector<SocketKey>>& owned,
                                  std::optional<uint16_t> server_port, int32_t link_type);

// Compiles and sets a filter; the filter text, or the library's error.
Result<std::string> apply_capture_filter(const CaptureLibrary& library, pcap_t* handle, const std::string& filter);

// The statistics handles of every device seen, behind their own lock; the
// list only grows.
struct CaptureStatsList {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<CaptureStats>> items;

    std::vector<std::shared_ptr<CaptureStats>> snapshot() const {
        std::lock_guard lock(mutex);
        return items;
    }
};

// Forgets the reported open failure of every device missing from a fresh
// listing (or listed without an address), so that its next failure is
// reported again.
void forget_vanished_open_failures(const CaptureStatsList& list, const std::vector<CaptureDevice>& listed);

// The capturer's shared state: built at start-up, then read by the health
// task and the capture commands.
class PcapCapturer {
public:
    PcapCapturer(std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CombatPortDetector> detector,
                 std::vector<std::string> library_names = default_capture_library_names());
    // Stops the capture and waits for its threads.
    ~PcapCapturer();
    PcapCapturer(const PcapCapturer&) = delete;
    PcapCapturer& operator=(const PcapCapturer&) = delete;

    const std::shared_ptr<SegmentChannel>& sender() const { return sender_; }
    const std::shared_ptr<CombatPortDetector>& detector() const { return detector_; }
    std::shared_ptr<CaptureRunning> running() const;
    std::shared_ptr<CaptureStatsList> stats_list() const;
    std::optional<std::string> startup_error() const;

private:
    friend void start_capture(PcapCapturer& capturer);
    friend void stop_capture(PcapCapturer& capturer);

    const std::shared_ptr<SegmentChannel> sender_;
    const std::shared_ptr<CombatPortDetector> detector_;
    const std::vector<std::string> library_names_;
    mutable std::mutex running_mutex_;
    std::shared_ptr<CaptureRunning> running_;
    mutable std::mutex stats_mutex_;
    std::shared_ptr<CaptureStatsList> stats_list_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> startup_error_;
};

inline constexpr auto kPhysicalStartDelay = std::chrono::milliseconds(1500);
inline constexpr auto kRediscoveryMinGap = std::chrono::milliseconds(1500);
inline constexpr auto kRediscoveryForcedGap = std::chrono::seconds(15);

inline constexpr auto kRediscoveryMaxBackoff = std::chrono::seconds(60);

// How long after its worker ended a device is tried again: 1.5 s, doubled for
// each open that failed in a row after the first, at most 60 s.
std::chrono::milliseconds rediscovery_retry_gap(uint32_t open_failures);

// When the rediscovery lists the devices next: 15 s after the last listing,
// or earlier once a device without a worker has been idle for its retry gap
// (and 1.5 s after the last listing at the soonest). Every end of a worker
// wakes the rediscovery to work this out again.
std::chrono::steady_clock::time_point next_rediscovery_scan(
    std::chrono::steady_clock::time_point last_scan, const std::vector<std::shared_ptr<CaptureStats>>& devices);

// Opens every listed device with an address: tunnel, VPN and accelerator
// adapters at once, physical ones after 1.5 s; then keeps rediscovering.
// Does nothing while a start is running.
void start_capture(PcapCapturer& capturer);

// Clears the running flag and waits for every capture thread to end.
void stop_capture(PcapCapturer& capturer);

struct DeviceToStart {
    CaptureDevice device;
    std::shared_ptr<CaptureStats> stats;
};

// Thread bodies of the delayed start of physical devices and of the
// rediscovery.
void start_physical_capture(std::vector<DeviceToStart> devices, std::shared_ptr<const CaptureLibrary> library,
                            std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CaptureRunning> running,
                            std::shared_ptr<CombatPortDetector> detector);
void run_capture_rediscovery(std::shared_ptr<CaptureRunning> running, std::shared_ptr<CaptureStatsList> stats_list,
                             std::shared_ptr<const CaptureLibrary> library, std::shared_ptr<SegmentChannel> sender,
                             std::shared_ptr<CombatPortDetector> detector);

// Stores the device chosen by hand (trimmed; blank or absent means every
// device is used).
void set_manual_device_value(CombatPortDetector& detector, std::optional<std::string> device);

}  // namespace capture
