#include "shell/page_uri.h"

#include <gtest/gtest.h>

#include "common/embedded.h"

namespace shell {
namespace {

TEST(PageUri, OnlyTheProgramsOriginIsItsOwn) {
    struct Case {
        const char* uri;
        bool own;
    };
    const Case cases[] = {
        {"movrix://app/index.html", true},
        {"movrix://app/", true},
        {"movrix://app", false},
        {"movrix://app.evil/index.html", false},
        {"movrix://application/index.html", false},
        {"movrix://other/index.html", false},
        {"MOVRIX://app/index.html", false},
        {"http://app/index.html", false},
        {"about:blank", false},
        {"data:text/html,movrix://app/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.own) << c.uri;
    EXPECT_TRUE(is_app_uri(app_page_uri("index.html")));
}

TEST(PageUri, MapsOwnUrisToEmbeddedFilesAndRefusesEscapes) {
    struct Case {
        const char* uri;
        const char* path;  // null: refused
    };
    // Query and fragment are cut off before mapping. Empty paths, dot or empty segments, percent
    // signs and backslashes are refused outright, not tidied up.
    const Case cases[] = {
        {"movrix://app/index.html", "web/index.html"},
        {"movrix://app/i18n/en.json?v=2#x", "web/i18n/en.json"},
        {"movrix://app/obs/index.html", "web/obs/index.html"},
        {"movrix://app/", nullptr},
        {"movrix://app/?x", nullptr},
        {"movrix://app/../data/x.json", nullptr},
        {"movrix://app/a/../../x", nullptr},
        {"movrix://app/./index.html", nullptr},
        {"movrix://app/a//b.js", nullptr},
        {"movrix://app/%2e%2e/x", nullptr},
        {"movrix://app/a\\..\\x", nullptr},
        {"movrix://other/index.html", nullptr},
    };
    for (const auto& c : cases) {
        auto path = embedded_path_for_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(path) << c.uri;
            EXPECT_EQ(*path, c.path);
        } else {
            EXPECT_FALSE(path) << c.uri << " -> " << path.value_or("");
        }
    }
    // The length is given because a plain C string would end at the zero byte; 16 takes in that
    // byte and the b after it.
    EXPECT_FALSE(embedded_path_for_uri(std::string_view("movrix://app/a\0b", 16)));
}

TEST(PageUri, ShippedPageAndBridgeAreServed) {
    for (const char* page : {"index.html", "bridge.js"}) {
        auto path = embedded_path_for_uri(app_page_uri(page));
        ASSERT_TRUE(path);
        EXPECT_TRUE(common::embedded_file(*path)) << *path;
    }
}

TEST(PageUri, ContentTypesByExtension) {
    EXPECT_EQ(mime_type_for("web/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("web/app.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("web/style.css"), "text/css");
    EXPECT_EQ(mime_type_for("web/i18n/en.json"), "application/json");
    EXPECT_EQ(mime_type_for("web/icons/128x128.png"), "image/png");
    EXPECT_EQ(mime_type_for("web/readme"), "application/octet-stream");
    // Only the last extension decides, so .html before .bak has no effect.
    EXPECT_EQ(mime_type_for("web/x.html.bak"), "application/octet-stream");
}

}  // namespace
}  // namespace shell
