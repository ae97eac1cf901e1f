#pragma once
// Copying what the screen shows: the root window's pixels read on a
// connection of the call's own, so any thread may ask.

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace platform {

// A rectangle of the screen in physical pixels; it may reach past the
// screen's edges.
struct ScreenRegion {
    int64_t x = 0;
    int64_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// How the server lays out one 32-bit pixel: masks of the three channels.
struct PixelLayout {
    uint32_t red_mask = 0x00FF0000;
    uint32_t green_mask = 0x0000FF00;
    uint32_t blue_mask = 0x000000FF;
};

// Converts `count` pixels (native 32-bit words) to R, G, B, 255 bytes.
void pixels_to_rgba(const uint32_t* pixels, std::size_t count, const PixelLayout& layout, uint8_t* rgba);

// The region as RGBA rows, top to bottom, alpha 255; the parts outside the
// screen are black. Fails without a display or when the read fails.
Result<std::vector<uint8_t>> copy_screen_rgba(const ScreenRegion& region);

}  // namespace platform
