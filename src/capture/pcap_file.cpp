#include "capture/pcap_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "capture/byte_order.h"

namespace capture {
namespace {

// Records and the blocks the reader loads (section headers, interfaces,
// packets) longer than this are refused before anything is allocated.
constexpr uint32_t kMaxRecordBytes = 256 * 1024;

constexpr uint32_t kClassicMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kClassicNanoseconds = 0xA1B23C4D;
constexpr size_t kClassicHeaderBytes = 24;
constexpr size_t kClassicRecordHeaderBytes = 16;

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;  // reads the same in both byte orders
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescriptionBlock = 1;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kEnhancedPacketBlock = 6;

// Smallest whole block of each kind: type, length, fixed fields, length again.
constexpr uint32_t kMinBlock = 12;
constexpr uint32_t kMinSectionHeader = 28;
constexpr uint32_t kMinInterfaceDescription = 20;
constexpr uint32_t kMinSimplePacket = 16;
constexpr uint32_t kMinEnhancedPacket = 32;

constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionTimeResolution = 9;
constexpr uint16_t kOptionTimeOffset = 14;

__extension__ typedef unsigned __int128 Wide;

uint16_t get16(const uint8_t* p, bool big_endian) { return load_ordered<uint16_t>(p, big_endian); }
uint32_t get32(const uint8_t* p, bool big_endian) { return load_ordered<uint32_t>(p, big_endian); }
uint64_t get64(const uint8_t* p, bool big_endian) { return load_ordered<uint64_t>(p, big_endian); }

uint64_t power_of_ten(unsigned exponent) {  // exponent <= 19
    uint64_t v = 1;
    while (exponent--) v *= 10;
    return v;
}

struct Interface {
    int32_t link_type = 0;
    uint32_t snap_length = 0;  // 0: unlimited
    bool decimal = true;       // resolution 10^-exponent, else 2^-exponent
    unsigned exponent = 6;
    int64_t offset_seconds = 0;
};

// Whole seconds and the microseconds after them (truncated) of a count of
// 10^-e or 2^-e second units.
void split_units(uint64_t units, bool decimal, unsigned exponent, uint64_t& seconds, uint64_t& micros) {
    if (!decimal) {
        const Wide whole = Wide{units} >> exponent;
        const Wide fraction = Wide{units} - (whole << exponent);
        seconds = static_cast<uint64_t>(whole);
        micros = static_cast<uint64_t>((fraction * 1'000'000) >> exponent);
    } else if (exponent <= 19) {
        const uint64_t per_second = power_of_ten(exponent);
        seconds = units / per_second;
        const uint64_t fraction = units % per_second;
        micros = exponent >= 6 ? fraction / power_of_ten(exponent - 6) : fraction * power_of_ten(6 - exponent);
    } else {
        // A unit finer than 10^-19 s: no 64-bit count reaches one second.
        seconds = 0;
        micros = exponent - 6 <= 19 ? units / power_of_ten(exponent - 6) : 0;
    }
}

// Fills the packet's time from seconds and microseconds (carrying whole
// seconds out of the microseconds) shifted by `offset_seconds`; false when
// the result does not fit.
bool set_time(FilePacket& packet, uint64_t seconds, uint64_t micros, int64_t offset_seconds) {
    const uint64_t carry = micros / 1'000'000;
    if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - carry) return false;
    int64_t total = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(seconds + carry), offset_seconds, &total)) return false;
    packet.seconds = total;
    packet.microseconds = static_cast<int64_t>(micros % 1'000'000);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Records are taken a few bytes at a time from a large buffer, filled by one
// read of the descriptor at a time: no system call per few kilobytes, and no
// stream library call per field.
constexpr size_t kReadBufferBytes = 262'144;

}  // namespace

struct CaptureFileReader::State {
    std::string name;
    std::unique_ptr<std::FILE, FileCloser> file;
    // Bytes read from the file; those from `buffered_from` on are not taken yet.
    std::unique_ptr<uint8_t[]> read_buffer;
    size_t buffered_from = 0;
    size_t buffered_to = 0;
    int64_t offset = 0;  // bytes read so far
    bool pcapng = false;
    bool big_endian = false;

    // Classic files.
    bool nanoseconds = false;
    int32_t link_type = 0;

    // pcapng: the current section's interfaces and the block being read.
    std::vector<Interface> interfaces;
    std::vector<uint8_t> block;
    // A classic record that the buffer's end cut, put back together.
    std::vector<uint8_t> record;

    std::optional<std::string> error;
    bool ended = false;

    tl::unexpected<std::string> failure(const std::string& what) const { return fail(name + ": " + what); }

    tl::unexpected<std::string> cut(int64_t start) const {
        return failure("cut record at byte " + std::to_string(start));
    }

    // One read of the descriptor into the empty buffer, as much as it gives
    // (a pipe gives what has arrived); false at the end of the file.
    Result<bool> refill() {
        for (;;) {
            const ssize_t got = ::read(::fileno(file.get()), read_buffer.get(), kReadBufferBytes);
            if (got > 0) {
                buffered_from = 0;
                buffered_to = static_cast<size_t>(got);
                return true;
            }
            if (got == 0) return false;
            if (errno != EINTR) return failure(std::error_code(errno, std::generic_category()).message());
        }
    }

    // Reads up to `count` bytes; fewer only at the end of the file.
    Result<size_t> read(uint8_t* to, size_t count) {
        size_t got = 0;
        while (got < count) {
            if (buffered_from == buffered_to) {
                auto more = refill();
                if (!more) return fail(more.error());
                if (!*more) break;
            }
            const size_t step = std::min(count - got, buffered_to - buffered_from);
            std::memcpy(to + got, read_buffer.get() + buffered_from, step);
            buffered_from += step;
            got += step;
        }
        offset += static_cast<int64_t>(got);
        return got;
    }

    // Reads exactly `count` bytes of the record that starts at `start` into
    // `out`, replacing what it held; straight from the buffer when they are
    // all there.
    Status read_exact(std::vector<uint8_t>& out, size_t count, int64_t start) {
        if (buffered_to - buffered_from >= count) {
            const uint8_t* from = read_buffer.get() + buffered_from;
            out.assign(from, from + count);
            buffered_from += count;
            offset += static_cast<int64_t>(count);
            return {};
        }
        out.resize(count);
        return read_exact(out.data(), count, start);
    }

    // Reads exactly `count` bytes of the record that starts at `start`.
    Status read_exact(uint8_t* to, size_t count, int64_t start) {
        auto got = read(to, count);
        if (!got) return fail(got.error());
        if (*got < count) return cut(start);
        return {};
    }

    // Passes over `count` bytes without keeping them.
    Status skip(uint64_t count, int64_t start) {
        uint8_t scratch[8192];
        while (count > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
            if (auto done = read_exact(scratch, step, start); !done) return done;
            count -= step;
        }
        return {};
    }

    Status check_block_length(int64_t start, uint32_t length, uint32_t minimum) const {
        if (length < std::max(minimum, kMinBlock) || length % 4 != 0) {
            return failure("bad block length " + std::to_string(length) + " at byte " + std::to_string(start));
        }
        return {};
    }

    Status check_loaded_length(int64_t start, uint32_t length, uint32_t minimum) const {
        if (auto checked = check_block_length(start, length, minimum); !checked) return checked;
        if (length > kMaxRecordBytes) {
            return failure("block of " + std::to_string(length) + " bytes at byte " + std::to_string(start) +
                           " is longer than " + std::to_string(kMaxRecordBytes) + " bytes");
        }
        return {};
    }

    Status check_trailer(int64_t start, uint32_t length, const uint8_t* trailer) const {
        if (get32(trailer, big_endian) != length) {
            return failure("block at byte " + std::to_string(start) + " does not end with its length");
        }
        return {};
    }

    // Loads the whole block into `block`; `head` holds its first bytes, read already.
    Status load_block(int64_t start, uint32_t length, const uint8_t* head, size_t head_bytes) {
        block.resize(length);
        std::memcpy(block.data(), head, head_bytes);
        if (auto done = read_exact(block.data() + head_bytes, length - head_bytes, start); !done) return done;
        return check_trailer(start, length, block.data() + length - 4);
    }

    // A section header whose first 12 bytes (type, length, byte-order magic)
    // are in `head`; the new section forgets the previous one's interfaces.
    Status load_section(int64_t start, const uint8_t* head) {
        bool big;
        if (get32(head + 8, false) == kByteOrderMagic) {
            big = false;
        } else if (get32(head + 8, true) == kByteOrderMagic) {
            big = true;
        } else {
            return failure("bad section header at byte " + std::to_string(start));
        }
        big_endian = big;
        const uint32_t length = get32(head + 4, big_endian);
        if (auto checked = check_loaded_length(start, length, kMinSectionHeader); !checked) return checked;
        if (auto loaded = load_block(start, length, head, 12); !loaded) return loaded;
        const uint16_t major = get16(block.data() + 12, big_endian);
        const uint16_t minor = get16(block.data() + 14, big_endian);
        if (major != 1) {
            return failure("unsupported pcapng version " + std::to_string(major) + "." + std::to_string(minor));
        }
        interfaces.clear();
        return {};
    }

    Status add_interface(int64_t start) {
        const uint32_t length = static_cast<uint32_t>(block.size());
        Interface described;
        described.link_type = get16(block.data() + 8, big_endian);
        described.snap_length = get32(block.data() + 12, big_endian);
        const auto malformed = [&] {
            return failure("malformed interface option at byte " + std::to_string(start));
        };
        size_t at = 16;
        const size_t end = length - 4;
        while (at + 4 <= end) {
            const uint16_t code = get16(block.data() + at, big_endian);
            const uint16_t value_length = get16(block.data() + at + 2, big_endian);
            if (code == kOptionEnd) break;
            const size_t value = at + 4;
            if (value_length > end - value) return malformed();
            if (code == kOptionTimeResolution) {
                if (value_length != 1) return malformed();
                described.decimal = (block[value] & 0x80) == 0;
                described.exponent = block[value] & 0x7F;
            } else if (code == kOptionTimeOffset) {
                if (value_length != 8) return malformed();
                described.offset_seconds = static_cast<int64_t>(get64(block.data() + value, big_endian));
            }
            at = value + ((value_length + 3u) & ~size_t{3});
        }
        interfaces.push_back(described);
        return {};
    }

    Result<bool> enhanced_packet(int64_t start, FilePacket& packet) {
        const uint8_t* b = block.data();
        const uint32_t length = static_cast<uint32_t>(block.size());
        const uint32_t interface_id = get32(b + 8, big_endian);
        if (interface_id >= interfaces.size()) {
            return failure("packet at byte " + std::to_string(start) + " names interface " +
                           std::to_string(interface_id) + ", which its section does not describe");
        }
        const Interface& described = interfaces[interface_id];
        const uint64_t units = uint64_t{get32(b + 12, big_endian)} << 32 | get32(b + 16, big_endian);
        const uint32_t captured = get32(b + 20, big_endian);
        if (captured > length - kMinEnhancedPacket) {
            return failure("captured length " + std::to_string(captured) + " is longer than its block at byte " +
                           std::to_string(start));
        }
        packet = FilePacket{};
        packet.link_type = described.link_type;
        packet.original_length = get32(b + 24, big_endian);
        packet.bytes.lend({b + 28, captured});
        uint64_t seconds = 0;
        uint64_t micros = 0;
        split_units(units, described.decimal, described.exponent, seconds, micros);
        if (!set_time(packet, seconds, micros, described.offset_seconds)) {
            return failure("time stamp out of range at byte " + std::to_string(start));
        }
        return true;
    }

    Result<bool> simple_packet(int64_t start, FilePacket& packet) {
        if (interfaces.empty()) {
            return failure("packet at byte " + std::to_string(start) + " comes before any interface description");
        }
        const Interface& described = interfaces.front();
        const uint32_t length = static_cast<uint32_t>(block.size());
        packet = FilePacket{};
        packet.link_type = described.link_type;
        packet.original_length = get32(block.data() + 8, big_endian);
        // The captured length is implied: the original length, cut by the
        // room in the block and by the interface's snapshot length.
        uint32_t captured = std::min(packet.original_length, length - kMinSimplePacket);
        if (described.snap_length != 0) captured = std::min(captured, described.snap_length);
        packet.bytes.lend({block.data() + 12, captured});
        return true;
    }

    Result<bool> next_block_packet(FilePacket& packet) {
        for (;;) {
            const int64_t start = offset;
            uint8_t head[12];
            auto got = read(head, 8);
            if (!got) return fail(got.error());
            if (*got == 0) return false;
            if (*got < 8) return cut(start);
            const uint32_t type = get32(head, big_endian);
            if (type == kSectionHeaderBlock) {
                if (auto done = read_exact(head + 8, 4, start); !done) return fail(done.error());
                if (auto section = load_section(start, head); !section) return fail(section.error());
                continue;
            }
            const uint32_t length = get32(head + 4, big_endian);
            if (type == kInterfaceDescriptionBlock || type == kEnhancedPacketBlock || type == kSimplePacketBlock) {
                const uint32_t minimum = type == kInterfaceDescriptionBlock ? kMinInterfaceDescription
                                         : type == kEnhancedPacketBlock ? kMinEnhancedPacket
                                                                        : kMinSimplePacket;
                if (auto checked = check_loaded_length(start, length, minimum); !checked) return fail(checked.error());
                if (auto loaded = load_block(start, length, head, 8); !loaded) return fail(loaded.error());
                if (type == kEnhancedPacketBlock) return enhanced_packet(start, packet);
                if (type == kSimplePacketBlock) return simple_packet(start, packet);
                if (auto added = add_interface(start); !added) return fail(added.error());
                continue;
            }
            // Blocks the reader has no use for are passed over unloaded, so
            // their length is bounded only by the file.
            if (auto checked = check_block_length(start, length, kMinBlock); !checked) return fail(checked.error());
            if (auto skipped = skip(length - 12, start); !skipped) return fail(skipped.error());
            uint8_t trailer[4];
            if (auto done = read_exact(trailer, 4, start); !done) return fail(done.error());
            if (auto checked = check_trailer(start, length, trailer); !checked) return fail(checked.error());
        }
    }

    // A classic record that lies whole in the buffer, read in place; false,
    // with nothing taken, for one that does not.
    bool buffered_record(FilePacket& packet) {
        if (buffered_to - buffered_from < kClassicRecordHeaderBytes) return false;
        const uint8_t* head = read_buffer.get() + buffered_from;
        const uint32_t captured = get32(head + 8, big_endian);
        const size_t whole = kClassicRecordHeaderBytes + captured;
        if (captured > kMaxRecordBytes || buffered_to - buffered_from < whole) return false;
        classic_packet(packet, head, {head + kClassicRecordHeaderBytes, captured});
        buffered_from += whole;
        offset += static_cast<int64_t>(whole);
        return true;
    }

    // A classic record that buffered_record could not take.
    Result<bool> next_record(FilePacket& packet) {
        const int64_t start = offset;
        uint8_t head[kClassicRecordHeaderBytes];
        auto got = read(head, sizeof head);
        if (!got) return fail(got.error());
        if (*got == 0) return false;
        if (*got < sizeof head) return cut(start);
        const uint32_t captured = get32(head + 8, big_endian);
        if (captured > kMaxRecordBytes) {
            return failure("record of " + std::to_string(captured) + " bytes at byte " + std::to_string(start) +
                           " is longer than " + std::to_string(kMaxRecordBytes) + " bytes");
        }
        if (auto done = read_exact(record, captured, start); !done) return fail(done.error());
        classic_packet(packet, head, record);
        return true;
    }

    // A classic record's packet: the fields of its 16-byte header, its bytes lent.
    void classic_packet(FilePacket& packet, const uint8_t* head, std::span<const uint8_t> bytes) const {
        const uint32_t fraction = get32(head + 4, big_endian);
        packet.link_type = link_type;
        packet.original_length = get32(head + 12, big_endian);
        packet.bytes.lend(bytes);
        // 32-bit seconds and a fraction below 2^32 always fit.
        set_time(packet, get32(head, big_endian), nanoseconds ? fraction / 1000 : fraction, 0);
    }
};

CaptureFileReader::CaptureFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureFileReader::CaptureFileReader(CaptureFileReader&&) noexcept = default;
CaptureFileReader& CaptureFileReader::operator=(CaptureFileReader&&) noexcept = default;
CaptureFileReader::~CaptureFileReader() = default;

Result<CaptureFileReader> CaptureFileReader::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->name = path.string();
    errno = 0;
    std::FILE* file = nullptr;
    if (path == "-") {
        // A copy of the descriptor: the reader closes what it reads.
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            file = ::fdopen(fd, "rb");
            if (!file) {
                const int error = errno;
                ::close(fd);
                errno = error;
            }
        }
    } else {
        file = std::fopen(path.c_str(), "rbe");
    }
    if (!file) return state->failure(std::error_code(errno, std::generic_category()).message());
    state->file.reset(file);
    state->read_buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferBytes);

    uint8_t head[kClassicHeaderBytes];
    auto got = state->read(head, 4);
    if (!got) return fail(got.error());
    const auto not_a_capture = [&] { return state->failure("not a pcap or pcapng capture file"); };
    if (*got < 4) return not_a_capture();

    const uint32_t magic = get32(head, false);
    const uint32_t swapped = get32(head, true);
    if (magic == kSectionHeaderBlock) {
        if (auto done = state->read_exact(head + 4, 8, 0); !done) return fail(done.error());
        if (get32(head + 8, false) != kByteOrderMagic && get32(head + 8, true) != kByteOrderMagic) {
            return not_a_capture();
        }
        if (auto section = state->load_section(0, head); !section) return fail(section.error());
        state->pcapng = true;
        return CaptureFileReader(std::move(state));
    }
    if (magic == kClassicMicroseconds || magic == kClassicNanoseconds) {
        state->nanoseconds = magic == kClassicNanoseconds;
    } else if (swapped == kClassicMicroseconds || swapped == kClassicNanoseconds) {
        state->big_endian = true;
        state->nanoseconds = swapped == kClassicNanoseconds;
    } else {
        return not_a_capture();
    }
    if (auto done = state->read_exact(head + 4, kClassicHeaderBytes - 4, 0); !done) return fail(done.error());
    const uint16_t major = get16(head + 4, state->big_endian);
    const uint16_t minor = get16(head + 6, state->big_endian);
    if (major != 2) {
        return state->failure("unsupported pcap version " + std::to_string(major) + "." + std::to_string(minor));
    }
    // The link-type field also carries the frame-check-sequence length and
    // reserved bits above the low 16 bits, which hold the type itself.
    state->link_type = static_cast<int32_t>(get32(head + 20, state->big_endian) & 0xFFFF);
    return CaptureFileReader(std::move(state));
}

Result<std::optional<FilePacket>> CaptureFileReader::next() {
    FilePacket packet;
    auto got = next(packet);
    if (!got) return fail(got.error());
    if (!*got) return std::nullopt;
    packet.bytes.own();
    return packet;
}

Result<bool> CaptureFileReader::next(FilePacket& packet) {
    State& s = *state_;
    if (s.error) return fail(*s.error);
    if (s.ended) return false;
    // Most records of a classic file lie whole in the buffer: read in place,
    // with no result to pass on.
    if (!s.pcapng && s.buffered_record(packet)) return true;
    auto got = s.pcapng ? s.next_block_packet(packet) : s.next_record(packet);
    if (!got) {
        s.error = got.error();
        s.file.reset();
    } else if (!*got) {
        s.ended = true;
        s.file.reset();
    }
    return got;
}

}  // namespace capture
