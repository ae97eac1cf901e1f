/*
 * Reads the embedded PNG icons and hands them to GTK as decoded images and to the tray as files in
 * an icon theme. Both consumers start from program_icons(), which decodes each image just to learn
 * its size and keeps the PNG bytes, so the window list decodes again while the theme writes the
 * bytes unchanged.
 */
#include "shell/app_icons.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "common/embedded.h"
#include "common/file_io.h"
#include "logging/logger.h"

namespace shell {
namespace {

constexpr std::string_view kIconPrefix = "icons/";

// A new reference to the decoded image, or null.
GdkPixbuf* decode_png(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                                 nullptr) != FALSE;
    // Closing is needed before the loader is released, and it also reports a truncated image, so
    // both results must be good.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the image it returns, so the extra reference has to be taken before the
    // loader goes.
    if (image != nullptr) g_object_ref(image);
    g_object_unref(loader);
    return image;
}

// True when `path` already holds exactly `bytes`.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // One byte more than expected exposes a longer file: for a 100-byte icon, a 5000-byte file
    // stops the loop at 101, which is not 100.
    std::string text(bytes.size() + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == bytes.size() && std::string_view(text.data(), got) == bytes;
}

}  // namespace

std::vector<ProgramIcon> program_icons() {
    std::vector<ProgramIcon> icons;
    for (std::string_view path : common::embedded_paths()) {
        if (!path.starts_with(kIconPrefix)) continue;
        auto png = common::embedded_file(path);
        if (!png) continue;
        GdkPixbuf* image = decode_png(*png);
        if (image == nullptr) continue;
        const int width = gdk_pixbuf_get_width(image);
        const int height = gdk_pixbuf_get_height(image);
        g_object_unref(image);
        // Only square images fit the theme's <n>x<n> folders, which are named from this one size.
        if (width > 0 && width == height) icons.push_back({path, *png, width});
    }
    std::sort(icons.begin(), icons.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
    return icons;
}

Status use_program_icons() {
    GList* images = nullptr;
    for (const auto& icon : program_icons()) {
        if (GdkPixbuf* image = decode_png(icon.png)) images = g_list_append(images, image);
    }
    if (images == nullptr) return fail("no program icon could be decoded");
    gtk_window_set_default_icon_list(images);
    // GTK keeps its own references to the images, so the list and the references taken by
    // decode_png are released here.
    g_list_free_full(images, g_object_unref);
    return {};
}

// Stops at the first failure and leaves the sizes already written in place; a later call skips
// those that still match.
Result<std::filesystem::path> write_tray_icon_theme(const std::filesystem::path& folder) {
    const auto icons = program_icons();
    if (icons.empty()) return fail("no program icon could be decoded");
    const std::string file_name = std::string(kTrayIconName) + ".png";
    for (const auto& icon : icons) {
        const std::string size = std::to_string(icon.size);
        const auto apps = folder / "hicolor" / (size + "x" + size) / "apps";
        if (auto created = logging::create_private_folder(apps); !created) {
            return fail(apps.string() + ": " + created.error());
        }
        // Icons written at an earlier start that was killed before the rename.
        (void)common::remove_stale_temp_files(apps);
        const auto file = apps / file_name;
        if (holds(file, icon.png)) continue;
        if (auto written = common::replace_file_atomically(file, icon.png); !written) {
            return fail(file.string() + ": " + written.error());
        }
    }
    return folder;
}

}  // namespace shell
