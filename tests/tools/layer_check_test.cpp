/*
 * Runs check_tree on a small source tree on disk and compares the whole list of messages, order
 * included. SetUp rebuilds a tree that gives no messages before each tree test; the test then
 * overwrites or adds a few files, so every expected message comes from those edits. Within one
 * test a second write() builds on the first. The last two tests hand strings straight to
 * parse_library_call and parse_include_line and touch no files.
 */
#include "layer_check/layer_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace layer_check {
namespace {
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// A small source tree written to a fresh temporary folder: common at the
// bottom, capture above it, store above capture, app on top.
class FixtureTree : public ::testing::Test {
protected:
    // The folder name carries the test's name and the process id, so test processes running side
    // by side do not write into each other's trees.
    void SetUp() override {
        // current_test_info() is null outside a running test; SetUp runs inside one, so using it
        // unchecked holds here.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                (std::string("layer_check_") + info->name() + "_" + std::to_string(::getpid()));
        // A run that was killed before TearDown may have left a folder of this name. Its stale
        // files would add messages to the exact lists the tests expect.
        fs::remove_all(root_);
        // Besides the four layers this holds forms the checker has to accept: comments inside a
        // call, keywords before and after DEPS, a system include with a slash, a quoted include
        // whose folder is not under src/ (fmt/format.h), one without a folder (local.h), and one
        // naming a file that is not there (common/text.h). A change here can alter the expected
        // list of every tree test.
        write({
            {"src/CMakeLists.txt", "# folders\n"},
            {"src/main.cpp", "#include \"app/app.h\"\n"},
            {"src/common/CMakeLists.txt", "meter_library(common SANITIZED LIBS stdc++fs)\n"},
            {"src/common/result.h", "#pragma once\n#include <string>\n#include \"common/text.h\"\n"},
            {"src/capture/CMakeLists.txt",
             "# capture reads packets\nmeter_library(capture SANITIZED\n  DEPS common # the toolkit\n"
             "  PACKAGES icu-uc LIBS dl)\n"},
            {"src/capture/segment.h", "#pragma once\n#include \"common/result.h\"\n#include <pcap/pcap.h>\n"},
            {"src/capture/segment.cpp",
             "#include \"capture/segment.h\"\n#include \"fmt/format.h\"\n#include \"local.h\"\n"},
            {"src/store/CMakeLists.txt", "meter_library(store DEPS common capture)\n"},
            {"src/store/decoders/hit.h", "#pragma once\n#include \"capture/segment.h\"\n"},
            {"src/app/CMakeLists.txt", "meter_library(app DEPS common store PACKAGES libzip)\n"},
            {"src/app/app.h", "#pragma once\n#include \"store/decoders/hit.h\"\n"},
            {"tests/capture/segment_test.cpp", "#include \"capture/segment.h\"\n#include \"common/result.h\"\n"},
            {"tests/capture/support/frames.h", "#include \"gtest/gtest.h\"\n#include \"frames_local.h\"\n"},
            // app reaches capture only through store: its tests may include it.
            {"tests/app/app_test.cpp", "#include \"app/app.h\"\n#include \"capture/segment.h\"\n"},
            {"tests/fixtures/game_client.cpp", "#include \"app/app.h\"\n"},
        });
    }
    // GoogleTest runs this after a failed assertion as well, so a failing test leaves no tree
    // behind.
    void TearDown() override { fs::remove_all(root_); }

    // Adds files or replaces them whole: the stream truncates an existing file, and paths not
    // named stay as they were. Missing parent folders are made on the way, which is how a test
    // adds a new layer. It never deletes.
    void write(const Files& files) {
        for (const auto& [path, text] : files) {
            fs::create_directories((root_ / path).parent_path());
            std::ofstream(root_ / path, std::ios::binary) << text;
        }
    }

    // Set by SetUp; the paths given to write() are relative to it.
    fs::path root_;
};

// The baseline of the other tree tests: if this fails, their lists are off too, whatever they
// edit.
TEST_F(FixtureTree, CleanTreePasses) { EXPECT_EQ(check_tree(root_), std::vector<std::string>{}); }

TEST_F(FixtureTree, SourceIncludeOutsideItsDepsNamesFileAndInclude) {
    write({
        {"src/capture/segment.cpp", "#include \"capture/segment.h\"\n\n  #  include \"store/decoders/hit.h\"\n"},
        // A subfolder belongs to its folder.
        {"src/store/decoders/hit.h", "#pragma once\n#include \"app/app.h\"\n"},
    });
    EXPECT_EQ(check_tree(root_),
              (std::vector<std::string>{
                  "src/capture/segment.cpp:3: capture includes \"store/decoders/hit.h\" but store is not in its DEPS",
                  "src/store/decoders/hit.h:2: store includes \"app/app.h\" but app is not in its DEPS",
                  "include circle: app/app.h -> store/decoders/hit.h -> app/app.h",
              }));
}

// Tests are held to everything their folder reaches, not just its own DEPS. capture reaches only
// common, so store is refused, while the base tree's app test may include capture through store.
TEST_F(FixtureTree, TestIncludingAHigherFolderFails) {
    write({{"tests/capture/support/frames.h", "#pragma once\n#include \"store/decoders/hit.h\"\n"}});
    EXPECT_EQ(check_tree(root_),
              (std::vector<std::string>{"tests/capture/support/frames.h:2: tests/capture includes "
                                        "\"store/decoders/hit.h\" but store is not among the dependencies of capture"}));
}

// A ring can be entered at any of its folders, and store and app lead into this one as well, yet
// it must give a single message. A folder listing itself is a ring of length one.
TEST_F(FixtureTree, CyclesAreReportedOnce) {
    write({
        {"src/common/CMakeLists.txt", "meter_library(common SANITIZED\n  DEPS capture\n  LIBS stdc++fs)\n"},
        {"src/app/CMakeLists.txt", "meter_library(app DEPS common store app)\n"},
    });
    EXPECT_EQ(check_tree(root_), (std::vector<std::string>{
                                     "dependency cycle: app -> app",
                                     "dependency cycle: capture -> common -> capture",
                                 }));
}

TEST_F(FixtureTree, BrokenDependencyListsAreReported) {
    write({
        {"src/store/CMakeLists.txt", "meter_library(store DEPS common capture combat)\n"},
        {"src/app/CMakeLists.txt", "\n# the top\nmeter_library(application DEPS common store)\n"},
        {"src/stream/CMakeLists.txt", "add_library(stream x.cpp)\n"},
        {"src/orphan/orphan.cpp", "int x;\n"},
    });
    EXPECT_EQ(check_tree(root_),
              (std::vector<std::string>{
                  "src/app/CMakeLists.txt:3: meter_library names application, not its folder app",
                  "src/orphan/CMakeLists.txt: missing",
                  "src/stream/CMakeLists.txt: no meter_library(stream ...) call",
                  "src/store/CMakeLists.txt:1: store lists combat in its DEPS, which is no folder under src/",
              }));
}

// A subfolder with its own CMakeLists.txt is a layer, one without belongs to the folder above:
// store/view/view.h is charged to store/view, store/decoders/hit.h to store. The view test may
// include capture because store/view reaches it through store.
TEST_F(FixtureTree, NestedLibraryFolderIsALayerOfItsOwn) {
    write({
        // store/view sits above store; store may not reach it.
        {"src/store/view/CMakeLists.txt", "meter_library(store/view DEPS common store)\n"},
        {"src/store/view/view.h", "#pragma once\n#include \"store/decoders/hit.h\"\n#include \"app/app.h\"\n"},
        {"src/store/decoders/hit.h", "#pragma once\n#include \"store/view/view.h\"\n"},
        {"src/app/CMakeLists.txt", "meter_library(app DEPS common store store/view)\n"},
        {"src/app/app.h", "#pragma once\n#include \"store/view/view.h\"\n"},
        {"tests/store/view/view_test.cpp", "#include \"store/view/view.h\"\n#include \"capture/segment.h\"\n"},
        {"tests/store/store_test.cpp", "#include \"store/decoders/hit.h\"\n"},
    });
    EXPECT_EQ(check_tree(root_),
              (std::vector<std::string>{
                  "src/store/decoders/hit.h:2: store includes \"store/view/view.h\" but store/view is not in its DEPS",
                  "src/store/view/view.h:3: store/view includes \"app/app.h\" but app is not in its DEPS",
                  "include circle: app/app.h -> store/view/view.h -> app/app.h",
                  "include circle: store/decoders/hit.h -> store/view/view.h -> store/decoders/hit.h",
              }));
}

// Counting capture/view as part of capture turns capture/view -> store -> capture into a path that
// leaves the folder and comes back. store/view directly on store in the test above has no other
// folder in between and is accepted.
TEST_F(FixtureTree, FolderWhoseLayersSitAroundAnotherFolderSpansTwoLevels) {
    // capture/view above store, while store stands on capture: capture holds
    // two levels with store between them. Every include is in its DEPS.
    write({
        {"src/capture/view/CMakeLists.txt", "meter_library(capture/view DEPS common store)\n"},
        {"src/capture/view/view.h", "#pragma once\n#include \"store/decoders/hit.h\"\n"},
        {"src/app/CMakeLists.txt", "meter_library(app DEPS common store capture/view)\n"},
    });
    EXPECT_EQ(check_tree(root_),
              (std::vector<std::string>{"src/capture spans two levels: capture -> store -> capture"}));
    // The same layer as a folder of its own holds.
    fs::remove_all(root_ / "src/capture/view");
    // The app list has to change too: capture/view is deleted by now, and naming it would be
    // reported as no folder under src/.
    write({
        {"src/capture_view/CMakeLists.txt", "meter_library(capture_view DEPS common store)\n"},
        {"src/capture_view/view.h", "#pragma once\n#include \"store/decoders/hit.h\"\n"},
        {"src/app/CMakeLists.txt", "meter_library(app DEPS common store capture_view)\n"},
    });
    EXPECT_EQ(check_tree(root_), std::vector<std::string>{});
}

// Includes within one folder never break its DEPS, so only the circle check can find these.
// dispatch.cpp leads into a ring but is not part of it and is not named. Each ring is printed from
// its first file in name order, back to that file.
TEST_F(FixtureTree, FilesIncludingEachOtherAreACircle) {
    write({
        {"src/capture/splitter.h", "#pragma once\n#include \"capture/dispatch.h\"\n"},
        {"src/capture/dispatch.h", "#pragma once\n#include \"common/result.h\"\n#include \"capture/splitter.h\"\n"},
        {"src/capture/dispatch.cpp", "#include \"capture/dispatch.h\"\n"},
        // Three headers in a ring.
        {"src/common/a.h", "#pragma once\n#include \"common/b.h\"\n"},
        {"src/common/b.h", "#pragma once\n#include \"common/c.h\"\n"},
        {"src/common/c.h", "#pragma once\n#include \"common/a.h\"\n"},
    });
    EXPECT_EQ(check_tree(root_), (std::vector<std::string>{
                                     "include circle: capture/dispatch.h -> capture/splitter.h -> capture/dispatch.h",
                                     "include circle: common/a.h -> common/b.h -> common/c.h -> common/a.h",
                                 }));
    // One way only, and a source with its own header: no circle.
    write({{"src/capture/splitter.h", "#pragma once\n"},
           {"src/capture/splitter.cpp", "#include \"capture/splitter.h\"\n#include \"capture/dispatch.h\"\n"},
           {"src/common/c.h", "#pragma once\n"}});
    // Two sources may share headers and include their own: as long as no header leads back, there
    // is no ring.
    EXPECT_EQ(check_tree(root_), std::vector<std::string>{});
}

TEST(ParseLibraryCall, DepsEndAtTheNextKeywordOrTheCall) {
    struct Case {
        const char* text;
        const char* folder;
        std::vector<std::string> deps;
    };
    // The rows fix where the list ends (SANITIZED, PACKAGES, LIBS or the closing bracket), that a
    // missing DEPS gives an empty list, that comments are skipped even inside a call, that quotes
    // around the name are dropped, and that a longer command name ending in meter_library is no
    // match.
    const std::vector<Case> cases = {
        {"meter_library(common SANITIZED LIBS stdc++fs)", "common", {}},
        {"meter_library(app DEPS common logging PACKAGES libzip)", "app", {"common", "logging"}},
        {"meter_library(capture DEPS common logging SANITIZED PACKAGES icu-uc)", "capture", {"common", "logging"}},
        {"meter_library(capture SANITIZED DEPS common LIBS dl)", "capture", {"common"}},
        {"meter_library(store DEPS common capture)", "store", {"common", "capture"}},
        {"meter_library (store\n  DEPS common  # the toolkit\n       capture\n)\n", "store", {"common", "capture"}},
        {"# meter_library(old DEPS x)\nset(a b)\nmeter_library(\"new\" DEPS common)", "new", {"common"}},
        {"my_meter_library(x DEPS y)\nmeter_library(z)", "z", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto call = parse_library_call(c.text);
        // Fatal on purpose: the next lines dereference the result.
        ASSERT_TRUE(call);
        EXPECT_EQ(call->folder, c.folder);
        EXPECT_EQ(call->deps, c.deps);
    }
    // A call that is commented out does not count, and neither does one without a name.
    EXPECT_FALSE(parse_library_call("add_library(x y.cpp)\n# meter_library(x)\n"));
    EXPECT_FALSE(parse_library_call("meter_library()"));
}

TEST(ParseIncludeLine, QuotedIncludesWithAFolder) {
    struct Case {
        const char* line;
        const char* folder;  // nullptr: not a folder include
    };
    // The folder is just the first part of the path, so protocol/decoders/hit.h gives protocol.
    // Angle brackets, a commented-out line, a missing closing quote, a path without a slash and
    // one starting with a slash all give nothing.
    const std::vector<Case> cases = {
        {"#include \"capture/segment.h\"", "capture"},
        {"  #  include\t\"protocol/decoders/hit.h\"  // why", "protocol"},
        {"#include <capture/segment.h>", nullptr},
        {"#include \"segment.h\"", nullptr},
        {"// #include \"capture/segment.h\"", nullptr},
        {"#pragma once", nullptr},
        {"#include \"capture/segment.h", nullptr},
        {"#include \"/abs/path.h\"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto include = parse_include_line(c.line);
        if (!c.folder) {
            EXPECT_FALSE(include);
            // Without this the expected empty result would reach the assertion below and end the
            // test.
            continue;
        }
        ASSERT_TRUE(include);
        EXPECT_EQ(include->folder, c.folder);
    }
}

}  // namespace
}  // namespace layer_check
