/*
 * Checks the text helpers: repair of invalid UTF-8, lowercasing, and the quoted form used for
 * debug output. Non-ASCII input is spelled as byte escapes, so what is compared does not depend on
 * the source encoding.
 */
#include "common/text_form.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    // A cut-short sequence gives one replacement for its whole valid start, while bytes that can
    // start or continue nothing give one each: ED A0 80 becomes three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad" + r},
        {"\xC3", r},                        // cut short
        {"\xE2\x82", r},                    // cut short, one maximal subpart
        {"\xC0\xAF", r + r},                // overlong
        {"\xED\xA0\x80", r + r + r},        // a surrogate
        {"a\xF4\x90\x80\x80z", "a" + r + r + r + r + "z"},  // above U+10FFFF
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(utf8_lossy_c(nullptr), "");
}

TEST(UnicodeLower, LowersBeyondAscii) {
    EXPECT_EQ(unicode_lower("TAP-Windows Adapter V9"), "tap-windows adapter v9");
    EXPECT_EQ(unicode_lower("\xC3\x89THERNET \xCE\xA3"), "\xC3\xA9thernet \xCF\x83");  // É, Σ
    // Invalid bytes are replaced on the way, as in utf8_lossy.
    EXPECT_EQ(unicode_lower("X\xFF"), "x\xEF\xBF\xBD");
    EXPECT_EQ(unicode_lower("@AZ[`az{ 09\x7F"), "@az[`az{ 09\x7F");  // the neighbours of the letters stay
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted("eth0"), "\"eth0\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The length is given because the text holds a NUL, where a plain literal would end.
    EXPECT_EQ(debug_quoted(std::string("t\tn\nr\r0\0e\x1b", 10)), "\"t\\tn\\nr\\r0\\0e\\u{1b}\"");
    EXPECT_EQ(debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("x")), "Some(\"x\")");
    EXPECT_EQ(debug_optional_number(std::optional<uint64_t>(5)), "Some(5)");
}

}  // namespace
}  // namespace common
