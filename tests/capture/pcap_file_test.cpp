/*
 * Checks CaptureFileReader against capture files that are built byte by byte in memory, in both
 * the classic pcap and the pcapng layout and in both byte orders. Small builder functions nest
 * into each other to form headers, records and blocks, and cat joins them into a file image. The
 * fixture writes that image into a temporary directory of its own and drains it through open and
 * next into an Outcome, which the tests compare with the packets or the error text they expect.
 * Many builders take optional overrides for lengths, so the same code yields both sound files and
 * precisely damaged ones. Expected byte offsets in the error texts follow from the sizes the
 * builders produce, so changing a builder's layout shifts them.
 */
#include "capture/pcap_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- byte builders -------------------------------------------------------

class Out {
public:
    // The byte order is fixed for the whole buffer and affects only the integer writers; u8 and
    // raw append bytes as given.
    explicit Out(bool big_endian) : big_(big_endian) {}
    Out& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Out& u16(uint16_t v) { return put(v, 2); }
    Out& u32(uint32_t v) { return put(v, 4); }
    Out& u64(uint64_t v) { return put(v, 8); }
    Out& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Pads to a multiple of 4 counted from the start of this buffer, not from the last field. That
    // aligns a single field only when everything before it is already aligned.
    Out& pad() {
        while (bytes.size() % 4) bytes.push_back(0);
        return *this;
    }
    // Builders end their call chain with this member. The chain yields a reference into a
    // temporary, and returning by value copies the bytes out before that temporary dies.
    Bytes bytes;

private:
    // Emits the lowest width bytes of v. For 0xA1B2C3D4 with width 4, the first shift is 24 in
    // big-endian order, giving A1, and 0 in little-endian order, giving D4.
    Out& put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (big_ ? width - 1 - i : i);
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
        return *this;
    }
    bool big_;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The magic number tells a reader two things: the unit of the records' fraction field, and, by the
// order its bytes appear in, the byte order of the file.
constexpr uint32_t kMicro = 0xA1B2C3D4;
constexpr uint32_t kNano = 0xA1B23C4D;

// Always 24 bytes, so the first record of a classic file starts at byte 24. The minor version
// stays 4, which is why major 3 is reported as 3.4.
Bytes classic_header(bool big, uint32_t magic = kMicro, uint32_t link_field = 1, uint16_t major = 2) {
    return Out(big).u32(magic).u16(major).u16(4).u32(0).u32(0).u32(65535).u32(link_field).bytes;
}

// A 16-byte header followed by the data without padding. Passing captured makes the header claim a
// length other than that of the data present, which is how cut and oversized records are made.
Bytes classic_record(bool big, uint32_t seconds, uint32_t fraction, const Bytes& data, uint32_t original,
                     std::optional<uint32_t> captured = std::nullopt) {
    return Out(big)
        .u32(seconds)
        .u32(fraction)
        .u32(captured.value_or(static_cast<uint32_t>(data.size())))
        .u32(original)
        .raw(data)
        .bytes;
}

// A pcapng block around `body` (padded to 4); the leading and trailing
// lengths can be given to build broken blocks.
Bytes block(bool big, uint32_t type, const Bytes& body, std::optional<uint32_t> length = std::nullopt,
            std::optional<uint32_t> trailer = std::nullopt) {
    // Padding comes before the length is taken, because a pcapng block length includes the
    // padding. The constant 12 covers the type and the two length fields: a body of 5 bytes
    // becomes 8, and the block 20.
    Bytes padded = Out(big).raw(body).pad().bytes;
    const uint32_t true_length = static_cast<uint32_t>(12 + padded.size());
    return Out(big)
        .u32(type)
        .u32(length.value_or(true_length))
        .raw(padded)
        .u32(trailer.value_or(length.value_or(true_length)))
        .bytes;
}

// The block type reads the same in both byte orders, so the byte-order magic at the start of the
// body is what reveals the order. The all-ones value marks the section length as unspecified. The
// block takes 28 bytes.
Bytes section(bool big, uint16_t major = 1) {
    return block(big, 0x0A0D0D0A, Out(big).u32(0x1A2B3C4D).u16(major).u16(0).u64(~uint64_t{0}).bytes);
}

// The value is held without padding; interface() writes its true size and pads afterwards.
struct Option {
    uint16_t code;
    Bytes value;
};

// With the high bit clear the value is a negative power of ten, so 9 means nanoseconds; with it
// set, the other bits are a negative power of two, so 0x80 | 10 means 1/1024 second.
Bytes tsresol(uint8_t v) { return {v}; }
Bytes tsoffset(bool big, int64_t seconds) { return Out(big).u64(static_cast<uint64_t>(seconds)).bytes; }

// A snap of 0 means no limit. Without options the block is 20 bytes.
Bytes interface(bool big, uint16_t link, uint32_t snap = 0, const std::vector<Option>& options = {}) {
    Out body(big);
    body.u16(link).u16(0).u32(snap);
    // The fixed fields take 8 bytes and each option header 4, so padding the whole body after each
    // value also aligns that option. A 1-byte value gets 3 zero bytes, while its length field
    // still says 1.
    for (const Option& o : options) body.u16(o.code).u16(static_cast<uint16_t>(o.value.size())).raw(o.value).pad();
    // Code 0 with length 0 ends the option list, and is needed only when there is one.
    if (!options.empty()) body.u16(0).u16(0);
    return block(big, 1, body.bytes);
}

// The time stamp is written as two 32-bit halves, high half first in either byte order, so it must
// not be written with u64. The fields before the data take 20 bytes, which makes the block 32
// bytes plus the padded data.
Bytes enhanced(bool big, uint32_t iface, uint64_t ts, const Bytes& data, uint32_t original,
               std::optional<uint32_t> captured = std::nullopt) {
    return block(big, 6,
                 Out(big)
                     .u32(iface)
                     .u32(static_cast<uint32_t>(ts >> 32))
                     .u32(static_cast<uint32_t>(ts))
                     .u32(captured.value_or(static_cast<uint32_t>(data.size())))
                     .u32(original)
                     .raw(data)
                     .bytes);
}

// This block type carries no interface number, time stamp or captured length. The reader has to
// work out the data length from the original length, the snapshot length and the room in the
// block.
Bytes simple(bool big, uint32_t original, const Bytes& data) {
    return block(big, 3, Out(big).u32(original).raw(data).bytes);
}

// ---- files ---------------------------------------------------------------

class PcapFileTest : public ::testing::Test {
protected:
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and the
    // finished name is read back from it. Each test gets a fresh directory.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pcap_file_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Taking an error code keeps a failed cleanup from throwing out of the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writing the same name again truncates the old file, which lets loops reuse one name. The
    // stream closes when the function returns, so the bytes are flushed before a reader opens the
    // path.
    fs::path write(const std::string& name, const Bytes& bytes) {
        fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // An absent error means the file ended cleanly. Packets read before an error are kept, so
    // tests can check how far the reader got.
    struct Outcome {
        std::vector<FilePacket> packets;
        std::optional<std::string> error;
        bool failed_on_open = false;
    };

    // Every packet up to the clean end or the first error; the reader must
    // keep answering the same once it has stopped.
    Outcome read_all(const fs::path& path) {
        Outcome outcome;
        auto reader = CaptureFileReader::open(path);
        if (!reader) {
            outcome.error = reader.error();
            outcome.failed_on_open = true;
            return outcome;
        }
        // One pass is spent on seeing the end, so a file may hold at most 999 packets before this
        // limit reports a failure. It turns a reader that never stops into a failed test instead
        // of a hang.
        for (int guard = 0; guard < 1000; ++guard) {
            auto packet = reader->next();
            if (!packet) {
                outcome.error = packet.error();
                auto again = reader->next();
                EXPECT_FALSE(again.has_value());
                if (!again) {
                    EXPECT_EQ(again.error(), packet.error());
                }
                return outcome;
            }
            // A result that holds an empty optional is the clean end of the file, distinct from
            // the error handled above.
            if (!*packet) {
                auto again = reader->next();
                EXPECT_TRUE(again && !*again);
                return outcome;
            }
            outcome.packets.push_back(std::move(**packet));
        }
        ADD_FAILURE() << "reader never ended";
        return outcome;
    }

    fs::path dir_;
};

// The checks are non-fatal, so one bad packet reports each field that differs. Failures point into
// this helper, so callers in loops add a trace to name the case.
void expect_packet(const FilePacket& p, int32_t link, int64_t seconds, int64_t micros, uint32_t original,
                   const Bytes& bytes) {
    EXPECT_EQ(p.link_type, link);
    EXPECT_EQ(p.seconds, seconds);
    EXPECT_EQ(p.microseconds, micros);
    EXPECT_EQ(p.original_length, original);
    EXPECT_EQ(p.bytes, bytes);
}

// ---- classic -------------------------------------------------------------

TEST_F(PcapFileTest, ClassicMagicsAndByteOrders) {
    struct Case {
        const char* name;
        uint32_t magic;
        bool big;
        uint32_t fraction;  // as written
        int64_t micros;     // as read
        uint32_t two_and_a_half_seconds;  // a fraction past one second
    };
    const Case cases[] = {
        {"microseconds, little-endian", kMicro, false, 123456, 123456, 2'500'000},
        {"microseconds, big-endian", kMicro, true, 123456, 123456, 2'500'000},
        {"nanoseconds, little-endian", kNano, false, 123456789, 123456, 2'500'000'000},
        {"nanoseconds, big-endian", kNano, true, 999999999, 999999, 2'500'000'000},
    };
    const Bytes first = {0x45, 0x00, 0x00, 0x14, 0x01};
    const Bytes second = {0xAA};
    for (const Case& c : cases) {
        // 276 does not fit in 8 bits, so the reader must mask off the upper flag bits without
        // cutting the type down to one byte.
        SCOPED_TRACE(c.name);
        // The link-type field with an FCS length and its flag above the type.
        const uint32_t link_field = 0x24000000u | 276u;
        // The first record holds 5 of 60 original bytes, and the odd size shows that no padding is
        // expected before the next one. The others cover seconds above the signed 32-bit range, a
        // record with no data, and a fraction above one second: 10 s plus 2.5 s must read as 12 s
        // and 500000 microseconds.
        const Bytes file = cat({classic_header(c.big, c.magic, link_field),
                                classic_record(c.big, 1700000000, c.fraction, first, 60),
                                classic_record(c.big, 0xFFFFFFFFu, 0, second, 1), classic_record(c.big, 5, 0, {}, 0),
                                classic_record(c.big, 10, c.two_and_a_half_seconds, second, 1)});
        Outcome out = read_all(write("classic", file));
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.packets.size(), 4u);
        expect_packet(out.packets[0], 276, 1700000000, c.micros, 60, first);
        expect_packet(out.packets[1], 276, 4294967295, 0, 1, second);
        expect_packet(out.packets[2], 276, 5, 0, 0, {});
        // Whole seconds in the fraction are carried over.
        expect_packet(out.packets[3], 276, 12, 500000, 1, second);
    }
}

TEST_F(PcapFileTest, ClassicRecordAtTheSizeBoundIsRead) {
    // Exactly 262144 bytes must still be accepted; the error table holds the case one byte larger.
    // The data also exceeds the 65535 snapshot length that classic_header writes, which must not
    // shorten it.
    const Bytes data(256 * 1024, 0x5A);
    Outcome out = read_all(write("big", cat({classic_header(false), classic_record(false, 1, 2, data, 300000)})));
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0].bytes.size(), data.size());
}

TEST_F(PcapFileTest, RecordsAcrossTheReadBufferBoundariesAreReadWhole) {
    // Over 512 KiB of records of uneven sizes: some lie whole in the reader's
    // buffer, others have their header or their bytes cut by its end.
    Bytes file = classic_header(false);
    std::vector<Bytes> written;
    for (uint32_t i = 0; i < 900; ++i) {
        // Sizes run from 1 to 1201 bytes: record 0 has 1 byte, record 1 has 390. As 1201 is prime
        // and there are fewer records than that, no size repeats and record starts keep drifting
        // against any fixed buffer size.
        Bytes data((i * 389) % 1201 + 1);
        // The content depends on both the record number and the offset, so bytes that are shifted
        // or taken from a neighbouring record show up as a mismatch.
        for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(i + b);
        const Bytes record = classic_record(false, 1'700'000'000 + i, i, data, i + 5000);
        file.insert(file.end(), record.begin(), record.end());
        written.push_back(std::move(data));
    }
    // Guards the premise of the test: with fewer or smaller records it would pass without crossing
    // the boundaries it is about.
    ASSERT_GT(file.size(), 2u * 262'144);
    Outcome out = read_all(write("many", file));
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.packets.size(), written.size());
    for (uint32_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        expect_packet(out.packets[i], 1, 1'700'000'000 + i, i, i + 5000, written[i]);
    }
}

// ---- pcapng --------------------------------------------------------------

TEST_F(PcapFileTest, PcapngInterfacesAndResolutions) {
    const Bytes a = {1, 2, 3, 4, 5};  // padded in the file
    const Bytes b = {6, 7, 8, 9};
    const Bytes c = {10};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // The unknown and statistics blocks must be stepped over without taking an interface
        // number. Interface 1 counts nanoseconds and adds an offset of 100 s, so 1700000000 s
        // reads as 1700000100. Interface 2 has an option to ignore ahead of its resolution, and
        // its 3-byte value checks that padding is skipped. All three time stamps need more than 32
        // bits, so both halves matter.
        const Bytes file = cat({
            section(big),
            interface(big, 1),  // microseconds by default
            block(big, 0x00000BAD, {0xEE, 0xEE, 0xEE}),
            interface(big, 101, 0, {{9, tsresol(9)}, {14, tsoffset(big, 100)}}),
            interface(big, 228, 0, {{2, {'x', 'y', 'z'}}, {9, tsresol(0x80 | 10)}}),
            enhanced(big, 0, 1700000000ull * 1000000 + 123456, a, 1500),
            block(big, 5, Bytes(64, 0)),  // an interface statistics block
            enhanced(big, 1, 1700000000ull * 1000000000 + 987654321, b, 4),
            enhanced(big, 2, (1700000000ull << 10) + 1023, c, 1),
        });
        Outcome out = read_all(write("ng", file));
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.packets.size(), 3u);
        expect_packet(out.packets[0], 1, 1700000000, 123456, 1500, a);
        expect_packet(out.packets[1], 101, 1700000100, 987654, 4, b);
        // 1023/1024 s truncated to whole microseconds.
        expect_packet(out.packets[2], 228, 1700000000, 999023, 1, c);
    }
}

TEST_F(PcapFileTest, NewSectionForgetsInterfacesAndMaySwapByteOrder) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Interface numbers restart at 0 in each section, so the 101 interface is number 0 of the
    // second one. The first simple packet has an original length of 10 and room for 12, yet the
    // snapshot length leaves 4; the second keeps 3 bytes and drops one byte of padding. Simple
    // packets are expected at time 0.
    const Bytes file = cat({
        section(false),
        interface(false, 1),
        interface(false, 228),
        enhanced(false, 1, 2'000'000, {0x11}, 1),
        section(true),
        interface(true, 101, 4),  // snapshot length 4
        simple(true, 10, data),   // cut to the snapshot length
        simple(true, 3, {0x21, 0x22, 0x23}),
        block(true, 0x40000ABC, {}),  // a local-use block, skipped
        enhanced(true, 1, 0, {0x31}, 1),  // interface 1 belonged to the first section
    });
    Outcome out = read_all(write("sections", file));
    ASSERT_EQ(out.packets.size(), 3u);
    expect_packet(out.packets[0], 228, 2, 0, 1, {0x11});
    expect_packet(out.packets[1], 101, 0, 0, 10, {1, 2, 3, 4});
    expect_packet(out.packets[2], 101, 0, 0, 3, {0x21, 0x22, 0x23});
    ASSERT_TRUE(out.error);
    // The last block names a number that was valid only in the first section, so the three packets
    // must arrive before this error.
    EXPECT_NE(out.error->find("names interface 1"), std::string::npos) << *out.error;
}

TEST_F(PcapFileTest, SimplePacketWithoutSnapshotLimitKeepsWholeBlock) {
    // Original length larger than the data held: the block's room decides.
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The original length is 1514 and the block has room for 8 bytes, so 8 are kept. A multiple of
    // 4 is used because padding could not be told from data here.
    Outcome out = read_all(write("spb", cat({section(false), interface(false, 1), simple(false, 1514, data)})));
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.packets.size(), 1u);
    expect_packet(out.packets[0], 1, 0, 0, 1514, data);
}

// ---- errors --------------------------------------------------------------

struct ErrorCase {
    const char* name;
    Bytes file;
    // True when open itself must fail, false when open succeeds and a later next call reports the
    // error.
    bool on_open;
    size_t packets_before;
    std::string error;  // after "<file>: "
};

std::vector<ErrorCase> error_cases() {
    const Bytes one = {1, 2, 3, 4};
    const Bytes classic = classic_header(false);
    const Bytes ng = cat({section(false), interface(false, 1)});  // 28 + 20 bytes
    // Offsets name the start of the failing block or record, and 48 is where the first block after
    // ng begins.
    const std::string at48 = " at byte 48";
    // The whole block is 40 bytes. Dropping 5 removes the trailing length and the last data byte,
    // while the leading length still says 40.
    Bytes cut_epb = enhanced(false, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
    cut_epb.resize(cut_epb.size() - 5);
    Bytes cut_classic_header = classic;
    // The magic survives the cut, so the format is recognised and the error is a cut record, not
    // an unknown file.
    cut_classic_header.resize(10);
    Bytes cut_section = section(false);
    // 20 of the 28 bytes remain, enough to include the byte-order magic at bytes 8 to 11.
    cut_section.resize(20);
    // Offsets add up from the builder sizes: a classic record with 4 bytes takes 20, so the second
    // starts at 24 + 20 = 44; a packet block with 4 bytes takes 36, so the next starts at 48 + 36
    // = 84. The oversized block claims 262148 bytes because the length must stay a multiple of 4
    // to reach the size check. In the last case the resolution is whole seconds, so a time stamp
    // of 1 added to the largest offset overflows.
    return {
        {"empty file", {}, true, 0, "not a pcap or pcapng capture file"},
        {"short file", {0xA1, 0xB2}, true, 0, "not a pcap or pcapng capture file"},
        {"unknown magic", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, true, 0, "not a pcap or pcapng capture file"},
        {"section header without byte-order magic", Out(false).u32(0x0A0D0D0A).u32(28).u32(0x12345678).bytes, true, 0,
         "not a pcap or pcapng capture file"},
        {"classic header cut", cut_classic_header, true, 0, "cut record at byte 0"},
        {"classic version 3", classic_header(false, kMicro, 1, 3), true, 0, "unsupported pcap version 3.4"},
        {"classic record header cut", cat({classic, Bytes(10, 0)}), false, 0, "cut record at byte 24"},
        {"classic record data cut", cat({classic, classic_record(false, 1, 0, {1, 2, 3}, 8, 8)}), false, 0,
         "cut record at byte 24"},
        {"second classic record cut",
         cat({classic, classic_record(false, 1, 0, one, 4), classic_record(false, 1, 0, {1}, 4, 4)}), false, 1,
         "cut record at byte 44"},
        {"classic record over 256 KiB", cat({classic, classic_record(false, 1, 0, one, 4, 256 * 1024 + 1)}), false, 0,
         "record of 262145 bytes at byte 24 is longer than 262144 bytes"},
        {"classic record claiming 4 GiB", cat({classic, classic_record(false, 1, 0, one, 4, 0xFFFFFFFF)}), false, 0,
         "record of 4294967295 bytes at byte 24 is longer than 262144 bytes"},
        {"section header cut", cut_section, true, 0, "cut record at byte 0"},
        {"later section header without byte-order magic", cat({ng, Out(false).u32(0x0A0D0D0A).u32(28).u32(7).bytes}),
         false, 0, "bad section header" + at48},
        {"later section header cut", cat({ng, Out(false).u32(0x0A0D0D0A).u32(28).bytes}), false, 0,
         "cut record" + at48},
        {"pcapng version 2", section(false, 2), true, 0, "unsupported pcapng version 2.0"},
        {"block length not a multiple of 4", cat({section(false, 1), block(false, 0x0BAD, one, 18)}), false, 0,
         "bad block length 18 at byte 28"},
        {"block length under 12", cat({ng, block(false, 0x0BAD, {}, 8)}), false, 0, "bad block length 8" + at48},
        {"packet block shorter than its fields", cat({ng, block(false, 6, Bytes(16, 0))}), false, 0,
         "bad block length 28" + at48},
        {"trailing length differs", cat({ng, block(false, 6, Bytes(20, 0), std::nullopt, 36)}), false, 0,
         "block at byte 48 does not end with its length"},
        {"skipped block's trailing length differs", cat({ng, block(false, 0x0BAD, one, std::nullopt, 20)}), false, 0,
         "block at byte 48 does not end with its length"},
        {"packet block over 256 KiB", cat({ng, block(false, 6, Bytes(20, 0), 256 * 1024 + 4)}), false, 0,
         "block of 262148 bytes" + at48 + " is longer than 262144 bytes"},
        {"captured length past the block", cat({ng, enhanced(false, 0, 1, one, 9, 9)}), false, 0,
         "captured length 9 is longer than its block" + at48},
        {"unknown interface", cat({ng, enhanced(false, 3, 1, one, 4)}), false, 0,
         "packet at byte 48 names interface 3, which its section does not describe"},
        {"simple packet before any interface", cat({section(false), simple(false, 4, one)}), false, 0,
         "packet at byte 28 comes before any interface description"},
        {"packet block cut", cat({ng, enhanced(false, 0, 1, one, 4), cut_epb}), false, 1, "cut record at byte 84"},
        {"stray bytes after the last block", cat({ng, Bytes{0, 0, 0, 0}}), false, 0, "cut record" + at48},
        {"skipped block cut", cat({ng, Out(false).u32(0x0BAD).u32(4096).u32(0).bytes}), false, 0, "cut record" + at48},
        {"time resolution option of two bytes", cat({section(false), interface(false, 1, 0, {{9, {6, 0}}})}), false,
         0, "malformed interface option at byte 28"},
        {"option running past its block",
         cat({section(false), block(false, 1, Out(false).u32(1).u32(0).u16(3).u16(40).bytes)}), false, 0, "malformed interface option at byte 28"},
        {"time past the 64-bit range",
         cat({section(false), interface(false, 1, 0, {{9, tsresol(0)}, {14, tsoffset(false, INT64_MAX)}}),
              enhanced(false, 0, 1, one, 4)}),
         false, 0, "time stamp out of range at byte 72"},
    };
}

TEST_F(PcapFileTest, MalformedFilesStopWithAnErrorNamingTheFile) {
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path path = write("broken", c.file);
        Outcome out = read_all(path);
        // This check is fatal and ends the whole loop, so a case that yields no error hides the
        // results of those after it; the checks below let the loop go on.
        ASSERT_TRUE(out.error);
        // The full text is compared, so any change of wording in the reader must be matched in the
        // table.
        EXPECT_EQ(*out.error, path.string() + ": " + c.error);
        EXPECT_EQ(out.failed_on_open, c.on_open);
        EXPECT_EQ(out.packets.size(), c.packets_before);
    }
}

TEST_F(PcapFileTest, UnreadableFilesNameTheFileAndTheSystemError) {
    const fs::path missing = dir_ / "missing.pcap";
    auto reader = CaptureFileReader::open(missing);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), missing.string() + ": No such file or directory");

    // A folder opens but cannot be read.
    auto folder = CaptureFileReader::open(dir_);
    // The failure must come from open, which has to read the first bytes to recognise the format.
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), dir_.string() + ": Is a directory");
}

TEST_F(PcapFileTest, HeaderOnlyFilesHaveNoPackets) {
    // A section without any interface is valid as long as no packet follows, so all three files
    // must end cleanly.
    for (const Bytes& file : {classic_header(true), section(true), cat({section(false), interface(false, 1)})}) {
        Outcome out = read_all(write("empty", file));
        EXPECT_FALSE(out.error);
        EXPECT_TRUE(out.packets.empty());
    }
}

TEST_F(PcapFileTest, MovedReaderKeepsReading) {
    const fs::path path = write("moved", cat({classic_header(false), classic_record(false, 7, 8, {1}, 1)}));
    auto opened = CaptureFileReader::open(path);
    ASSERT_TRUE(opened);
    // The move happens between open and the first next, so the open file and the position after
    // the header must pass to the new object for the first record to be found.
    CaptureFileReader reader = std::move(*opened);
    auto packet = reader.next();
    ASSERT_TRUE(packet && *packet);
    EXPECT_EQ((*packet)->seconds, 7);
}

}  // namespace
}  // namespace capture
