#pragma once
// Capture devices as the library lists them, their statistics handles, how
// a device is opened (preferring time stamps from the host clock), and the
// innermost step of a capture thread: one packet read into a segment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "capture/capture_library.h"
#include "capture/captured_segment.h"
#include "common/channel.h"
#include "common/result.h"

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
    std::atomic<uint64_t> driver_received{0};
    std::atomic<uint64_t> driver_drops{0};
    std::atomic<uint64_t> interface_drops{0};
    Guarded<std::optional<std::string>> stats_error;
    Guarded<std::optional<std::string>> filter_text;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_activity;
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

}  // namespace capture
