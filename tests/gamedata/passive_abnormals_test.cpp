/*
 * Checks which abnormal ids count as passive on a given server, and where the two id lists behind
 * that answer come from. The "tw" list holds everything in the "global" list plus four more ids,
 * so the choice of list matters for those four alone. The folder tests write a list file into a
 * temporary folder and load it, covering a good file, no file and a broken one.
 */
#include "gamedata/passive_abnormals.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace gamedata {
namespace {

namespace fs = std::filesystem;

// Ids that are in the "tw" list and not in the "global" one; both the relation test and the fuller
// file below rely on this.
constexpr uint32_t kTwOnly[] = {18092851, 18092855, 18092856, 18108811};

TEST(PassiveAbnormals, WhichListAServerUses) {
    struct Case {
        uint32_t abnormal;
        bool server_known;
        uint16_t server;
        bool passive;
    };
    // 18092851 is in one list, 201 in both and 205 in neither, so the first shows which list was
    // consulted. It is passive on 1005, 1018 and 2001, but not on 1019, just past the range.
    const Case cases[] = {
        {18092851, true, 1005, true},    // "TW"/"KR" servers
        {18092851, true, 1018, true},
        {18092851, true, 2001, true},
        {18092851, true, 1101, false},   // global service
        {18092851, false, 0, false},     // no server: in both lists only
        {18092851, false, 1005, false},  // an id without its flag counts for nothing
        {18092851, true, 1151, false},   // neither range: both lists
        {18092851, true, 1600, false},
        {18092851, true, 1019, false},
        {201, true, 1005, true},
        {201, true, 1101, true},
        {201, true, 2550, true},
        {201, true, 1151, true},
        {201, false, 0, true},
        {198000001, true, 1019, true},
        {205, true, 1005, false},
        {205, false, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_passive_abnormal(c.abnormal, c.server_known, c.server), c.passive)
            << c.abnormal << " on " << c.server << (c.server_known ? "" : " (unknown)");
}

// The compiled-in lists are the ids known so far; a fuller list comes from
// the reference-data folder. Their relation holds either way.
TEST(PassiveAbnormals, CompiledInListsKeepTheirRelation) {
    const PassiveCatalogue& catalogue = passive_catalogue();
    // Four more ids, with every global id contained and the four named ones absent from global,
    // means that the lists differ by exactly those four.
    EXPECT_EQ(catalogue.tw.size(), catalogue.global.size() + 4);
    for (uint32_t id : catalogue.global) EXPECT_TRUE(catalogue.tw.contains(id)) << id;
    for (uint32_t id : kTwOnly) {
        EXPECT_TRUE(catalogue.tw.contains(id)) << id;
        EXPECT_FALSE(catalogue.global.contains(id)) << id;
    }
    for (uint32_t id : {201u, 202u, 203u, 204u, 249u, 251u, 252u, 312u, 313u, 314u}) EXPECT_TRUE(catalogue.global.contains(id));
    for (uint32_t id = 197500001; id <= 198000001; id += 100000) EXPECT_TRUE(catalogue.global.contains(id)) << id;
    for (uint32_t id : catalogue.tw) {
        EXPECT_GE(id, 201u);
        EXPECT_LE(id, 198000001u);
    }
}

// Gives each test a fresh folder and removes it afterwards, so a file written by one test cannot
// be picked up by another.
class PassiveFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "passive-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place and creates the folder, so the pattern must
        // be a writable string and is stored only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }
    void write(std::string_view text) {
        // Truncates, so a test may write several texts in turn; the stream closes on return,
        // before the file is loaded.
        std::ofstream out(folder_ / kPassiveAbnormalsFileName, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::path folder_;
};

TEST_F(PassiveFolderTest, AFullerListInTheFolderIsRead) {
    std::string tw = "[", global = "[";
    // Both lists get the 722 ids 1000 to 1721. The four extra ids then bring "tw" to 726.
    for (uint32_t i = 0; i < 722; ++i) {
        global += (i ? "," : "") + std::to_string(1000 + i);
        tw += (i ? "," : "") + std::to_string(1000 + i);
    }
    for (uint32_t id : kTwOnly) tw += "," + std::to_string(id);
    write("{\"source\": \"client data\", \"tw\": " + tw + "], \"global\": " + global + "]}");
    const auto loaded = load_passive_catalogue(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tw.size(), 726u);
    EXPECT_EQ(loaded->global.size(), 722u);
}

TEST_F(PassiveFolderTest, WithoutAFileTheCompiledInListIsUsed) {
    const auto loaded = load_passive_catalogue(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    // A missing file is no error and gives the compiled-in list, as does having no folder at all.
    EXPECT_EQ(loaded->tw, passive_catalogue().tw);
    const auto no_folder = load_passive_catalogue(std::nullopt);
    ASSERT_TRUE(no_folder);
    EXPECT_EQ(no_folder->global, passive_catalogue().global);
}

TEST_F(PassiveFolderTest, ABrokenFileIsAnError) {
    // Both lists are required, and ids must be whole numbers from 0 to 4294967295. A repeated "tw"
    // and a missing closing brace fail too.
    const char* broken[] = {
        R"({"tw": [1, 2]})",
        R"({"tw": [1], "global": [-1]})",
        R"({"tw": [1], "global": [4294967296]})",
        R"({"tw": [1.5], "global": []})",
        R"({"tw": "1", "global": []})",
        R"({"tw": [1], "tw": [2], "global": []})",
        R"({"tw": [1], "global": [])",
    };
    for (const char* text : broken) {
        write(text);
        EXPECT_FALSE(load_passive_catalogue(folder_)) << text;
    }
    fs::remove(folder_ / kPassiveAbnormalsFileName);
    // A folder under the file's name is an error and does not count as a missing file, so the
    // compiled-in list is not used.
    fs::create_directory(folder_ / kPassiveAbnormalsFileName);
    EXPECT_FALSE(load_passive_catalogue(folder_));
}

}  // namespace
}  // namespace gamedata
