// The render node named to the web engine so that it does not start the GL
// driver in the program's own process to find one.
#include "shell/window_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_support.h"

namespace shell {
namespace {

TEST(WebRenderDevice, TakesTheFirstRenderNodeOrNone) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;  // files made in the folder; empty: no folder
        const char* expected;              // file name in the folder, or an absolute path
    };
    const std::vector<Case> cases = {
        {"no folder (no GPU driver)", {}, "/dev/null"},
        {"only a primary node", {"card0"}, "/dev/null"},
        {"one render node", {"card0", "renderD128"}, "renderD128"},
        {"the lowest number", {"renderD129", "card1", "renderD128", "card0"}, "renderD128"},
        {"by number, not by text", {"renderD1000", "renderD999"}, "renderD999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = shell_test::temp_path("web-render-device");
        std::filesystem::remove_all(folder);
        if (!c.entries.empty()) std::filesystem::create_directories(folder);
        for (const char* entry : c.entries) std::ofstream(folder / entry).put('\0');
        const std::filesystem::path expected(c.expected);
        EXPECT_EQ(web_render_device(folder),
                  expected.is_absolute() ? expected.string() : (folder / expected).string());
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
}  // namespace shell
