/*
 * Checks the low-level readers that the decoders build on: varints, little-endian numbers, counts,
 * strings, nickname cleaning and byte searches. Most tests are tables of inputs with the expected
 * value and, for cursor reads, the position afterwards. That position matters because the readers
 * differ on failure: some leave the cursor where it was, others keep what they have consumed. The
 * search functions have no fixed table and are compared with a plain loop over many generated
 * buffers.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// The position is signed so that negative ones can be tried as well. On failure the value is
// 0xFFFFFFFF and the length is -1.
struct PeekCase {
    const char* name;
    Bytes data;
    int64_t pos;
    uint32_t value;
    int32_t length;
};

TEST(PeekVarint, ReadsUpToFiveBytesAndFailsWithLengthMinusOne) {
    // Each byte adds seven bits, lowest first: AC 02 is 0x2C + 2 * 128 = 300. The fifth byte has
    // room for four bits only, so 7F there gives the same 0xF0000000 as 0F. The all-ones case
    // returns the value that also stands for failure, so a caller must test the length and not the
    // value.
    const PeekCase cases[] = {
        {"one byte", {0x7F}, 0, 0x7F, 1},
        {"two bytes", {0xAC, 0x02}, 0, 300, 2},
        {"at an offset", {0x00, 0x0B, 0x04}, 1, 11, 1},
        {"three bytes", {0x81, 0x80, 0x01}, 0, 0x4001, 3},
        {"four bytes", {0x80, 0x81, 0x80, 0x01}, 0, 0x20'0080, 4},
        {"five bytes", {0x80, 0x80, 0x80, 0x80, 0x0F}, 0, 0xF000'0000, 5},
        {"ends inside the third byte", {0x01, 0x81, 0x81}, 1, 0xFFFF'FFFF, -1},
        {"ends inside the fourth byte", {0x81, 0x81, 0x81}, 0, 0xFFFF'FFFF, -1},
        {"ends inside the fifth byte", {0x81, 0x81, 0x81, 0x81}, 0, 0xFFFF'FFFF, -1},
        {"fifth byte high bits dropped", {0x80, 0x80, 0x80, 0x80, 0x7F}, 0, 0xF000'0000, 5},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, 0xFFFF'FFFF, 5},
        {"fifth byte with bit 7", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0xFFFF'FFFF, -1},
        {"continuation at the last position", {0x05, 0x80}, 1, 0xFFFF'FFFF, -1},
        {"ends inside", {0xFF, 0xFF}, 0, 0xFFFF'FFFF, -1},
        {"position at the end", {0x01}, 1, 0xFFFF'FFFF, -1},
        {"position past the end", {0x01}, 7, 0xFFFF'FFFF, -1},
        {"negative position", {0x01}, -1, 0xFFFF'FFFF, -1},
        {"empty", {}, 0, 0xFFFF'FFFF, -1},
    };
    for (const auto& c : cases) {
        VarintRead read = peek_varint(c.data, c.pos);
        EXPECT_EQ(read.value, c.value) << c.name;
        EXPECT_EQ(read.length, c.length) << c.name;
    }
}

TEST(PeekU32Le, ReadsLittleEndianInsideTheData) {
    const Bytes data = {0xAA, 0x78, 0x56, 0x34, 0x12};
    // The four bytes from position 1 end exactly at the end of the data, so this is the last
    // position that can be read.
    EXPECT_EQ(peek_u32_le(data, 1), 0x1234'5678u);
#ifdef NDEBUG
    // A call site that gets its bounds wrong reads nothing outside the slice.
    EXPECT_EQ(peek_u32_le(data, 2), 0u);
    EXPECT_EQ(peek_u32_le(data, -1), 0u);
#endif
}

TEST(FrameHeaderLength, IsTheWidthOfTheLengthVarint) {
    EXPECT_EQ(frame_header_length(Bytes{0x0B, 0x04, 0x38}), 1);
    EXPECT_EQ(frame_header_length(Bytes{0x84, 0x01, 0x04, 0x38}), 2);
    // An unreadable prefix gives 0 here, not the -1 of peek_varint. This one fails because its
    // fifth byte still has the continuation bit set.
    EXPECT_EQ(frame_header_length(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x04}), 0);
    EXPECT_EQ(frame_header_length(Bytes{0x80, 0x80}), 0);
    EXPECT_EQ(frame_header_length(Bytes{}), 0);
}

// The position after a failed skip is part of the expectation, since the cursor is not put back.
struct SkipCase {
    const char* name;
    Bytes data;
    bool ok;
    uint64_t pos_after;
};

// Stricter than peek_varint: a fifth byte of 7F is refused here instead of losing its high bits.
// The bytes read before a failure stay consumed, so a caller that wants to try something else must
// save the position first.
TEST(CursorSkipVarint, AcceptsAFifthByteOnlyBelowSixteen) {
    const SkipCase cases[] = {
        {"one byte", {0x05, 0xAA}, true, 1},
        {"five bytes, fifth 0F", {0x80, 0x80, 0x80, 0x80, 0x0F, 0xAA}, true, 5},
        {"five bytes, fifth 7F", {0x80, 0x80, 0x80, 0x80, 0x7F}, false, 5},
        {"five bytes, fifth 10", {0x80, 0x80, 0x80, 0x80, 0x10}, false, 5},
        {"ends inside keeps what was read", {0x80, 0x80}, false, 2},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        PayloadCursor cursor(c.data);
        EXPECT_EQ(cursor_skip_varint(cursor), c.ok) << c.name;
        EXPECT_EQ(cursor.pos, c.pos_after) << c.name;
    }
}

// The count is accepted only if count times element size fits in the bytes behind it. Three
// elements of 4 bytes need 12, so 10 are refused. A count of zero passes with nothing left,
// whatever the element size.
TEST(CursorReadCount, NeedsRoomForEveryElementWithoutConsumingThem) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t element_size;
        bool ok;
        uint32_t count;
    };
    const Case cases[] = {
        {"10 bytes hold only 2 of 4", {0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, false, 0},
        {"12 bytes hold 3 of 4", {0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4, true, 3},
        {"zero elements", {0x00}, 23, true, 0},
        {"count too large for the rest", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 1, false, 0},
        {"fifth byte above 15", {0x80, 0x80, 0x80, 0x80, 0x10, 0}, 1, false, 0},
        {"truncated count", {0x80}, 1, false, 0},
    };
    for (const auto& c : cases) {
        PayloadCursor cursor(c.data);
        CountRead read = cursor_read_count(cursor, c.element_size);
        EXPECT_EQ(read.ok, c.ok) << c.name;
        // For a refused count the table makes no statement about the value or the cursor.
        if (c.ok) {
            EXPECT_EQ(read.count, c.count) << c.name;
            EXPECT_EQ(cursor.pos, 1u) << c.name;  // only the count was consumed
        }
    }
}

// The cursor tells the failures apart. A length that is truncated, too large or beyond the data
// leaves it at the start, while text that is not valid UTF-8 is consumed, so reading can go on
// behind it.
TEST(CursorReadString, ValidatesLengthBoundsAndUtf8) {
    {
        Bytes data = {0x03, 'A', 'b', 'c', 0x99};
        PayloadCursor cursor(data);
        auto text = cursor_read_string(cursor);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "Abc");
        EXPECT_EQ(cursor.pos, 4u);
        // The result points into the buffer, so it must not be used once the buffer is gone or
        // changed.
        EXPECT_EQ(text->data(), reinterpret_cast<const char*>(data.data() + 1));  // a view, not a copy
    }
    {
        // 5,000 written as a two-byte varint, with the bytes present.
        Bytes data = {0x88, 0x27};
        data.resize(2 + 5'000, 'a');
        PayloadCursor cursor(data);
        EXPECT_FALSE(cursor_read_string(cursor));
        EXPECT_EQ(cursor.pos, 0u);
    }
    {
        // 4,096 is still allowed.
        Bytes data = {0x80, 0x20};
        data.resize(2 + 4'096, 'a');
        PayloadCursor cursor(data);
        auto text = cursor_read_string(cursor);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 4'096u);
    }
    {
        // Declared 5 over bytes that are not UTF-8: none, but they are consumed.
        Bytes data = {0x05, 0xFF, 0xFE, 0xC0, 0x80, 0x41, 0x07};
        PayloadCursor cursor(data);
        EXPECT_FALSE(cursor_read_string(cursor));
        // One length byte and five text bytes are consumed, which leaves the cursor on the 07.
        EXPECT_EQ(cursor.pos, 6u);
    }
    {
        // The string runs past the end of the data.
        Bytes data = {0x05, 'a', 'b'};
        PayloadCursor cursor(data);
        EXPECT_FALSE(cursor_read_string(cursor));
        EXPECT_EQ(cursor.pos, 0u);
    }
    {
        Bytes data = {0x80, 0x80, 0x80};  // truncated length
        PayloadCursor cursor(data);
        EXPECT_FALSE(cursor_read_string(cursor));
        EXPECT_EQ(cursor.pos, 0u);
    }
    {
        Bytes data = {0x00, 0x41};
        PayloadCursor cursor(data);
        auto text = cursor_read_string(cursor);
        // An empty string is a successful read and must not be mistaken for a failed one.
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->empty());
    }
}

TEST(IsValidUtf8, RejectsOverlongSurrogatesAndOutOfRange) {
    struct Case {
        const char* name;
        Bytes data;
        bool valid;
    };
    // The refused sequences have the right bit pattern but a forbidden result: C0 80 would give 0
    // and E0 80 AF would give 2F, both of which fit in one byte. ED A0 80 gives D800, a surrogate,
    // and F4 90 80 80 gives 110000, one past the highest code point. The last three are broken
    // already in their structure.
    const Case cases[] = {
        {"ascii", {'a', 'b'}, true},
        {"hangul", {0xEA, 0xB0, 0x80}, true},
        {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, true},
        {"highest code point", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"overlong nul", {0xC0, 0x80}, false},
        {"overlong slash", {0xE0, 0x80, 0xAF}, false},
        {"surrogate", {0xED, 0xA0, 0x80}, false},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
        {"lone continuation", {0x80}, false},
        {"truncated", {0xE2, 0x82}, false},
        {"invalid lead", {0xFF}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.data), c.valid) << c.name;
}

TEST(PayloadCursor, FixedWidthReadsStopAtTheEndWithoutConsuming) {
    Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    PayloadCursor cursor(data);
    EXPECT_EQ(cursor.read_u16_le(), 0x0201);
    EXPECT_EQ(cursor.read_u32_le(), 0x0605'0403u);
    // Two and four bytes of the seven are read, so one is left. The failed reads below ask for
    // more than that and must leave the position at 6.
    EXPECT_EQ(cursor.remaining(), 1);
    EXPECT_FALSE(cursor.read_u16_le());
    EXPECT_FALSE(cursor.read_u64_le());
    EXPECT_FALSE(cursor.skip(2));
    EXPECT_EQ(cursor.pos, 6u);
    EXPECT_EQ(cursor.read_u8(), 0x07);
    EXPECT_TRUE(cursor.at_end());
    EXPECT_FALSE(cursor.read_u8());
    // A negative skip is refused, so this call cannot move the cursor backwards.
    EXPECT_FALSE(cursor.skip(-1));

    // The first four bytes are 0x3F800000, the float 1.0; the other eight are -2 in two's
    // complement.
    Bytes wide = {0x00, 0x00, 0x80, 0x3F, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PayloadCursor floats(wide);
    EXPECT_EQ(floats.read_f32_le(), 1.0f);
    EXPECT_EQ(floats.read_i64_le(), -2);

    // The data is not empty here. The special start position alone makes the cursor report nothing
    // left and every kind of read fail.
    PayloadCursor exhausted(data, PayloadCursor::kExhausted);
    EXPECT_EQ(exhausted.remaining(), 0);
    EXPECT_FALSE(exhausted.peek_u8());
    EXPECT_FALSE(cursor_skip_varint(exhausted));
    EXPECT_FALSE(cursor_read_count(exhausted, 1).ok);
    EXPECT_FALSE(cursor_read_string(exhausted));
}

// Surrounding blanks and a leading bracketed tag are dropped, then the name runs up to punctuation
// or a NUL. A letter outside the accepted blocks rejects the whole text instead of ending the
// name. One Hangul or CJK character is enough for a name, whereas a single Latin or Cyrillic
// letter is not.
TEST(CleanNickname, KeepsTheLeadingNameAndRejectsImplausibleText) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // The NUL case passes its length of 10, because otherwise the string would end at the NUL and
    // the rest would never be tested. The literal before Alice is split since a hex escape would
    // take the A as another digit.
    const Case cases[] = {
        {"tag and spaces", "  [Tag] Alice  ", "Alice"},
        {"stops at punctuation", "Bob!more", "Bob"},
        {"single latin letter", "A", std::nullopt},
        {"single hangul syllable", "\xEA\xB0\x80", "\xEA\xB0\x80"},
        {"single CJK ideograph", "\xE4\xB8\x80", "\xE4\xB8\x80"},
        {"single cyrillic letter", "\xD0\x96", std::nullopt},
        {"digits only", "12345", std::nullopt},
        {"letter outside the accepted blocks", "Chlo\xC3\xAB", std::nullopt},
        {"o with stroke accepted", "Bj\xC3\xB8rn", "Bj\xC3\xB8rn"},
        {"cyrillic name", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
        {"open bracket without close", "[Tag Alice", std::nullopt},
        {"only a tag", "[Tag]   ", std::nullopt},
        {"cut at nul", std::string("Alice\0junk", 10), "Alice"},
        {"unicode spaces trimmed", "\xE3\x80\x80" "Alice" "\xC2\xA0", "Alice"},
        {"case kept, digits kept", "xX9Ab", "xX9Ab"},
        {"non-ascii digit copied", "Ab\xD9\xA3", "Ab\xD9\xA3"},
        {"empty", "", std::nullopt},
        {"blank", " \t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_nickname(c.text), c.expected) << c.name;
}

// The marker searches answer what a byte-by-byte walk answers, for every
// start, wherever the marker falls against the eight-byte steps, and at the
// ends of the data.
TEST(FindBytes, AgreeWithAByteByByteWalk) {
    // The reference search: a negative start counts as 0, and a pattern that would run past the
    // end does not match.
    auto walk = [](const Bytes& data, int64_t from, const Bytes& pattern) -> int64_t {
        const auto n = static_cast<int64_t>(data.size());
        const auto m = static_cast<int64_t>(pattern.size());
        for (int64_t i = std::max<int64_t>(from, 0); i + m <= n; ++i) {
            if (std::equal(pattern.begin(), pattern.end(), data.begin() + i)) return i;
        }
        return -1;
    };
    // The same walk for the first byte of F0 or above.
    auto walk_f0 = [](const Bytes& data, int64_t from) -> int64_t {
        for (int64_t i = std::max<int64_t>(from, 0); i < static_cast<int64_t>(data.size()); ++i) {
            if (data[static_cast<size_t>(i)] >= 0xF0) return i;
        }
        return -1;
    };
    const Bytes patterns[] = {{0x36}, {0x33, 0x36}, {0x06, 0x00, 0x36}};
    // The sizes lie around one and two steps of eight bytes, so both the stepped part and the
    // leftover bytes of a search are covered.
    for (size_t size : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 40}) {
        // With place equal to size nothing is planted and the buffer is pure filler.
        for (size_t place = 0; place <= size; ++place) {
            // Filler of near misses: 0x36 alone, 0xEF, a marker cut short.
            Bytes data(size);
            for (size_t i = 0; i < size; ++i) data[i] = (i % 3 == 0) ? 0x36 : (i % 3 == 1 ? 0xEF : 0x06);
            // This byte stays only where fewer than three bytes remain; elsewhere the longer
            // marker below overwrites it.
            if (place < size) data[place] = 0xF3;
            if (place + 3 <= size) {
                data[place] = 0x06;
                data[place + 1] = 0x00;
                data[place + 2] = 0x36;
            }
            // The two-byte marker follows directly on the three-byte one, so five bytes must fit.
            if (place + 5 <= size) {
                data[place + 3] = 0x33;
                data[place + 4] = 0x36;
            }
            // Starts one before the data and goes to one past its end, so out-of-range starts are
            // compared as well.
            for (int64_t from = -1; from <= static_cast<int64_t>(size) + 1; ++from) {
                SCOPED_TRACE(::testing::Message() << "size " << size << " place " << place << " from " << from);
                for (const Bytes& pattern : patterns) {
                    const int64_t expected = walk(data, from, pattern);
                    if (pattern.size() == 1) {
                        EXPECT_EQ(find_byte(data, from, pattern[0]), expected);
                    } else {
                        EXPECT_EQ(find_bytes(data, from, pattern), expected);
                    }
                }
                EXPECT_EQ(find_byte_from_f0(data, from), walk_f0(data, from));
            }
        }
    }
}

}  // namespace
}  // namespace protocol
