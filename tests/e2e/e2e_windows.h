// What the end-to-end tests that look at the program's windows share:
// finding a window by its title, reading its pixels and saving them as PNG.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Placed {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The viewable window whose title (UTF-8, else the plain one) ends with `suffix`, with its inner
// area in root coordinates; with a `pid`, only a window of that process.
inline std::optional<Placed> find_window(Display* display, const std::string& suffix, long pid = 0) {
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    auto owned = [&](Window window) {
        if (pid == 0) return true;
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        long owner = -1;
        if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &remaining, &data) == Success && data) {
            if (items == 1 && format == 32) owner = *reinterpret_cast<long*>(data);
            XFree(data);
        }
        return owner == pid;
    };
    std::optional<Placed> found;
    auto visit = [&](auto&& self, Window window, int depth) -> void {
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        std::optional<std::string> title;
        if (XGetWindowProperty(display, window, name_atom, 0, 256, False, utf8, &type, &format, &items, &remaining,
                               &data) == Success && data) {
            title = std::string(reinterpret_cast<char*>(data), items);
            XFree(data);
        } else if (char* name = nullptr; XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
        if (title) {
            XWindowAttributes a{};
            if (title->ends_with(suffix) && owned(window) && XGetWindowAttributes(display, window, &a) &&
                a.map_state == IsViewable) {
                Window child;
                Placed p{window, 0, 0, a.width, a.height};
                XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &p.x, &p.y, &child);
                found = p;
            }
        }
        if (depth == 0 || found) return;
        Window root_return, parent_return, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(display, window, &root_return, &parent_return, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) self(self, children[i], depth - 1);
            if (children) XFree(children);
        }
    };
    visit(visit, DefaultRootWindow(display), 3);
    return found;
}

// The RGB pixels of a root rectangle, row by row.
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

// The top-level windows' stacking, bottom first: the root's children (the
// window manager's frames).
inline std::vector<Window> stacking_order(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> order;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        order.assign(children, children + count);
        XFree(children);
    }
    return order;
}

// The root's child that holds a client window (its frame); 0 when none.
inline Window frame_of(Display* display, Window window) {
    for (int depth = 0; depth < 16 && window != 0; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

// How many distinct colours RGB pixels hold, counted up to `cap`: a page
// that drew its text has many, an unpainted view or empty frame a handful.
inline size_t distinct_colours(const std::vector<uint8_t>& rgb, size_t cap = 64) {
    std::vector<uint32_t> seen;
    for (size_t i = 0; i + 2 < rgb.size() && seen.size() <= cap; i += 3) {
        const uint32_t c = (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
    }
    return seen.size();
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
