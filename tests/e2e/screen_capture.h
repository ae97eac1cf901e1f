// Reading the screen of an end-to-end test's own X server: the RGB pixels of
// a root rectangle, and writing them as a PNG for a person to look at.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace e2e {

// The RGB pixels of a root rectangle, row by row; empty when it cannot be read.
inline std::vector<uint8_t> pixels(Display* display, int x, int y, int width, int height) {
    std::vector<uint8_t> out;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(image, col, row);
            out.push_back(static_cast<uint8_t>((p & image->red_mask) >> 16));
            out.push_back(static_cast<uint8_t>((p & image->green_mask) >> 8));
            out.push_back(static_cast<uint8_t>(p & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return out;
}

inline bool write_png(const std::filesystem::path& file, const std::vector<uint8_t>& rgb, int width, int height) {
    FILE* out = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (out && png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, out);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int row = 0; row < height; ++row) {
            png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(row) * width * 3));
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (out) std::fclose(out);
    return ok;
}

}  // namespace e2e
