#include "platform/screen_copy.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ScreenCopy, PixelsBecomeOpaqueRgbaByTheServersMasks) {
    // Native 32-bit words of a depth-24 screen (bytes B, G, R, X in memory).
    const uint32_t bgrx[] = {0x000000FF, 0x00FF0000, 0xAA123456};
    uint8_t rgba[12] = {};
    pixels_to_rgba(bgrx, 3, PixelLayout{}, rgba);
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 12),
              (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255, 0x12, 0x34, 0x56, 255}));

    // A 16-bit 5-6-5 layout is widened to full scale.
    const uint32_t rgb565[] = {0xF800, 0x07E0, 0x001F, 0x0000};
    uint8_t wide[16] = {};
    pixels_to_rgba(rgb565, 4, PixelLayout{0xF800, 0x07E0, 0x001F}, wide);
    EXPECT_EQ(std::vector<uint8_t>(wide, wide + 16),
              (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255}));
}

TEST(ScreenCopy, RefusesEmptyAndOversizedRegionsBeforeAskingTheServer) {
    EXPECT_FALSE(copy_screen_rgba({0, 0, 0, 10}).has_value());
    EXPECT_FALSE(copy_screen_rgba({0, 0, 32768, 8193}).has_value());
}

}  // namespace
}  // namespace platform
