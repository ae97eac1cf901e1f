/*
 * Reads a rectangle of the root window over a private X connection and returns it as RGBA bytes.
 * The rectangle is first clipped to the root window, the output starts as opaque black, and the
 * clipped image is then converted row by row into its place there. Channel positions come from the
 * masks of the image the server returns. Calls keep no connection or buffer between them.
 */
#include "platform/screen_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/xlib.h"

namespace platform {
namespace {

// The largest region read in one call (also the caller's limit).
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// A 5-bit value of 16 becomes 16 * 255 / 31 = 131 and 31 becomes 255; channels of 8 bits or more
// keep their top 8.
uint8_t channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    // Narrow channels widened to full scale.
    return static_cast<uint8_t>(value * 255u / ((1u << bits) - 1u));
}

// Closes the display on each return path, the failures included. `display` is null when the open
// failed.
struct Connection {
    const XLibrary* lib = nullptr;
    Display* display = nullptr;
    ~Connection() {
        if (display) lib->XCloseDisplay(display);
    }
};

}  // namespace

void pixels_to_rgba(const uint32_t* pixels, std::size_t count, const PixelLayout& layout, uint8_t* rgba) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t pixel = pixels[i];
        rgba[4 * i] = channel(pixel, layout.red_mask);
        rgba[4 * i + 1] = channel(pixel, layout.green_mask);
        rgba[4 * i + 2] = channel(pixel, layout.blue_mask);
        rgba[4 * i + 3] = 255;
    }
}

Result<std::vector<uint8_t>> copy_screen_rgba(const ScreenRegion& region) {
    // Multiplied in 64 bits, so two large sides cannot wrap round and slip under the limit.
    const uint64_t pixels = uint64_t{region.width} * region.height;
    if (pixels == 0) return fail("empty region");
    if (pixels > kMaxPixels) return fail("region too large");
    auto lib = xlib();
    if (!lib) return fail(lib.error());
    Connection connection{*lib, (*lib)->XOpenDisplay(nullptr)};
    Display* display = connection.display;
    if (display == nullptr) return fail("cannot open the X display");
    if (XExtCodes* codes = (*lib)->XAddExtension(display)) {
        (*lib)->XESetError(display, codes->extension, swallow_x_error);
    }

    const Window root = DefaultRootWindow(display);
    XWindowAttributes screen{};
    if (!(*lib)->XGetWindowAttributes(display, root, &screen)) return fail("cannot read the screen's size");

    // The part of the region on the screen; the rest stays black.
    const int64_t left = std::max<int64_t>(region.x, 0);
    const int64_t top = std::max<int64_t>(region.y, 0);
    const int64_t right = std::min<int64_t>(region.x + region.width, screen.width);
    const int64_t bottom = std::min<int64_t>(region.y + region.height, screen.height);

    std::vector<uint8_t> rgba(static_cast<std::size_t>(pixels) * 4, 0);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    if (left >= right || top >= bottom) return rgba;

    // XGetImage fails for a rectangle reaching outside the root window, so only the clipped part
    // is asked for.
    const auto width = static_cast<unsigned>(right - left);
    const auto height = static_cast<unsigned>(bottom - top);
    XImage* image = (*lib)->XGetImage(display, root, static_cast<int>(left), static_cast<int>(top), width, height,
                                      AllPlanes, ZPixmap);
    if (image == nullptr) return fail("cannot read the screen's pixels");
    const PixelLayout layout{static_cast<uint32_t>(image->red_mask), static_cast<uint32_t>(image->green_mask),
                             static_cast<uint32_t>(image->blue_mask)};
    // Rows can be copied whole only when a pixel is 32 bits in this machine's byte order; other
    // layouts go through XGetPixel.
    const bool native_words = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                              std::endian::native == std::endian::little;
    std::vector<uint32_t> row(width);
    for (unsigned y = 0; y < height; ++y) {
        if (native_words) {
            std::memcpy(row.data(), image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                        std::size_t{width} * 4);
        } else {
            for (unsigned x = 0; x < width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y));
        }
        // Offset of this row's first visible pixel in the full region. With region.x = -10, left
        // is 0 and each row starts 10 pixels, or 40 bytes, in.
        const std::size_t at = ((static_cast<std::size_t>(top - region.y) + y) * region.width +
                                static_cast<std::size_t>(left - region.x)) * 4;
        pixels_to_rgba(row.data(), width, layout, rgba.data() + at);
    }
    XDestroyImage(image);
    return rgba;
}

}  // namespace platform
