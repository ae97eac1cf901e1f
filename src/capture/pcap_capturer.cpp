/*
 * Captures TCP traffic from the network devices through a pcap library loaded at run time and
 * sends the parsed segments into a bounded channel. start_capture lists the devices and gives
 * those with addresses a worker thread, which opens a handle and then alternates filter steps,
 * statistics steps and packet reads until its run is cleared. A rediscovery thread rescans the
 * devices and reopens those whose worker has ended. The threads of one start share a
 * CaptureRunning, which carries the stop signal and joins them. Each device has a CaptureStats
 * whose worker_active flag admits one worker at a time.
 */
#include "capture/pcap_capturer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <iterator>
#include <system_error>

#include "capture/capture_continuity.h"
#include "common/clock.h"
#include "common/text_form.h"
#include "common/thread_name.h"
#include "common/unicode_text.h"
#include "common/wait_readable.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kPcapCapturerLog = "capture::pcap_capturer";
// pcap writes its messages into a buffer that must hold PCAP_ERRBUF_SIZE, which is 256 bytes; a
// smaller array could be overrun.
constexpr size_t kErrorBufferBytes = 256;
// Upper bound on the count of types taken from the library. A larger count is treated as no answer
// and nothing is copied.
constexpr int kMaxTimestampTypes = 64;

// One label with the ways to recognise it. A keyword may match anywhere in the lower-cased name
// and description, a prefix only at the start of the lower-cased name, so entries must be written
// in lower case.
struct AcceleratorRow {
    const char* label;
    std::vector<std::string_view> keywords;       // substrings of "name description"
    std::vector<std::string_view> name_prefixes;  // Linux interface names
};

// Rows are tried from the top and the first hit wins, so their order matters: a device whose
// description holds both "clash" and "wintun" is labelled Clash, not WireGuard.
const std::vector<AcceleratorRow>& accelerator_table() {
    static const std::vector<AcceleratorRow> rows = {
        {"ExitLag", {"exitlag"}, {}},
        {"NetEase UU", {"netease uu", "uu booster", "uu game", "uu tunnel"}, {}},
        {"Razer Cortex", {"razer"}, {}},
        {"GearUP", {"gearup", "htuo"}, {}},
        {"LagoFast", {"lagofast"}, {}},
        {"Clash", {"clash", "mihomo"}, {}},
        {"WireGuard", {"wireguard", "wintun", "wg-"}, {"wg"}},
        {"OpenVPN", {"openvpn", "tap-windows"}, {}},
    };
    return rows;
}

// Tried only after the table above found no label, so "openvpn" gives OpenVPN and not the general
// label, although it contains "vpn".
constexpr std::array<std::string_view, 8> kGenericTunnelWords = {
    "vpn", "tunnel", "tailscale", "zerotier", "sing-box", "proxifier", "nordlynx", "hamachi"};

// Tunnel devices on Linux carry their kind in the interface name: tun0,
// tap0, ppp0, ZeroTier's zt..., utun, ipsec0.
constexpr std::array<std::string_view, 6> kGenericTunnelPrefixes = {"tun", "tap", "ppp", "zt", "utun", "ipsec"};

// Looked up in the text display_name gives, which is the description when there is one. The match
// is by substring, so "tap" also hits "tap0".
constexpr std::array<std::string_view, 5> kVirtualAdapterWords = {"loopback", "tap-windows", "tap", "wintun",
                                                                  "wireguard"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// An empty prefix list gives false, which the table rows without prefixes rely on.
bool starts_with_any(std::string_view text, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

// strnlen keeps the read inside the array even if no terminator was written. An untouched, zeroed
// buffer gives an empty text.
std::string buffer_text(const std::array<char, kErrorBufferBytes>& buffer) {
    return common::utf8_lossy(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
}

// Entry points found by name at run time, because a library may lack them. open_synchronized needs
// all seven; if one is absent, open_device falls back to pcap_open_live. decltype takes the
// signatures from the pcap header without linking to the functions.
struct SynchronizedApi {
    decltype(&::pcap_create) create = nullptr;
    decltype(&::pcap_activate) activate = nullptr;
    decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
    decltype(&::pcap_set_promisc) set_promisc = nullptr;
    decltype(&::pcap_set_timeout) set_timeout = nullptr;
    decltype(&::pcap_set_tstamp_type) set_tstamp_type = nullptr;
    decltype(&::pcap_tstamp_type_name_to_val) tstamp_type_name_to_val = nullptr;
};

// The slot's own type decides what the address is cast to, and nothing checks that it fits the
// named symbol, so name and slot must be kept in step. On false the slot is null and must not be
// called.
template <typename Fn>
bool look_up(const CaptureLibrary& library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(library.symbol(name));
    return slot != nullptr;
}

// Only `type` reaches pcap; the two texts go to the log.
struct TimestampChoice {
    int type = 0;
    const char* name = "";
    const char* precision = "";
};

// An absent list and an empty one both print as "[]"; the count beside it in the log line tells
// them apart. Types 0 and 2 print as "[0, 2]".
std::string join_types(const std::optional<std::vector<int>>& types) {
    std::string out = "[";
    if (types) {
        for (size_t i = 0; i < types->size(); ++i) {
            if (i) out += ", ";
            out += std::to_string((*types)[i]);
        }
    }
    return out + "]";
}

// The time-stamp types the handle offers: absent when the library cannot say.
// `line` gets the log line that tells them; the caller writes it when the
// device's state changed, not at every retry of a device that is down.
std::optional<std::vector<int>> supported_timestamp_types(const CaptureLibrary& library, pcap_t* handle,
                                                          const std::string& name, int preferred,
                                                          std::string& line) {
    // Both functions are required before either is called, since the array that the first one
    // allocates has to be released by the second.
    decltype(&::pcap_list_tstamp_types) list_types = nullptr;
    decltype(&::pcap_free_tstamp_types) free_types = nullptr;
    if (!look_up(library, "pcap_list_tstamp_types", list_types) ||
        !look_up(library, "pcap_free_tstamp_types", free_types)) {
        line = fmt::format("[CAPTURE_CLOCK_TYPES] device={} enumeration_api=false preferred={}",
                           common::debug_quoted(name), preferred);
        return std::nullopt;
    }
    int* values = nullptr;
    const int count = list_types(handle, &values);
    std::optional<std::vector<int>> types;
    // Zero is an answer, not a lack of one: the empty list makes choose_timestamp_type refuse
    // every type, while an absent list still lets it try host_hiprec. A negative count, or one
    // above the limit, leaves the list absent.
    if (count == 0) {
        types.emplace();
    } else if (count >= 1 && count <= kMaxTimestampTypes && values != nullptr) {
        types.emplace(values, values + count);
    }
    line = fmt::format("[CAPTURE_CLOCK_TYPES] device={} count={} supported={} preferred={}",
                       common::debug_quoted(name), count, join_types(types), preferred);
    // The values were copied above, so the array can go. This also covers an array that came with
    // a count that was turned down.
    if (values != nullptr) free_types(values);
    return types;
}

// Prefers high precision, then low, then the plain host type. A negative value means the library
// does not know the name, and it is skipped. Without a list only `hi` is tried, as setting it or
// activating can still reject it. With hi=2, lo=1, host=0 and the list {0}, the first two are not
// listed and host is chosen; with an empty list nothing is.
std::optional<TimestampChoice> choose_timestamp_type(const std::optional<std::vector<int>>& types, int hi, int lo,
                                                     int host) {
    auto listed = [&](int value) { return types && std::find(types->begin(), types->end(), value) != types->end(); };
    if (hi >= 0 && (!types || listed(hi))) return TimestampChoice{hi, "host_hiprec", "high"};
    if (lo >= 0 && listed(lo)) return TimestampChoice{lo, "host_lowprec", "system-clock-tick"};
    // Linux offers only the plain host type, which is stamped from the
    // system clock.
    if (host >= 0 && listed(host)) return TimestampChoice{host, "host", "system-clock"};
    return std::nullopt;
}

// The synchronized open; on any failure the handle made so far is closed
// and `reason` says why.
std::optional<OpenedCapture> open_synchronized(const CaptureLibrary& library, const std::string& name,
                                               std::string& reason, std::string& types_line) {
    SynchronizedApi api;
    // All symbols are looked up before a handle exists, so a missing one needs no cleanup.
    if (!look_up(library, "pcap_create", api.create) || !look_up(library, "pcap_activate", api.activate) ||
        !look_up(library, "pcap_set_snaplen", api.set_snaplen) ||
        !look_up(library, "pcap_set_promisc", api.set_promisc) ||
        !look_up(library, "pcap_set_timeout", api.set_timeout) ||
        !look_up(library, "pcap_set_tstamp_type", api.set_tstamp_type) ||
        !look_up(library, "pcap_tstamp_type_name_to_val", api.tstamp_type_name_to_val)) {
        reason = loader_error_text("dlsym");
        return std::nullopt;
    }
    // The library turns the names into its own numbers. A name it does not know gives a negative
    // value, which choose_timestamp_type passes over.
    const int hi = api.tstamp_type_name_to_val("host_hiprec");
    const int lo = api.tstamp_type_name_to_val("host_lowprec");
    const int host = api.tstamp_type_name_to_val("host");

    std::array<char, kErrorBufferBytes> error{};
    pcap_t* handle = api.create(name.c_str(), error.data());
    if (handle == nullptr) {
        reason = buffer_text(error);
        return std::nullopt;
    }
    // Every failure after the create must leave through here, or the handle leaks. The reason is
    // built before the call, because capture_error_text reads from the handle that is closed here.
    auto give_up = [&](std::string why) {
        reason = std::move(why);
        library.pcap_close(handle);
        return std::nullopt;
    };

    auto types = supported_timestamp_types(library, handle, name, hi, types_line);
    auto choice = choose_timestamp_type(types, hi, lo, host);
    if (!choice) return give_up("no explicitly supported synchronized timestamp type");

    // Turns a nonzero status into text while the handle is still open; an empty result means the
    // step succeeded.
    auto stage = [&](const char* what, int rc) -> std::optional<std::string> {
        if (rc == 0) return std::nullopt;
        return std::string(what) + " status=" + std::to_string(rc) + ": " + capture_error_text(library, handle);
    };
    // These settings have to come between create and activate, since pcap refuses them on an
    // active handle. The first failure skips the later steps, so its text is the one reported.
    std::optional<std::string> failed = stage("snaplen", api.set_snaplen(handle, kSnapLength));
    if (!failed) failed = stage("promisc", api.set_promisc(handle, 1));
    if (!failed) failed = stage("timeout", api.set_timeout(handle, kReadTimeoutMs));
    if (!failed) failed = stage("timestamp", api.set_tstamp_type(handle, choice->type));
    // The kernel buffer size can only be set before activation here. No
    // immediate mode: on Linux it gives every packet a frame of the full
    // snapshot length, so the 8 MiB ring held about 64 packets and a short
    // stall of this thread lost game data. Without it packets are packed into
    // blocks handed over when full or after the read time-out.
    decltype(&::pcap_set_buffer_size) set_buffer_size = nullptr;
    // A library without this function is no failure: the handle keeps its default size, and
    // CaptureLoop::open still tries pcap_setbuff where that exists.
    if (!failed && look_up(library, "pcap_set_buffer_size", set_buffer_size)) {
        failed = stage("buffer", set_buffer_size(handle, kKernelBufferBytes));
    }
    if (failed) return give_up(*failed);

    // Warnings count as failures: the handle may not be what was asked for.
    const int rc = api.activate(handle);
    if (rc != 0) return give_up("activate status=" + std::to_string(rc) + ": " + capture_error_text(library, handle));

    LOG_INFO(kPcapCapturerLog, "[CAPTURE_CLOCK] device={} timestamp={} synchronized=true precision={}",
             common::debug_quoted(name), choice->name, choice->precision);
    // Ownership of the handle passes to the caller, who must close it.
    return OpenedCapture{handle, true};
}

// Changes only A to Z. All other bytes pass through, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// In a pcap filter the word vlan shifts the offsets of everything after it by one tag, so the base
// has to be repeated behind each vlan. On Ethernet "tcp" becomes "(tcp) or (vlan and ((tcp) or
// (vlan and (tcp))))", which matches frames with no tag, one tag or two.
std::string vlan_wrapped(const std::string& base, int32_t link_type) {
    if (link_type != kLinkEthernet) return base;
    return "(" + base + ") or (vlan and ((" + base + ") or (vlan and (" + base + "))))";
}

// A segment the channel refuses is dropped and counted, not retried, so the capture thread goes on
// to the next packet.
void send_segment(CapturedSegment segment, CaptureStats& stats, common::BoundedChannel<CapturedSegment>& channel) {
    if (!channel.try_send(std::move(segment))) stats.channel_drops.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Meant for people and for matching words: the result may be a description, which pcap cannot
// open. Opening goes by device.name.
std::string display_name(const CaptureDevice& device) {
    return device.description.empty() ? device.name : device.description;
}

// Copies the needed fields out of pcap's list and frees it before returning, so the result holds
// no pointer into it. An empty list counts as a failure just like an error status; the message may
// then have nothing after its colon.
Result<std::vector<CaptureDevice>> list_capture_devices(const CaptureLibrary& library) {
    std::array<char, kErrorBufferBytes> error{};
    pcap_if_t* list = nullptr;
    const int rc = library.pcap_findalldevs(&list, error.data());
    if (rc != 0 || list == nullptr) {
        if (list != nullptr) library.pcap_freealldevs(list);
        return fail("pcap_findalldevs failed: " + buffer_text(error));
    }
    std::vector<CaptureDevice> devices;
    for (pcap_if_t* node = list; node != nullptr; node = node->next) {
        devices.push_back(CaptureDevice{common::utf8_lossy_c(node->name), common::utf8_lossy_c(node->description),
                                        node->addresses != nullptr, (node->flags & PCAP_IF_LOOPBACK) != 0});
    }
    library.pcap_freealldevs(list);
    return devices;
}

// Looks for a specific label first and the general one last. "wg0" holds no keyword but starts
// with "wg", so it is WireGuard. "tun0" matches no row and no generic word, then starts with "tun"
// and becomes "VPN/tunnel". Keywords see name and description together, prefixes the name alone.
std::optional<std::string> classify_accelerator_adapter(const CaptureDevice& device) {
    const std::string text = common::unicode_lower(device.name + " " + device.description);
    const std::string name = common::unicode_lower(device.name);
    for (const auto& row : accelerator_table()) {
        for (auto keyword : row.keywords) {
            if (contains(text, keyword)) return std::string(row.label);
        }
        if (starts_with_any(name, row.name_prefixes)) return std::string(row.label);
    }
    for (auto word : kGenericTunnelWords) {
        if (contains(text, word)) return std::string("VPN/tunnel");
    }
    if (starts_with_any(name, kGenericTunnelPrefixes)) return std::string("VPN/tunnel");
    return std::nullopt;
}

// Decides the start order in start_capture: devices that pass are opened at once, the others after
// a delay if at least one passed. Whatever classify_accelerator_adapter labels counts as virtual
// too.
bool is_virtual_adapter(const CaptureDevice& device) {
    if (device.loopback) return true;
    if (contains(common::unicode_lower(device.name), "loopback")) return true;
    const std::string shown = common::unicode_lower(display_name(device));
    for (auto word : kVirtualAdapterWords) {
        if (contains(shown, word)) return true;
    }
    return classify_accelerator_adapter(device).has_value();
}

// pcap keeps this text inside the handle, so call it before the handle is closed and before
// another call on it replaces the message.
std::string capture_error_text(const CaptureLibrary& library, pcap_t* handle) {
    const char* text = library.pcap_geterr(handle);
    if (text == nullptr) return "pcap error unavailable";
    return common::utf8_lossy_c(text);
}

namespace {

// The open without its clock warning; `clock_reason` says why the
// synchronized open failed, if it did.
Result<OpenedCapture> open_device(const CaptureLibrary& library, const std::string& name,
                                  std::optional<std::string>& clock_reason, std::string& types_line) {
    // c_str() would end at the nul and open a shorter, different name. A nul after "eth0" is
    // reported at position 4.
    if (auto nul = name.find('\0'); nul != std::string::npos) {
        return fail("Invalid device name: nul byte found in provided data at position: " + std::to_string(nul));
    }
    std::string reason;
    // types_line can be filled even when this open fails, which lets the caller log what the
    // device offered.
    if (auto opened = open_synchronized(library, name, reason, types_line)) return *opened;
    clock_reason = std::move(reason);
    std::array<char, kErrorBufferBytes> error{};
    // This older call offers no choice of time-stamp type, so the handle is marked unsynchronized
    // and its segments get no capture_clock_ms.
    pcap_t* handle = library.pcap_open_live(name.c_str(), kSnapLength, 1, kReadTimeoutMs, error.data());
    if (handle == nullptr) return fail("pcap_open_live failed: " + buffer_text(error));
    return OpenedCapture{handle, false};
}

void warn_unsynchronized(const std::string& name, const std::string& reason) {
    LOG_WARN(kPcapCapturerLog,
             "[CAPTURE_CLOCK] device={} synchronized=false reason={}; Global echo latency unavailable on this handle",
             name, reason);
}

// The line is empty when the open ended before the time-stamp types were asked for.
void log_clock_types(const std::string& line) {
    if (!line.empty()) LOG_INFO(kPcapCapturerLog, "{}", line);
}

}  // namespace

// Writes its log lines at once, which suits a replacement handle in filter_step_once.
// CaptureLoop::open calls open_device itself, because it holds the lines back while the same
// failure repeats.
Result<OpenedCapture> open_capture_device(const CaptureLibrary& library, const std::string& name) {
    std::optional<std::string> clock_reason;
    std::string types_line;
    auto opened = open_device(library, name, clock_reason, types_line);
    log_clock_types(types_line);
    if (clock_reason) warn_unsynchronized(name, *clock_reason);
    return opened;
}

// Takes at most one packet from the handle. False means that none was ready; true means that one
// was consumed, even if no segment came of it, so a caller that empties a handle must go on after
// true. Any status other than 0 or 1 becomes an error.
Result<bool> read_captured_packet(const CaptureLibrary& library, pcap_t* handle, bool synchronized,
                                  int32_t link_type, const std::string& device, CaptureStats& stats,
                                  common::BoundedChannel<CapturedSegment>& channel) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = library.pcap_next_ex(handle, &header, &data);
    if (rc == 0) return false;
    if (rc != 1) return fail("pcap_next_ex ret=" + std::to_string(rc));
    stats.packets_seen.fetch_add(1, std::memory_order_relaxed);
    // Such a packet has been counted as seen, but there is nothing to parse.
    if (header == nullptr || (data == nullptr && header->caplen > 0)) return true;

    const int64_t wall_now = common::unix_time_ms();
    const CaptureTime time = capture_time_from_header(static_cast<int64_t>(header->ts.tv_sec),
                                                      static_cast<int64_t>(header->ts.tv_usec), wall_now);
    // caplen is the number of bytes actually captured. The length on the wire can be larger when
    // the snapshot cut the packet, and reading that far would run past the data.
    auto segment = parse_captured_segment(link_type, std::span<const uint8_t>(data, header->caplen),
                                          time.captured_at_ms);
    if (!segment) return true;
    segment->device = device;
    // fetch_add returns the count before this segment, so the first one gets 1. The check below
    // can then warn at segments 1, 1001, 2001 and so on, if their clock value is missing.
    const uint64_t parsed = stats.segments_parsed.fetch_add(1, std::memory_order_relaxed) + 1;

    // Needs both a synchronized handle and a time that came from the packet header. Otherwise the
    // field stays unset, and the segment is sent all the same.
    if (synchronized && time.header_time_used) {
        segment->capture_clock_ms = common::counter_ms_from_unix_ms(segment->captured_at_ms);
    }
    // Reported once per thousand segments rather than for each.
    if (synchronized && !segment->capture_clock_ms && parsed % 1000 == 1) {
        LOG_WARN(kPcapCapturerLog, "[CAPTURE_CLOCK_INVALID] device={} captured_at_ms={} wall_ms={}", device,
                 segment->captured_at_ms, common::unix_time_ms());
    }
    send_segment(std::move(*segment), stats, channel);
    return true;
}

// ---- capture threads ----

CaptureRunning::~CaptureRunning() {
    // The last holder may be one of these threads, ending; it cannot join itself.
    for (auto& started : threads_) {
        if (!started.thread.joinable()) continue;
        if (started.thread.get_id() == std::this_thread::get_id()) {
            started.thread.detach();
        } else {
            started.thread.join();
        }
    }
}

// The flag is stored first. Taking and releasing the mutex then waits out a sleeper that has
// tested its condition but is not yet waiting; without it the notify could fall into that gap and
// be lost. stop_ is signalled as well, because a worker in pause_after_empty_read waits on
// descriptors and not on the condition variable.
void CaptureRunning::clear() {
    running_.store(false, std::memory_order_release);
    { std::lock_guard lock(sleep_mutex_); }
    wake_.notify_all();
    stop_.signal();
}

// Sleeps the full duration unless the run is stopped; a worker change wakes the thread, but the
// condition sends it back to sleep. False means stopped.
bool CaptureRunning::sleep_while_running(std::chrono::milliseconds duration) {
    std::unique_lock lock(sleep_mutex_);
    wake_.wait_for(lock, duration, [this] { return !is_running(); });
    return is_running();
}

// Read this before looking at the devices and pass it to sleep_until_worker_change, so that a
// change in between is noticed.
uint64_t CaptureRunning::worker_changes() const {
    std::lock_guard lock(sleep_mutex_);
    return worker_changes_;
}

// The count changes under the mutex that the sleepers test it with, so a change cannot slip in
// between their test and their wait.
void CaptureRunning::note_worker_change() {
    {
        std::lock_guard lock(sleep_mutex_);
        ++worker_changes_;
    }
    wake_.notify_all();
}

// Compares counts and does not depend on catching the notify: if 3 was seen and a worker ended
// before this call, the count is 4 and it returns at once. True only says that the run goes on,
// not whether the deadline or a change ended the sleep.
bool CaptureRunning::sleep_until_worker_change(std::chrono::steady_clock::time_point deadline, uint64_t seen) {
    std::unique_lock lock(sleep_mutex_);
    wake_.wait_until(lock, deadline, [this, seen] { return !is_running() || worker_changes_ != seen; });
    return is_running();
}

// Starts a thread that this object will join, and clears away those that have ended, so that
// repeated reopens do not pile up. If the thread cannot start, std::system_error leaves here
// before the list is touched.
void CaptureRunning::start_thread(std::function<void()> body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), ended]() mutable {
        body();
        body = nullptr;  // drops the thread's references before it counts as ended
        ended->store(true, std::memory_order_release);
    });
    std::lock_guard lock(threads_mutex_);
    // The flag is set as the thread's last step, so this join waits only for its exit. The calling
    // thread cannot be among them, since its own flag is still false while its body runs.
    std::erase_if(threads_, [](Started& started) {
        if (!started.ended->load(std::memory_order_acquire)) return false;
        started.thread.join();
        return true;
    });
    threads_.push_back(Started{std::move(thread), std::move(ended)});
}

// Joins outside the lock, because a thread being waited for may itself be in start_thread, which
// needs that mutex. A worker added in this way during one round is found in the next, and the loop
// ends when a round finds no threads.
void CaptureRunning::stop_and_join() {
    clear();
    for (;;) {
        std::vector<Started> taken;
        {
            std::lock_guard lock(threads_mutex_);
            taken.swap(threads_);
        }
        if (taken.empty()) return;
        for (auto& started : taken) {
            // A thread that stops its own run cannot join itself, so it is let go instead.
            if (started.thread.get_id() == std::this_thread::get_id()) {
                started.thread.detach();
            } else {
                started.thread.join();
            }
        }
    }
}

// The compare-exchange on worker_active claims the device, and a call that finds it claimed does
// nothing. The claim is given back by the worker when its open fails or its loop ends, or here if
// no thread could be started.
void spawn_capture_worker(const CaptureDevice& device, std::shared_ptr<const CaptureLibrary> library,
                          std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CaptureRunning> running,
                          std::shared_ptr<CaptureStats> stats, std::shared_ptr<CombatPortDetector> detector) {
    bool idle = false;
    if (!stats->worker_active.compare_exchange_strong(idle, true)) return;
    stats->last_activity.set(std::chrono::steady_clock::now());

    // stats and running are copied, not moved, because the code below still uses them. The name
    // test also marks as loopback a device that lacks the flag but has the word in its name.
    CaptureWorker worker{device.name,
                         display_name(device),
                         std::move(library),
                         stats,
                         running,
                         std::move(detector),
                         std::move(sender),
                         device.loopback || contains(ascii_lower(device.name), "loopback")};
    try {
        running->start_thread([worker = std::move(worker)]() mutable { run_capture_loop(std::move(worker)); });
    } catch (const std::system_error& error) {
        // Give the device back so that the rediscovery tries it again.
        const std::string text = std::string("capture thread could not start: ") + error.what();
        stats->last_error.set(text);
        stats->last_activity.set(std::chrono::steady_clock::now());
        // The failure count and the times are written before the claim is dropped, and the note
        // comes last: the rediscovery thread it wakes works out the next try from these values.
        stats->open_failures.fetch_add(1);
        stats->worker_active.store(false);
        running->note_worker_change();
        LOG_WARN(kPcapCapturerLog, "Failed to open capture on {}: {}", display_name(device), text);
    }
}

// The loop object lives on this thread's stack, so its destructor closes the handle on whatever
// way the thread leaves.
void run_capture_loop(CaptureWorker worker) {
    common::set_thread_name("cap:" + worker.name);
    CaptureLoop loop(std::move(worker));
    if (loop.open()) loop.run();
}

CaptureLoop::CaptureLoop(CaptureWorker worker) : worker_(std::move(worker)) {}

CaptureLoop::~CaptureLoop() { close(); }

// May be called twice: run() closes early, and the destructor then finds a null handle.
void CaptureLoop::close() {
    if (handle_ != nullptr) worker_.library->pcap_close(handle_);
    handle_ = nullptr;
}

// Opens the handle and prepares it for run(), which must follow only on true. On false the device
// has been given back already and the rediscovery decides when to try again.
bool CaptureLoop::open() {
    const CaptureLibrary& library = *worker_.library;
    CaptureStats& stats = *worker_.stats;
    std::optional<std::string> clock_reason;
    std::string types_line;
    auto opened = open_device(library, worker_.name, clock_reason, types_line);
    if (!opened) {
        stats.last_error.set(opened.error());
        stats.last_activity.set(std::chrono::steady_clock::now());
        // A device that is down fails alike on every rediscovery scan: its
        // lines are written once, and again when the failure changes.
        std::string failure = types_line + '\n' + clock_reason.value_or("") + '\n' + opened.error();
        // The text is kept in the shared stats, which outlive this worker, so the next worker for
        // the same device can compare against it.
        if (stats.reported_open_failure.get() != failure) {
            stats.reported_open_failure.set(std::move(failure));
            log_clock_types(types_line);
            if (clock_reason) warn_unsynchronized(worker_.name, *clock_reason);
            LOG_WARN(kPcapCapturerLog, "Failed to open capture on {}: {}", worker_.display_name, opened.error());
        }
        // The count must be up to date before worker_active falls, since next_rediscovery_scan
        // reads it to find the retry time as soon as the device looks free.
        stats.open_failures.fetch_add(1);
        stats.worker_active.store(false);
        worker_.running->note_worker_change();
        return false;
    }
    // A success wipes the failure history: the next failure is logged again, and its retry starts
    // from the shortest gap.
    stats.reported_open_failure.set(std::nullopt);
    stats.open_failures.store(0);
    log_clock_types(types_line);
    if (clock_reason) warn_unsynchronized(worker_.name, *clock_reason);
    handle_ = opened->handle;
    synchronized_ = opened->synchronized;
    stats.worker_active.store(true);
    stats.last_error.set(std::nullopt);
    LOG_INFO(kPcapCapturerLog, "Capture active on {}", worker_.display_name);

    link_ = library.pcap_datalink(handle_);
    LOG_INFO(kPcapCapturerLog, "[CAPTURE_LINK] device={} datalink={}", common::debug_quoted(worker_.display_name),
             link_);
    // The pointer is null where the library lacks this call. A refusal is only logged, and capture
    // goes on with the buffer the handle has.
    if (library.pcap_setbuff != nullptr && library.pcap_setbuff(handle_, kKernelBufferBytes) != 0) {
        LOG_WARN(kPcapCapturerLog, "[CAPTURE_BUFFER] {}: {}", worker_.display_name,
                 capture_error_text(library, handle_));
    }
    std::array<char, kErrorBufferBytes> error{};
    // Changing filters depends on this mode, as draining an old handle must end when it is empty.
    // Without it choose_capture_filter stays with plain TCP, and the reads pace the loop by their
    // own time-out.
    nonblocking_ = library.pcap_setnonblock(handle_, 1, error.data()) == 0;
    if (!nonblocking_) {
        LOG_WARN(kPcapCapturerLog, "[CAPTURE_FILTER] could not enable nonblocking polling on {}", worker_.display_name);
    }
    return true;
}

// Both times lie one full period back, so the filter and statistics steps are due in the very
// first round, before the first read. No change count has been seen yet, so any count differs from
// it.
CaptureSchedule CaptureSchedule::starting(Clock::time_point now) {
    return CaptureSchedule{now - kFilterStepPeriod, now - kStatsStepPeriod, std::nullopt, false};
}

// A step is wanted when the detector has changed or the last step did not settle, but not sooner
// than one period after the last. A burst of changes thus costs one step, and a failed replacement
// is retried at the same pace.
bool CaptureSchedule::filter_due(Clock::time_point now, uint64_t changes) const {
    const bool wanted = filter_seen != changes || !filter_settled;
    return wanted && now - filter_at >= kFilterStepPeriod;
}

bool CaptureSchedule::stats_due(Clock::time_point now) const { return now - stats_at >= kStatsStepPeriod; }

// Has to use the same condition as filter_due, or a worker would sleep past a filter step that is
// waiting. With statistics due in 800 ms and a wanted filter step in 200 ms it gives 200 ms; once
// the filter is settled, 800 ms.
CaptureSchedule::Clock::time_point CaptureSchedule::next_step(uint64_t changes) const {
    auto next = stats_at + kStatsStepPeriod;
    if (filter_seen != changes || !filter_settled) next = std::min(next, filter_at + kFilterStepPeriod);
    return next;
}

// Each round runs the steps that are due and then reads one packet. It pauses only after an empty
// read, so a busy device is read without a break while the steps still get their turn.
void CaptureLoop::run() {
    using Clock = std::chrono::steady_clock;
    CombatPortDetector& detector = *worker_.detector;
    // Wakes the wait in pause_after_empty_read when the detector changes. The listener holds its
    // own reference to the wake object and none to this loop.
    const uint64_t listener = detector.add_change_listener([wake = detector_wake_] { wake->signal(); });
    auto schedule = CaptureSchedule::starting(Clock::now());
    while (worker_.running->is_running()) {
        const auto now = Clock::now();
        // Read before the step: a change made during it is seen next time.
        const uint64_t changes = detector.change_count();
        if (schedule.filter_due(now, changes)) {
            // Set before the step and whatever its outcome, so a failing step waits out the period
            // instead of running in each round.
            schedule.filter_at = now;
            schedule.filter_seen = changes;
            filter_step();
            schedule.filter_settled = filter_settled_;
        }
        if (schedule.stats_due(now)) {
            schedule.stats_at = now;
            stats_step();
        }
        auto read = read_step();
        // A read error ends this worker for good. The device is free again afterwards, and the
        // rediscovery opens it anew after its retry gap.
        if (!read) {
            worker_.stats->last_error.set(read.error());
            LOG_WARN(kPcapCapturerLog, "Capture error on {}: {}", worker_.display_name, read.error());
            break;
        }
        // A blocking handle has already waited for its read time-out, so only a nonblocking one
        // needs a pause.
        if (!*read && nonblocking_) pause_after_empty_read(schedule.next_step(changes));
    }
    detector.remove_change_listener(listener);
    // The handle is closed before worker_active falls, so a new worker for this device never
    // starts while the old handle is open. The activity time is set in between, so that the retry
    // gap counts from now.
    close();
    worker_.stats->last_activity.set(Clock::now());
    worker_.stats->worker_active.store(false);
    worker_.running->note_worker_change();
    LOG_INFO(kPcapCapturerLog, "Capture stopped on {}", worker_.display_name);
}

void CaptureLoop::pause_after_empty_read(std::chrono::steady_clock::time_point next_step) const {
    // Waiting on the handle wakes this thread when packets are ready, when
    // the port detector changes or at the stop, not on a timer; it still
    // runs the next due step on time.
    using SelectableFd = int (*)(pcap_t*);
    // Looked up by name, as not every pcap library has it. Without it, or when the handle has no
    // such descriptor, a short fixed sleep takes its place.
    const auto selectable_fd = reinterpret_cast<SelectableFd>(worker_.library->symbol("pcap_get_selectable_fd"));
    const int fd = selectable_fd != nullptr ? selectable_fd(handle_) : -1;
    if (fd < 0) {
        std::this_thread::sleep_for(kEmptyReadPause);
        return;
    }
    // Rounded up so that the wait does not end just short of the step: 0.4 ms left becomes 1 ms
    // and not 0, which would make the loop spin. An overdue step gives a negative value, which is
    // raised to zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_step - std::chrono::steady_clock::now());
    common::wait_any_readable({fd, detector_wake_->fd(), worker_.running->stop_fd()},
                              std::max(left, std::chrono::milliseconds::zero()));
    // The loop reads the change count next, so a signal taken here is not lost.
    detector_wake_->drain();
}

Result<bool> CaptureLoop::read_step() {
    return read_captured_packet(*worker_.library, handle_, synchronized_, link_, worker_.display_name,
                                *worker_.stats, *worker_.sender);
}

// Leaves filter_settled_ false, so the replacement is tried again after the next filter period.
void CaptureLoop::filter_failed(const std::string& error) const {
    LOG_WARN(kPcapCapturerLog, "[CAPTURE_FILTER] device={} replacement failed, old handle retained: {}",
             common::debug_quoted(worker_.display_name), error);
}

// Call this only once handle_ carries the filter. It clears last_error unless the drain of the old
// handle left a problem to show.
void CaptureLoop::commit_filter(const std::string& filter, std::optional<std::string> drain_problem) {
    current_filter_ = filter;
    worker_.stats->filter_text.set(filter);
    worker_.stats->last_error.set(std::move(drain_problem));
    LOG_INFO(kPcapCapturerLog, "[CAPTURE_FILTER] device={} filter={}", common::debug_quoted(worker_.display_name),
             filter);
    first_filter_ = false;
    filter_settled_ = true;
}

// Moves what the old handle still holds into the channel before it is closed. The limit is needed
// because that handle goes on receiving and might never run empty on a busy device. A returned
// text is a note for last_error; the caller swaps the handles all the same.
std::optional<std::string> CaptureLoop::drain(pcap_t* handle, bool synchronized, int32_t link) {
    for (int reads = 0; reads < kFilterDrainLimit; ++reads) {
        auto read = read_captured_packet(*worker_.library, handle, synchronized, link, worker_.display_name,
                                         *worker_.stats, *worker_.sender);
        if (!read) return read.error();
        if (!*read) return std::nullopt;
    }
    record_capture_loss(common::unix_time_ms(), kLossFilterDrainLimit, 0, 0.0);
    return std::string("old capture drain limit");
}

// The flag falls first, so every early return in filter_step_once counts as unsettled. It rises
// again only when the filter is unchanged or committed.
void CaptureLoop::filter_step() {
    filter_settled_ = false;
    filter_step_once();
}

void CaptureLoop::filter_step_once() {
    const CaptureLibrary& library = *worker_.library;
    // Two short reads; no library call while the detector's mutex is held.
    auto owned = worker_.detector->owned_sockets();
    std::optional<uint16_t> server_port;
    if (auto flow = worker_.detector->confirmed_flow()) server_port = flow->src_port;

    const std::string filter = choose_capture_filter(worker_.loopback, nonblocking_, owned, server_port, link_);
    // Filters are compared as text. build_socket_filter sorts its clauses, so the same sockets in
    // another order do not cause a replacement.
    if (current_filter_ == filter) {
        filter_settled_ = true;
        return;
    }

    // No earlier filter is in force whose packets would have to be kept, so the first one goes
    // straight onto the open handle.
    if (first_filter_) {
        auto applied = apply_capture_filter(library, handle_, filter);
        if (!applied) return filter_failed(applied.error());
        return commit_filter(filter, std::nullopt);
    }

    // A new filter goes on a second handle, so that what the old one holds
    // still reaches the dispatcher.
    auto opened = open_capture_device(library, worker_.name);
    if (!opened) return filter_failed(opened.error());
    pcap_t* replacement = opened->handle;
    std::array<char, kErrorBufferBytes> error{};
    // The replacement must be nonblocking as well, or a later drain of it could wait for packets.
    // Until the swap below, each failure closes only the replacement and the old handle keeps
    // capturing.
    if (library.pcap_setnonblock(replacement, 1, error.data()) != 0) {
        library.pcap_close(replacement);
        return filter_failed("replacement handle is not nonblocking");
    }
    if (auto applied = apply_capture_filter(library, replacement, filter); !applied) {
        library.pcap_close(replacement);
        return filter_failed(applied.error());
    }
    const int32_t replacement_link = library.pcap_datalink(replacement);
    // The replacement is already capturing with its filter when the old handle is drained, so the
    // two overlap instead of leaving a gap. The drain needs the old handle's link type and clock
    // state, which is why the members change only afterwards.
    auto drain_problem = drain(handle_, synchronized_, link_);
    library.pcap_close(handle_);
    handle_ = replacement;
    synchronized_ = opened->synchronized;
    link_ = replacement_link;
    nonblocking_ = true;
    commit_filter(filter, std::move(drain_problem));
}

// The counters are stored, not added up: pcap counts per handle, so they start again when a filter
// change swaps it. On failure the last numbers stay in place with stats_available false; on
// success that flag is raised last.
void CaptureLoop::stats_step() {
    const CaptureLibrary& library = *worker_.library;
    CaptureStats& stats = *worker_.stats;
    pcap_stat counts{};
    if (library.pcap_stats(handle_, &counts) != 0) {
        stats.stats_available.store(false);
        stats.stats_error.set(capture_error_text(library, handle_));
        return;
    }
    stats.driver_received.store(counts.ps_recv);
    stats.driver_drops.store(counts.ps_drop);
    stats.interface_drops.store(counts.ps_ifdrop);
    stats.stats_error.set(std::nullopt);
    stats.stats_available.store(true);
}

// `port` is ignored without has_port. On a link other than Ethernet, port 5000 gives "tcp port
// 5000", which matches it as source or destination.
std::string build_port_filter(bool has_port, uint16_t port, int32_t link_type) {
    const std::string base = has_port ? "tcp port " + std::to_string(port) : std::string("tcp");
    return vlan_wrapped(base, link_type);
}

// Needs at least one socket: an empty list would give "tcp and ()", which does not compile, so
// choose_capture_filter handles that case first. The clauses name no direction, so each one
// matches both sides of its connection.
std::string build_socket_filter(const std::vector<SocketKey>& sockets, int32_t link_type) {
    std::vector<std::string> clauses;
    clauses.reserve(sockets.size());
    for (const SocketKey& key : sockets) {
        clauses.push_back("(host " + format_ipv4(key.local) + " and host " + format_ipv4(key.remote) + " and port " +
                          std::to_string(key.local_port) + " and port " + std::to_string(key.remote_port) + ")");
    }
    // Sorted and without duplicates, so that equal sets of sockets give equal text for the
    // comparison in filter_step_once.
    std::sort(clauses.begin(), clauses.end());
    clauses.erase(std::unique(clauses.begin(), clauses.end()), clauses.end());
    std::string joined;
    for (size_t i = 0; i < clauses.size(); ++i) {
        if (i) joined += " or ";
        joined += clauses[i];
    }
    return vlan_wrapped("tcp and (" + joined + ")", link_type);
}

// Picks the narrowest filter that the known facts allow. Loopback devices and blocking handles
// stay on plain TCP. Without a socket list the server port is used if there is one; a list that is
// present but empty widens to all TCP even when the port is known. Otherwise only the listed
// sockets pass.
std::string choose_capture_filter(bool loopback, bool nonblocking, const std::optional<std::vector<SocketKey>>& owned,
                                  std::optional<uint16_t> server_port, int32_t link_type) {
    if (loopback || !nonblocking) return build_port_filter(false, 0, link_type);
    if (!owned) return build_port_filter(server_port.has_value(), server_port.value_or(0), link_type);
    if (owned->empty()) return build_port_filter(false, 0, link_type);
    return build_socket_filter(*owned, link_type);
}

// Compiles the text and installs it on the handle, returning the same text on success. A nul is
// refused first, because pcap would silently compile only the part before it.
Result<std::string> apply_capture_filter(const CaptureLibrary& library, pcap_t* handle, const std::string& filter) {
    if (auto nul = filter.find('\0'); nul != std::string::npos) {
        return fail("nul byte found in provided data at position: " + std::to_string(nul));
    }
    bpf_program program{};
    // The 1 asks pcap to optimise the program. The netmask matters only for IPv4 broadcast tests,
    // which the filters built here do not use.
    int rc = library.pcap_compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    if (rc == 0) {
        // The compiled program is freed whether or not it could be installed, but only after a
        // compile that succeeded.
        rc = library.pcap_setfilter(handle, &program);
        library.pcap_freecode(&program);
    }
    if (rc != 0) return fail(capture_error_text(library, handle));
    return filter;
}

// ---- capture start and rediscovery ----

PcapCapturer::PcapCapturer(std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CombatPortDetector> detector,
                           std::vector<std::string> library_names)
    : sender_(std::move(sender)),
      detector_(std::move(detector)),
      library_names_(std::move(library_names)),
      running_(std::make_shared<CaptureRunning>(false)),
      stats_list_(std::make_shared<CaptureStatsList>()) {}

// Blocks until the threads of the current run have ended.
PcapCapturer::~PcapCapturer() { stop_capture(*this); }

// Returns a shared reference, so a caller keeps the run it got even if a later start replaces it.
std::shared_ptr<CaptureRunning> PcapCapturer::running() const {
    std::lock_guard lock(running_mutex_);
    return running_;
}

std::shared_ptr<CaptureStatsList> PcapCapturer::stats_list() const {
    std::lock_guard lock(stats_mutex_);
    return stats_list_;
}

std::optional<std::string> PcapCapturer::startup_error() const {
    std::lock_guard lock(error_mutex_);
    return startup_error_;
}

// Does nothing while a run is active. A failure to load the library or to list the devices is kept
// as the startup error and clears the new run, so a later call can try again.
void start_capture(PcapCapturer& capturer) {
    std::shared_ptr<CaptureRunning> running;
    {
        std::lock_guard lock(capturer.running_mutex_);
        // The test and the replacement share one lock, so of two starts at the same time only one
        // goes on.
        if (capturer.running_->is_running()) return;
        // Threads of an earlier start keep reading their own flag.
        capturer.running_ = std::make_shared<CaptureRunning>(true);
        running = capturer.running_;
    }
    auto set_error = [&](std::optional<std::string> text) {
        std::lock_guard lock(capturer.error_mutex_);
        capturer.startup_error_ = std::move(text);
    };
    set_error(std::nullopt);

    auto loaded = load_capture_library(capturer.library_names_);
    if (!loaded) {
        set_error(loaded.error());
        LOG_ERROR(kPcapCapturerLog, "{}", loaded.error());
        running->clear();
        return;
    }
    std::shared_ptr<const CaptureLibrary> library = std::move(*loaded);
    auto listed = list_capture_devices(*library);
    if (!listed) {
        set_error(listed.error());
        LOG_ERROR(kPcapCapturerLog, "Failed to list devices: {}", listed.error());
        running->clear();
        return;
    }

    std::vector<CaptureDevice> devices;
    std::copy_if(listed->begin(), listed->end(), std::back_inserter(devices),
                 [](const CaptureDevice& device) { return device.has_addresses; });
    if (devices.empty()) {
        // The rediscovery still runs and opens devices that get an address later.
        set_error(std::string("No capture devices found with addresses"));
        LOG_ERROR(kPcapCapturerLog, "No capture devices found with addresses");
    }

    std::vector<std::shared_ptr<CaptureStats>> handles;
    // handles[i] belongs to devices[i]; the start loop below relies on this pairing.
    for (const auto& device : devices) handles.push_back(std::make_shared<CaptureStats>(device));
    // The rediscovery thread gets this same list, so devices it adds later are visible through
    // stats_list().
    auto stats_list = std::make_shared<CaptureStatsList>();
    stats_list->items = handles;
    {
        std::lock_guard lock(capturer.stats_mutex_);
        capturer.stats_list_ = stats_list;
    }

    LOG_INFO(kPcapCapturerLog, "Found {} capture devices", devices.size());
    std::vector<std::string> labels;
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto label = classify_accelerator_adapter(devices[i]);
        LOG_INFO(kPcapCapturerLog, "  [{}] {} (loopback={}, addresses={}, accelerator={})", i, display_name(devices[i]),
                 devices[i].loopback, devices[i].has_addresses, label.value_or("-"));
        if (label) labels.push_back(*label);
    }
    if (!labels.empty()) {
        // Several adapters can carry one label; sorting brings them together so that each label is
        // named once.
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        std::string joined;
        for (size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
        LOG_INFO(kPcapCapturerLog,
                 "[ACCELERATOR] adapters present: {} \u2014 if the meter stays empty, the game stream is most likely "
                 "inside one of these",
                 joined);
    }

    // Virtual devices start in this loop. The physical ones are collected and follow after
    // kPhysicalStartDelay on a thread of their own, or without delay if there is no virtual
    // device.
    std::vector<DeviceToStart> physical;
    bool any_virtual = false;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (is_virtual_adapter(devices[i])) {
            any_virtual = true;
            spawn_capture_worker(devices[i], library, capturer.sender_, running, handles[i], capturer.detector_);
        } else {
            physical.push_back(DeviceToStart{devices[i], handles[i]});
        }
    }
    const auto& sender = capturer.sender_;
    const auto& detector = capturer.detector_;
    try {
        if (any_virtual) {
            running->start_thread([physical = std::move(physical), library, sender, running, detector]() mutable {
                start_physical_capture(std::move(physical), library, sender, running, detector);
            });
        } else {
            for (const auto& start : physical) {
                spawn_capture_worker(start.device, library, sender, running, start.stats, detector);
            }
        }
        // Should a scan reach a waiting physical device first, the claim in spawn_capture_worker
        // turns the later start into a no-op.
        running->start_thread([running, stats_list, library, sender, detector] {
            run_capture_rediscovery(running, stats_list, library, sender, detector);
        });
    } catch (const std::system_error& error) {
        const std::string text = std::string("capture thread could not start: ") + error.what();
        set_error(text);
        LOG_ERROR(kPcapCapturerLog, "{}", text);
    }
}

// running() has released its mutex before the join begins, so other callers can still ask for the
// run while this one waits. Before any start there are no threads, and it returns at once.
void stop_capture(PcapCapturer& capturer) { capturer.running()->stop_and_join(); }

// Waits first, then opens the devices one by one. A stop ends the wait early and is tested again
// before each device.
void start_physical_capture(std::vector<DeviceToStart> devices, std::shared_ptr<const CaptureLibrary> library,
                            std::shared_ptr<SegmentChannel> sender, std::shared_ptr<CaptureRunning> running,
                            std::shared_ptr<CombatPortDetector> detector) {
    common::set_thread_name("cap-physical");
    if (!running->sleep_while_running(kPhysicalStartDelay)) return;
    for (const auto& start : devices) {
        if (!running->is_running()) return;
        LOG_INFO(kPcapCapturerLog, "Starting capture on physical device: {}", display_name(start.device));
        spawn_capture_worker(start.device, library, sender, running, start.stats, detector);
    }
}

// Sleeps until the next scan is due, then lists the devices and starts workers for those that have
// an address, no worker and a retry gap that has passed. It returns once the run is cleared.
void run_capture_rediscovery(std::shared_ptr<CaptureRunning> running, std::shared_ptr<CaptureStatsList> stats_list,
                             std::shared_ptr<const CaptureLibrary> library, std::shared_ptr<SegmentChannel> sender,
                             std::shared_ptr<CombatPortDetector> detector) {
    common::set_thread_name("cap-rediscover");
    using Clock = std::chrono::steady_clock;
    auto last_scan = Clock::now();
    for (;;) {
        // Taken before the devices are looked at: a worker that ends after
        // that wakes the sleep below.
        const uint64_t seen = running->worker_changes();
        const auto due = next_rediscovery_scan(last_scan, stats_list->snapshot());
        if (Clock::now() < due) {
            // After a wake the due time is worked out again, since a worker that has just ended
            // can bring the next scan forward.
            if (!running->sleep_until_worker_change(due, seen)) return;
            continue;
        }
        if (!running->is_running()) return;
        const auto now = Clock::now();
        // Set before the listing, so a failed one also waits for the next gap instead of repeating
        // at once.
        last_scan = now;
        auto listed = list_capture_devices(*library);
        if (!listed) {
            LOG_WARN(kPcapCapturerLog, "[CAPTURE_REDISCOVERY] {}", listed.error());
            continue;
        }
        forget_vanished_open_failures(*stats_list, *listed);
        for (const auto& device : *listed) {
            if (!device.has_addresses) continue;
            std::shared_ptr<CaptureStats> stats;
            {
                // The lock covers only the search and the insertion; the worker is started after
                // it is released.
                std::lock_guard lock(stats_list->mutex);
                auto found = std::find_if(stats_list->items.begin(), stats_list->items.end(),
                                          [&](const auto& item) { return item->name == device.name; });
                if (found != stats_list->items.end()) {
                    stats = *found;
                } else {
                    stats = std::make_shared<CaptureStats>(device);
                    stats_list->items.push_back(stats);
                }
            }
            // Leaves only the device loop. The outer loop then finds the run stopped and returns.
            if (!running->is_running()) break;
            if (stats->worker_active.load()) continue;
            auto last = stats->last_activity.get();
            // A device seen for the first time has no activity and is opened without waiting.
            if (!last || now - *last >= rediscovery_retry_gap(stats->open_failures.load())) {
                // A device that stays down is retried quietly: its failure
                // was written once, and a change of it is written again.
                if (!stats->reported_open_failure.get()) {
                    LOG_INFO(kPcapCapturerLog, "[CAPTURE_REDISCOVERY] opening {}", display_name(device));
                }
                spawn_capture_worker(device, library, sender, running, stats, detector);
            }
        }
    }
}

// Doubles the gap for each failure after the first: 0 or 1 failures give the minimum, 2 give twice
// and 3 four times that. The loop stops at the cap, so a large count cannot overflow the gap, and
// the last line trims a final doubling that went past it.
std::chrono::milliseconds rediscovery_retry_gap(uint32_t open_failures) {
    std::chrono::milliseconds gap = kRediscoveryMinGap;
    for (uint32_t n = 1; n < open_failures && gap < kRediscoveryMaxBackoff; ++n) gap *= 2;
    return std::min<std::chrono::milliseconds>(gap, kRediscoveryMaxBackoff);
}

// Gives the forced scan time, or an earlier one if a device without a worker can be retried
// sooner. Say the minimum gap is 5 s and the forced gap 60 s: after a scan at second 0, a worker
// that ended at second 20 without open failures makes the next scan due at second 25.
std::chrono::steady_clock::time_point next_rediscovery_scan(
    std::chrono::steady_clock::time_point last_scan, const std::vector<std::shared_ptr<CaptureStats>>& devices) {
    auto due = last_scan + kRediscoveryForcedGap;
    for (const auto& stats : devices) {
        // Early scans only for a device whose worker ended a while ago.
        if (stats->worker_active.load()) continue;
        const auto last = stats->last_activity.get();
        if (last) {
            const auto retry = *last + rediscovery_retry_gap(stats->open_failures.load());
            // The inner max keeps scans at least the minimum gap apart, even when a retry is long
            // overdue.
            due = std::min(due, std::max(last_scan + kRediscoveryMinGap, retry));
        }
    }
    return due;
}

// A device that is gone or has lost its addresses starts afresh when it returns: its next failure
// is logged again and its retry gap is the shortest. The stats entry itself stays in the list.
void forget_vanished_open_failures(const CaptureStatsList& list, const std::vector<CaptureDevice>& listed) {
    std::lock_guard lock(list.mutex);
    for (const auto& stats : list.items) {
        const bool present = std::any_of(listed.begin(), listed.end(), [&](const CaptureDevice& device) {
            return device.has_addresses && device.name == stats->name;
        });
        if (!present) {
            stats->reported_open_failure.set(std::nullopt);
            stats->open_failures.store(0);
        }
    }
}

// A missing value and one of white space alone both clear the choice. The trimmed view points into
// `device`, so it is copied into a string of its own.
void set_manual_device_value(CombatPortDetector& detector, std::optional<std::string> device) {
    std::optional<std::string> chosen;
    if (device) {
        const std::string_view trimmed = common::trim_white_space(*device);
        if (!trimmed.empty()) chosen = std::string(trimmed);
    }
    detector.set_manual_device(std::move(chosen));
}

}  // namespace capture
