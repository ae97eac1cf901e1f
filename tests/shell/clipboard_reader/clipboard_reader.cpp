// A second X client for the clipboard tests: reads the clipboard once and
// prints what it holds. "text" prints the text exactly; "image" prints the
// picture's width, height and whether every pixel is opaque blue.
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return 3;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (std::strcmp(argv[1], "text") == 0) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (text == nullptr) return 1;
        std::fwrite(text, 1, std::strlen(text), stdout);
        g_free(text);
        return 0;
    }
    GdkPixbuf* picture = gtk_clipboard_wait_for_image(clipboard);
    if (picture == nullptr) return 1;
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    bool blue = true;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] != 0 || p[1] != 0 || p[2] != 255 || (channels == 4 && p[3] != 255)) blue = false;
        }
    }
    std::printf("%d %d %s", width, height, blue ? "blue" : "not-blue");
    g_object_unref(picture);
    return 0;
}
