#include "capture/pcap_capturer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "capture/text_form.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kTarget = "capture::pcap_capturer";
constexpr size_t kErrorBufferBytes = 256;
constexpr int kMaxTimestampTypes = 64;

struct AcceleratorRow {
    const char* label;
    std::vector<std::string_view> keywords;       // substrings of "name description"
    std::vector<std::string_view> name_prefixes;  // Linux interface names
};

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

constexpr std::array<std::string_view, 8> kGenericTunnelWords = {
    "vpn", "tunnel", "tailscale", "zerotier", "sing-box", "proxifier", "nordlynx", "hamachi"};

// Tunnel devices on Linux carry their kind in the interface name: tun0,
// tap0, ppp0, ZeroTier's zt..., utun, ipsec0.
constexpr std::array<std::string_view, 6> kGenericTunnelPrefixes = {"tun", "tap", "ppp", "zt", "utun", "ipsec"};

constexpr std::array<std::string_view, 5> kVirtualAdapterWords = {"loopback", "tap-windows", "tap", "wintun",
                                                                  "wireguard"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool starts_with_any(std::string_view text, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::string buffer_text(const std::array<char, kErrorBufferBytes>& buffer) {
    return utf8_lossy(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
}

struct SynchronizedApi {
    decltype(&::pcap_create) create = nullptr;
    decltype(&::pcap_activate) activate = nullptr;
    decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
    decltype(&::pcap_set_promisc) set_promisc = nullptr;
    decltype(&::pcap_set_timeout) set_timeout = nullptr;
    decltype(&::pcap_set_tstamp_type) set_tstamp_type = nullptr;
    decltype(&::pcap_tstamp_type_name_to_val) tstamp_type_name_to_val = nullptr;
};

template <typename Fn>
bool look_up(const CaptureLibrary& library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(library.symbol(name));
    return slot != nullptr;
}

struct TimestampChoice {
    int type = 0;
    const char* name = "";
    const char* precision = "";
};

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
std::optional<std::vector<int>> supported_timestamp_types(const CaptureLibrary& library, pcap_t* handle,
                                                          const std::string& name, int preferred) {
    decltype(&::pcap_list_tstamp_types) list_types = nullptr;
    decltype(&::pcap_free_tstamp_types) free_types = nullptr;
    if (!look_up(library, "pcap_list_tstamp_types", list_types) ||
        !look_up(library, "pcap_free_tstamp_types", free_types)) {
        LOG_INFO(kTarget, "[CAPTURE_CLOCK_TYPES] device={} enumeration_api=false preferred={}", debug_quoted(name),
                 preferred);
        return std::nullopt;
    }
    int* values = nullptr;
    const int count = list_types(handle, &values);
    std::optional<std::vector<int>> types;
    if (count == 0) {
        types.emplace();
    } else if (count >= 1 && count <= kMaxTimestampTypes && values != nullptr) {
        types.emplace(values, values + count);
    }
    LOG_INFO(kTarget, "[CAPTURE_CLOCK_TYPES] device={} count={} supported={} preferred={}", debug_quoted(name), count,
             join_types(types), preferred);
    if (values != nullptr) free_types(values);
    return types;
}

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
                                               std::string& reason) {
    SynchronizedApi api;
    if (!look_up(library, "pcap_create", api.create) || !look_up(library, "pcap_activate", api.activate) ||
        !look_up(library, "pcap_set_snaplen", api.set_snaplen) ||
        !look_up(library, "pcap_set_promisc", api.set_promisc) ||
        !look_up(library, "pcap_set_timeout", api.set_timeout) ||
        !look_up(library, "pcap_set_tstamp_type", api.set_tstamp_type) ||
        !look_up(library, "pcap_tstamp_type_name_to_val", api.tstamp_type_name_to_val)) {
        reason = loader_error_text("dlsym");
        return std::nullopt;
    }
    const int hi = api.tstamp_type_name_to_val("host_hiprec");
    const int lo = api.tstamp_type_name_to_val("host_lowprec");
    const int host = api.tstamp_type_name_to_val("host");

    std::array<char, kErrorBufferBytes> error{};
    pcap_t* handle = api.create(name.c_str(), error.data());
    if (handle == nullptr) {
        reason = buffer_text(error);
        return std::nullopt;
    }
    auto give_up = [&](std::string why) {
        reason = std::move(why);
        library.pcap_close(handle);
        return std::nullopt;
    };

    auto types = supported_timestamp_types(library, handle, name, hi);
    auto choice = choose_timestamp_type(types, hi, lo, host);
    if (!choice) return give_up("no explicitly supported synchronized timestamp type");

    auto stage = [&](const char* what, int rc) -> std::optional<std::string> {
        if (rc == 0) return std::nullopt;
        return std::string(what) + " status=" + std::to_string(rc) + ": " + capture_error_text(library, handle);
    };
    std::optional<std::string> failed = stage("snaplen", api.set_snaplen(handle, kSnapLength));
    if (!failed) failed = stage("promisc", api.set_promisc(handle, 1));
    if (!failed) failed = stage("timeout", api.set_timeout(handle, kReadTimeoutMs));
    if (!failed) failed = stage("timestamp", api.set_tstamp_type(handle, choice->type));
    // The kernel buffer size can only be set before activation here; the
    // immediate mode hands packets over without waiting for a full block.
    decltype(&::pcap_set_buffer_size) set_buffer_size = nullptr;
    if (!failed && look_up(library, "pcap_set_buffer_size", set_buffer_size)) {
        failed = stage("buffer", set_buffer_size(handle, kKernelBufferBytes));
    }
    decltype(&::pcap_set_immediate_mode) set_immediate_mode = nullptr;
    if (!failed && look_up(library, "pcap_set_immediate_mode", set_immediate_mode)) {
        failed = stage("immediate", set_immediate_mode(handle, 1));
    }
    if (failed) return give_up(*failed);

    // Warnings count as failures: the handle may not be what was asked for.
    const int rc = api.activate(handle);
    if (rc != 0) return give_up("activate status=" + std::to_string(rc) + ": " + capture_error_text(library, handle));

    LOG_INFO(kTarget, "[CAPTURE_CLOCK] device={} timestamp={} synchronized=true precision={}", debug_quoted(name),
             choice->name, choice->precision);
    return OpenedCapture{handle, true};
}

void send_segment(CapturedSegment segment, CaptureStats& stats, common::BoundedChannel<CapturedSegment>& channel) {
    if (!channel.try_send(std::move(segment))) stats.channel_drops.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string display_name(const CaptureDevice& device) {
    return device.description.empty() ? device.name : device.description;
}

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
        devices.push_back(CaptureDevice{utf8_lossy_c(node->name), utf8_lossy_c(node->description),
                                        node->addresses != nullptr, (node->flags & PCAP_IF_LOOPBACK) != 0});
    }
    library.pcap_freealldevs(list);
    return devices;
}

std::optional<std::string> classify_accelerator_adapter(const CaptureDevice& device) {
    const std::string text = unicode_lower(device.name + " " + device.description);
    const std::string name = unicode_lower(device.name);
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

bool is_virtual_adapter(const CaptureDevice& device) {
    if (device.loopback) return true;
    if (contains(unicode_lower(device.name), "loopback")) return true;
    const std::string shown = unicode_lower(display_name(device));
    for (auto word : kVirtualAdapterWords) {
        if (contains(shown, word)) return true;
    }
    return classify_accelerator_adapter(device).has_value();
}

std::string capture_error_text(const CaptureLibrary& library, pcap_t* handle) {
    const char* text = library.pcap_geterr(handle);
    if (text == nullptr) return "pcap error unavailable";
    return utf8_lossy_c(text);
}

Result<OpenedCapture> open_capture_device(const CaptureLibrary& library, const std::string& name) {
    if (auto nul = name.find('\0'); nul != std::string::npos) {
        return fail("Invalid device name: nul byte found in provided data at position: " + std::to_string(nul));
    }
    std::string reason;
    if (auto opened = open_synchronized(library, name, reason)) return *opened;

    LOG_WARN(kTarget,
             "[CAPTURE_CLOCK] device={} synchronized=false reason={}; Global echo latency unavailable on this handle",
             name, reason);
    std::array<char, kErrorBufferBytes> error{};
    pcap_t* handle = library.pcap_open_live(name.c_str(), kSnapLength, 1, kReadTimeoutMs, error.data());
    if (handle == nullptr) return fail("pcap_open_live failed: " + buffer_text(error));
    return OpenedCapture{handle, false};
}

Result<bool> read_captured_packet(const CaptureLibrary& library, pcap_t* handle, bool synchronized,
                                  int32_t link_type, const std::string& device, CaptureStats& stats,
                                  common::BoundedChannel<CapturedSegment>& channel) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = library.pcap_next_ex(handle, &header, &data);
    if (rc == 0) return false;
    if (rc != 1) return fail("pcap_next_ex ret=" + std::to_string(rc));
    stats.packets_seen.fetch_add(1, std::memory_order_relaxed);
    if (header == nullptr || (data == nullptr && header->caplen > 0)) return true;

    const int64_t wall_now = common::unix_time_ms();
    const CaptureTime time = capture_time_from_header(static_cast<int64_t>(header->ts.tv_sec),
                                                      static_cast<int64_t>(header->ts.tv_usec), wall_now);
    auto segment = parse_captured_segment(link_type, std::span<const uint8_t>(data, header->caplen),
                                          time.captured_at_ms);
    if (!segment) return true;
    segment->device = device;
    const uint64_t parsed = stats.segments_parsed.fetch_add(1, std::memory_order_relaxed) + 1;

    if (synchronized && time.header_time_used) {
        segment->capture_clock_ms = common::counter_ms_from_unix_ms(segment->captured_at_ms);
    }
    // Reported once per thousand segments rather than for each.
    if (synchronized && !segment->capture_clock_ms && parsed % 1000 == 1) {
        LOG_WARN(kTarget, "[CAPTURE_CLOCK_INVALID] device={} captured_at_ms={} wall_ms={}", device,
                 segment->captured_at_ms, common::unix_time_ms());
    }
    send_segment(std::move(*segment), stats, channel);
    return true;
}

}  // namespace capture
