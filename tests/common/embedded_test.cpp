#include "common/embedded.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Embedded, ServesShippedFilesByPath) {
    auto index = embedded_file("web/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<!doctype html>"), std::string_view::npos);
    EXPECT_FALSE(embedded_file("web/missing.html"));
    EXPECT_FALSE(embedded_file("index.html"));
    auto paths = embedded_paths();
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(Embedded, HoldsTheRenderedIconSet) {
    // Rendered from icons/movrix-dps-meter.svg during the build.
    for (const char* path : {"icons/16x16.png", "icons/22x22.png", "icons/24x24.png", "icons/32x32.png",
                             "icons/48x48.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png"}) {
        auto png = embedded_file(path);
        ASSERT_TRUE(png) << path;
        EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << path;
    }
}

// web/ is an npm package: only its pages and the package files they import
// (web/vendor.list, under web/vendor/) are compiled in, with the bare
// package imports turned into relative ones.
TEST(Embedded, PagesCarryTheirVendorModulesAndNoPackageFolder) {
    for (const char* path : {"web/vendor/preact.mjs", "web/vendor/preact-hooks.mjs", "web/vendor/htm.mjs",
                             "web/vendor/uplot.mjs", "web/kit/preact.js", "web/meter/main.js", "web/bridge.js"}) {
        EXPECT_TRUE(embedded_file(path)) << path;
    }
    auto hooks = embedded_file("web/vendor/preact-hooks.mjs");
    ASSERT_TRUE(hooks);
    EXPECT_NE(hooks->find("\"./preact.mjs\""), std::string_view::npos);
    EXPECT_EQ(hooks->find("from\"preact\""), std::string_view::npos);
    for (auto path : embedded_paths()) {
        EXPECT_EQ(path.find("node_modules"), std::string_view::npos) << path;
        EXPECT_NE(path, "web/package.json");
        EXPECT_NE(path, "web/package-lock.json");
    }
}

}  // namespace
}  // namespace common
