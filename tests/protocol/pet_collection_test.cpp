/*
 * Builds two kinds of pet payload and checks which ones the parsers accept. List writes the longer
 * kind from fields that start out valid, so a refusal case changes one field and leaves the rest
 * alone. parse_pet_collection gets plain bytes, since its layout is just a count and pairs.
 */
#include "protocol/decoders/pet_collection.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "game_frames.h"

namespace protocol {
namespace {

using namespace protocol::testing;

struct List {
    // 0 and 1000 are accepted here, 999 and 1501 refused.
    uint32_t header = 0;
    std::vector<std::array<uint32_t, 3>> first = {{1000, 1000, 2}};
    std::vector<std::pair<uint32_t, uint32_t>> second = {{1001, 77}};
    std::optional<uint32_t> first_count;  // as written, when not the real one
    Bytes tail = {1, 0, 0, 0, 0, 0, 0, 0};  // t = 1: 3 + 5 bytes from t on

    Bytes bytes() const {
        Bytes out = join({le32(header), varint(first_count.value_or(static_cast<uint32_t>(first.size())))});
        for (const auto& e : first) out = join({out, le32(e[0]), le32(e[1]), le32(e[2])});
        out = join({out, varint(second.size())});
        for (const auto& [id, v] : second) out = join({out, le32(id), le32(v)});
        return join({out, tail});
    }
};

TEST(PetCollectionTest, GenusPetList) {
    List ok;
    ok.first.push_back({1500, 1500, 3});
    ok.first.push_back({1000, 1000, 1});  // a later entry replaces an earlier one
    auto parsed = parse_genus_pet_list(view(ok.bytes()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, (std::map<uint32_t, uint8_t>{{1000, 1}, {1500, 3}}));
    EXPECT_EQ(parsed->second, (std::map<uint32_t, uint32_t>{{1001, 77}}));

    List big;
    // The 512 entries share one id, so the limit counts entries as written, not different ids.
    big.first.assign(512, {1200, 1200, 1});
    EXPECT_TRUE(parse_genus_pet_list(view(big.bytes())));

    // In the last row a count of 2 makes the parser read on into the second section: 01 E9 03 00
    // and 00 4D 00 00 stand where two equal ids should be.
    const std::pair<const char*, std::function<void(List&)>> refused[] = {
        {"header 999", [](List& l) { l.header = 999; }},
        {"header 1501", [](List& l) { l.header = 1501; }},
        {"ids differ", [](List& l) { l.first[0][1] = 1001; }},
        {"value 0", [](List& l) { l.first[0][2] = 0; }},
        {"value 4", [](List& l) { l.first[0][2] = 4; }},
        {"count 513", [](List& l) { l.first.assign(513, {1200, 1200, 1}); }},
        {"second id 999", [](List& l) { l.second[0].first = 999; }},
        {"no count byte", [](List& l) { l.tail = {}; }},
        {"short tail", [](List& l) { l.tail = {1, 0, 0, 0, 0, 0, 0}; }},
        {"count past the entries", [](List& l) { l.first_count = 2; }},
    };
    for (const auto& [label, change] : refused) {
        List l;
        change(l);
        EXPECT_FALSE(parse_genus_pet_list(view(l.bytes()))) << label;
    }
    List header_only;
    header_only.header = 1000;
    EXPECT_TRUE(parse_genus_pet_list(view(header_only.bytes())));
    // Four header bytes alone fail because the counts must follow.
    EXPECT_FALSE(parse_genus_pet_list(view(le32(0))));
}

TEST(PetCollectionTest, PetCollection) {
    // 1 + 2 * 8 = 17 bytes, and the length must match exactly: one byte more or fewer is refused.
    const Bytes two = join({{2}, le32(1000), le32(5), le32(1500), le32(6)});
    const auto pairs = parse_pet_collection(view(two));
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 5}, {1500, 6}}));

    EXPECT_FALSE(parse_pet_collection(view(join({two, {0}}))));
    EXPECT_FALSE(parse_pet_collection(view(Bytes(two.begin(), two.end() - 1))));
    EXPECT_FALSE(parse_pet_collection(view(join({{1}, le32(1501), le32(5)}))));
    EXPECT_FALSE(parse_pet_collection(view(join({{1}, le32(999), le32(5)}))));
    // Braces make one zero byte, a count of 0; the next line passes no bytes at all.
    EXPECT_FALSE(parse_pet_collection(view(Bytes{0})));
    EXPECT_FALSE(parse_pet_collection(view(Bytes{})));
}

}  // namespace
}  // namespace protocol
