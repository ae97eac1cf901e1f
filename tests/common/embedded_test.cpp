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

}  // namespace
}  // namespace common
