/*
 * Checks the size and name of a requested picture, builds its path, and turns RGBA pixels into a
 * PNG file. write_png_file has encode_png build the whole PNG in memory before it touches the
 * disk, so a failed encoding leaves no file behind. The size limits and the name rules are
 * separate checks that neither of these two makes.
 */
#include "desktop/screenshot.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.h"

namespace desktop {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// Needed although empty: without a flush function libpng falls back on its stdio one, which would
// take the string for a FILE.
void no_flush(png_structp) {}

// libpng reports errors through a long jump; the message is kept for the caller.
void on_png_error(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error) *error = message ? message : "PNG error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

bool screenshot_size_allowed(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    if (width > kMaxScreenshotSide || height > kMaxScreenshotSide) return false;
    // Two allowed sides can still be too many pixels: 16384 x 16384 is exactly 2^28 and passes,
    // 32768 x 32768 is 2^30 and does not.
    return int64_t{width} * int64_t{height} <= kMaxScreenshotPixels;
}

bool is_screenshot_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::filesystem::path> screenshot_path(std::string_view folder, std::string_view file_name) {
    if (!is_screenshot_file_name(file_name) || folder.empty()) return std::nullopt;
    if (folder.find('\0') != std::string_view::npos) return std::nullopt;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    // The root becomes empty so that the slash added next is not doubled: "/" and "a.png" give
    // "/a.png", "/tmp//" and "a.png" give "/tmp/a.png".
    std::string path(folder == "/" ? "" : folder);
    path += '/';
    path += file_name;
    return std::filesystem::path(path);
}

Result<std::string> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) return fail("bad picture size");
    std::string out;
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    if (png == nullptr) return fail("cannot start the PNG encoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return fail("cannot start the PNG encoder");
    }
    // on_png_error jumps back here. `png` and `info` got their values before this point and keep
    // them, so both can be freed; no object with a destructor may be created between here and the
    // last libpng call, as the jump would skip it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail(error.empty() ? "PNG error" : error);
    }
    png_set_write_fn(png, &out, append_bytes, no_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Status write_png_file(const std::filesystem::path& path, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height) {
    auto encoded = encode_png(rgba, width, height);
    if (!encoded) return fail(encoded.error());
    const std::filesystem::path temporary = path.string() + ".tmp";
    // O_TRUNC reuses a leftover temporary file, and O_NOFOLLOW makes the open fail when that name
    // is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(common::error_text(errno));
    auto written = common::write_all(fd, encoded->data(), encoded->size());
    // Flushed before the rename, so that the final name does not come to stand for data not yet on
    // the disk. The close below runs in any case, and the first error is the one kept.
    if (written && ::fsync(fd) != 0) written = fail(common::error_text(errno));
    if (::close(fd) != 0 && written) written = fail(common::error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(common::error_text(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace desktop
