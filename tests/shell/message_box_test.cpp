/*
 * Checks that an error box with no display to open on writes "title: text" and a newline to
 * stderr.
 */
#include "shell/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace shell {
namespace {

// DISPLAY stays unset for later tests in this process.
TEST(ErrorBox, WithoutADisplayTheTextGoesToStderr) {
    ::unsetenv("DISPLAY");
    ::testing::internal::CaptureStderr();
    show_error_box("movrix DPS", "Cannot start DPS meter safely: lock: Permission denied (0x8007000D)");
    std::string written = ::testing::internal::GetCapturedStderr();
    // A substring search, so other stderr output around the line is tolerated.
    EXPECT_NE(written.find("movrix DPS: Cannot start DPS meter safely: lock: Permission denied (0x8007000D)\n"),
              std::string::npos)
        << written;
}

}  // namespace
}  // namespace shell
