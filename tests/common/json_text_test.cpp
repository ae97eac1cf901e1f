/*
 * Checks the functions that append numbers and strings as JSON text to a caller's string. Small
 * wrappers turn each append into a returned value for comparison. Fixed cases pin the layout of
 * doubles, and a random run then compares them with nlohmann::json and reads them back. The string
 * cases cover escapes and bytes that are not UTF-8.
 */
#include "common/json_text.h"

#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace common::json_text {
namespace {

std::string dbl(double v) {
    std::string out;
    append_double(out, v);
    return out;
}

std::string str(std::string_view v) {
    std::string out;
    append_string(out, v);
    return out;
}

TEST(JsonText, FloatsReadAsTheGeneralWriterWritesThem) {
    const double inf = std::numeric_limits<double>::infinity();
    // Whole numbers keep a ".0", so they still read as floating point. The exponent form starts at
    // 1e15 and is in use again at 0.00001. JSON has no infinity or NaN, so these become null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1500, "1500.0"},      {0.1, "0.1"},          {0, "0.0"},
        {-0.0, "-0.0"},        {-2.5, "-2.5"},        {100000, "100000.0"},
        {1e14, "100000000000000.0"},                  {1e15, "1e+15"},
        {1e21, "1e+21"},       {0.0001, "0.0001"},    {0.00001, "1e-05"},
        {1.5e-300, "1.5e-300"}, {123.456, "123.456"}, {NAN, "null"},
        {inf, "null"},         {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(dbl(c.value), c.text) << c.value;

    // Any value reads back exactly, never with more digits than the
    // general writer uses (whose digits are not always the shortest).
    std::mt19937_64 random(7);
    // Even rounds use raw random bits and so reach extreme exponents. Odd rounds use amounts with
    // two decimals, from 0 to 99,999.99, where the text must equal the general writer's exactly.
    // The fixed seed makes a failure repeatable.
    for (int i = 0; i < 20000; ++i) {
        double v;
        uint64_t bits = random();
        std::memcpy(&v, &bits, sizeof v);
        if (i % 2) v = static_cast<double>(static_cast<int64_t>(random() % 10'000'000)) / 100.0;
        // Random bits can form a NaN or an infinity, whose text null cannot be read back as a
        // number.
        if (!std::isfinite(v)) continue;
        const std::string text = dbl(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        ASSERT_LE(text.size(), nlohmann::json(v).dump().size()) << text;
        if (i % 2) {
            ASSERT_EQ(text, nlohmann::json(v).dump());
        }
    }
}

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
    EXPECT_EQ(str("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(str(std::string_view("\x01\n\t\x1f", 4)), R"("\u0001\n\t\u001f")");
    EXPECT_EQ(str("검성 Ä"), "\"검성 Ä\"");
    EXPECT_EQ(str("</script>"), "\"</script>\"");
    // Network bytes that are not UTF-8 never make the text unreadable.
    EXPECT_EQ(str("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
    // C0 80 is an overlong form and not valid UTF-8; each of its two bytes gets its own
    // replacement.
    EXPECT_EQ(str("\xC0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonText, Integers) {
    std::string out;
    append_int(out, std::numeric_limits<int64_t>::min());
    out += ' ';
    append_uint(out, std::numeric_limits<uint64_t>::max());
    out += ' ';
    append_optional_int(out, std::optional<uint32_t>{});
    out += ' ';
    append_optional_int(out, std::optional<int64_t>{-5});
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 null -5");
}

}  // namespace
}  // namespace common::json_text
