#pragma once
// One accepted TCP segment as the capture threads hand it to the dispatcher,
// and the parser that strips the link layer, IPv4 and TCP headers.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace capture {

// A segment's payload: bytes of its own, or bytes lent for one call by a
// reader that keeps one packet buffer (a capture file's). A copy always has
// bytes of its own, so whatever keeps a segment beyond the call (a queue, a
// probe) keeps its own bytes; a move keeps lent bytes lent.
class SegmentPayload {
public:
    SegmentPayload() = default;
    SegmentPayload(std::vector<uint8_t> bytes) : owned_(std::move(bytes)), view_(owned_) {}
    SegmentPayload(std::initializer_list<uint8_t> bytes) : SegmentPayload(std::vector<uint8_t>(bytes)) {}
    SegmentPayload(const SegmentPayload& other) : SegmentPayload(std::vector<uint8_t>(other.begin(), other.end())) {}
    SegmentPayload(SegmentPayload&& other) noexcept { take(other); }
    SegmentPayload& operator=(const SegmentPayload& other) {
        if (this != &other) *this = SegmentPayload(other);
        return *this;
    }
    SegmentPayload& operator=(SegmentPayload&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    // A view of `bytes`, which the lender keeps unchanged while it is used.
    static SegmentPayload lent(std::span<const uint8_t> bytes) {
        SegmentPayload payload;
        payload.lend(bytes);
        return payload;
    }
    // The same in place: what it held goes, and no temporary is made (a
    // reader that refills one segment per packet lends every payload).
    void lend(std::span<const uint8_t> bytes) {
        if (owned_.capacity() != 0) std::vector<uint8_t>().swap(owned_);
        view_ = bytes;
        lent_ = true;
    }
    bool is_lent() const { return lent_; }
    // Takes a copy of lent bytes, for keeping the segment.
    void own() {
        if (lent_) *this = SegmentPayload(std::vector<uint8_t>(view_.begin(), view_.end()));
    }

    void assign(size_t count, uint8_t value) { *this = SegmentPayload(std::vector<uint8_t>(count, value)); }
    template <typename Iterator>
    void assign(Iterator first, Iterator last) {
        *this = SegmentPayload(std::vector<uint8_t>(first, last));
    }

    operator std::span<const uint8_t>() const { return view_; }
    const uint8_t* data() const { return view_.data(); }
    size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const uint8_t* begin() const { return view_.data(); }
    const uint8_t* end() const { return view_.data() + view_.size(); }
    uint8_t operator[](size_t at) const { return view_[at]; }
    bool operator==(std::span<const uint8_t> other) const {
        return view_.size() == other.size() &&
               (view_.empty() || std::memcmp(view_.data(), other.data(), view_.size()) == 0);
    }

private:
    void take(SegmentPayload& other) noexcept {
        lent_ = other.lent_;
        owned_ = std::move(other.owned_);
        view_ = lent_ ? other.view_ : std::span<const uint8_t>(owned_);
        other.owned_.clear();
        other.view_ = {};
        other.lent_ = false;
    }

    std::vector<uint8_t> owned_;
    std::span<const uint8_t> view_;
    bool lent_ = false;
};

struct CapturedSegment {
    std::optional<std::string> device;  // the capture device's display name
    // Host order (a.b.c.d = a<<24 | b<<16 | c<<8 | d); absent when unknown,
    // which never matches a socket.
    std::optional<uint32_t> src_ip;
    std::optional<uint32_t> dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;  // TCP header byte 13
    int64_t captured_at_ms = 0;
    std::optional<int64_t> capture_clock_ms;
    SegmentPayload payload;
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

// Data-link types the parser understands.
inline constexpr int32_t kLinkNull = 0;
inline constexpr int32_t kLinkEthernet = 1;
inline constexpr int32_t kLinkRaw = 12;
inline constexpr int32_t kLinkRawAlt = 14;
inline constexpr int32_t kLinkRawFile = 101;
inline constexpr int32_t kLinkLoop = 108;
inline constexpr int32_t kLinkLinuxSll = 113;
inline constexpr int32_t kLinkIpv4 = 228;
inline constexpr int32_t kLinkLinuxSll2 = 276;

struct CaptureTime {
    int64_t captured_at_ms = 0;
    bool header_time_used = false;
};

// The capture time of a packet from its header time stamp. A header time
// outside (1e12, upper) ms is implausible and replaced by `wall_now_ms`;
// upper is 2e12 ms, or one day past the wall clock once that lies later.
CaptureTime capture_time_from_header(int64_t seconds, int64_t microseconds, int64_t wall_now_ms);
// The same, reading the wall clock only when the header time alone does
// not settle it (a time outside (1e12, 2e12) ms).
CaptureTime capture_time_from_header(int64_t seconds, int64_t microseconds);

// Parses one captured packet of the given data-link type into a segment
// (without device and capture-clock reading). Absent for anything that is
// not an unfragmented, completely captured IPv4 TCP segment, and for empty
// segments without SYN unless `empty` keeps them (reading a capture file
// needs the closing FIN and RST). A Lent payload views `bytes`.
enum class EmptySegments : uint8_t { DropUnlessSyn, Keep };
enum class PayloadBytes : uint8_t { Copied, Lent };

std::optional<CapturedSegment> parse_captured_segment(int32_t link_type, std::span<const uint8_t> bytes,
                                                      int64_t captured_at_ms,
                                                      EmptySegments empty = EmptySegments::DropUnlessSyn,
                                                      PayloadBytes payload_bytes = PayloadBytes::Copied);
// The same into `segment`, whose device alone is kept (a reader that fills
// one segment per packet keeps the name's room); false, with the segment
// untouched, where the form above answers absent.
bool parse_captured_segment(CapturedSegment& segment, int32_t link_type, std::span<const uint8_t> bytes,
                            int64_t captured_at_ms, EmptySegments empty, PayloadBytes payload_bytes);

// Dotted-decimal text of an address given in host order (a.b.c.d = a<<24 | ...).
std::string format_ipv4(uint32_t address);

// Strict dotted IPv4 (four decimal parts 0-255, no leading zeros, at most
// 15 characters); absent otherwise.
std::optional<uint32_t> parse_ipv4(std::string_view text);

}  // namespace capture
